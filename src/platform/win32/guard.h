// The destination root of the run, below which no reparse point (symbolic
// link, junction, mount point) is followed on the way to a name, and the
// handles through which the operations below it act.
#ifndef BRIMLAKE_GUARD_H
#define BRIMLAKE_GUARD_H

#include "win32.h"

namespace plat {

// Where a converted path below the guarded root ends: the held folder
// that holds its last name, and that name (a pointer into the path).
// folder is null where the path does not lie below the root, and where a
// folder on the way does not exist or is a file (the call made with the
// path then fails as the system has it fail).
struct guarded {
  ::HANDLE folder;
  const wchar_t* name;
};

// As apipath, and where the path lies below the guarded root, the folder
// holding its last name is held by this thread: opened one name at a time
// from the held root (NtCreateFile relative to the folder above, the name
// never followed) and confirmed by its own handle: a folder, no reparse
// point, and, where the system tells a handle's final path, that path is
// the root's final path followed by the names asked for. false with
// ERROR_CANT_RESOLVE_FILENAME where a folder on the way is a link (or was
// replaced by one meanwhile). A held folder is shared for reading and
// writing but not for removal: while it is held no other program can
// rename, remove or replace it, nor a folder above it (Windows refuses to
// rename a folder with open entries), so a plain path through it leads
// where it was confirmed to lead. The run holds its 256 newest folders,
// shared by its threads; the folder g describes stays held until this
// thread's second guardedat call after this one.
bool guardedat(wchar_t* out, int cap, const WCHAR* path, guarded* g);

// As guardedat, where only the path is wanted.
bool guardedpath(wchar_t* out, int cap, const WCHAR* path);

// Whether the converted path out (from guardedpath or apipath) lies below
// the guarded root.
bool belowguard(const wchar_t* out);

// Opens g.name in g.folder (out is the whole converted path): relative to
// the folder's handle, the name itself never followed, then confirmed by
// the new handle as guardedat confirms folders (and a folder or a file as
// options asks). access, share, disposition (FILE_OPEN, FILE_CREATE) and
// options are NtCreateFile's. INVALID_HANDLE_VALUE with the last error set
// (ERROR_CANT_RESOLVE_FILENAME for a link); a handle that fails to confirm
// and was just created is removed again. Where ownlink, a reparse point
// opened as itself is given out too (Windows), never one that was followed
// (Wine, whose opens follow links: told by the final path).
::HANDLE openguarded(const wchar_t* out, const guarded& g, ::DWORD access,
                     ::DWORD share, ::DWORD disposition, ::DWORD options,
                     bool ownlink = false);

// Opens name in the folder open as folder, relative to it and the name
// never followed, without confirming anything: for folders that do not lie
// below the guarded root.
::HANDLE openin(::HANDLE folder, const wchar_t* name, ::DWORD access,
                ::DWORD share, ::DWORD disposition, ::DWORD options);

// Opens what path names for acting on it: below the guarded root by
// handle relative to its held folder (openguarded, shared with everyone,
// FILE_OPEN). Elsewhere nothing is opened, *plain is set and p (EXTBUF
// units) holds the converted path, for the plain call.
::HANDLE openfile(const WCHAR* path, wchar_t* p, ::DWORD access,
                  ::DWORD options, bool* plain, bool ownlink = false);

// Removes what path names, a file or a folder as options asks: below the
// guarded root by handle (openfile), marked for removal as the system's
// own call marks it; elsewhere by plaincall (the system's DeleteFileW or
// RemoveDirectoryW) on the converted path in p (EXTBUF units).
BOOL removepath(const WCHAR* path, wchar_t* p, ::DWORD options,
                ::BOOL(WINAPI* plaincall)(const wchar_t*));

// Gives the file open as h the name name in the folder held as folder:
// rename (replacing an existing file where replace) or a second name
// (link). The last error set on failure.
bool renameinto(::HANDLE h, ::HANDLE folder, const wchar_t* name, bool replace);
bool linkinto(::HANDLE h, ::HANDLE folder, const wchar_t* name);

// Removes the file or folder open as h (opened with DELETE access) once
// its last handle closes: a read-only file's attribute is taken off first
// and put back if the removal is refused.
bool removeopen(::HANDLE h);

// Holds the folder at the converted path out, which the caller made and
// opened (openguarded, FILE_LIST_DIRECTORY, shared for reading and writing)
// and whose handle it gives up: the next call in it need not open it again.
void holdmade(const wchar_t* out, ::HANDLE h);

// Lets go of this thread's held folders at or below the converted path
// out, before the folder there is removed.
void letgo(const wchar_t* out);

// Forgets the guarded root: the root and this thread's held folders are
// let go, and no path is guarded any more.
void forgetguard();

// Called, where set, with the converted path of the folder guardedat has
// just held and confirmed, before the caller uses it: the unit tests swap
// folders there.
extern void (*guardtesthook)(const wchar_t* folder);

}  // namespace plat

#endif
