// Files and folders: the Win32 calls, each given the extended-length form
// of the path the core composed.
#include <stddef.h>

#include "copy.h"
#include "guard.h"
#include "tempname.h"
#include "win32.h"

namespace plat {

static_assert(sizeof(WIN32_FIND_DATAW) == sizeof(::WIN32_FIND_DATAW),
              "find data laid out as Win32's");
static_assert(offsetof(WIN32_FIND_DATAW, dwFileAttributes) ==
                      offsetof(::WIN32_FIND_DATAW, dwFileAttributes) &&
                  offsetof(WIN32_FIND_DATAW, ftLastWriteTime) ==
                      offsetof(::WIN32_FIND_DATAW, ftLastWriteTime) &&
                  offsetof(WIN32_FIND_DATAW, nFileSizeLow) ==
                      offsetof(::WIN32_FIND_DATAW, nFileSizeLow) &&
                  offsetof(WIN32_FIND_DATAW, cFileName) ==
                      offsetof(::WIN32_FIND_DATAW, cFileName) &&
                  offsetof(WIN32_FIND_DATAW, cAlternateFileName) ==
                      offsetof(::WIN32_FIND_DATAW, cAlternateFileName),
              "find data fields where Win32 has them");
// The attribute query writes a WIN32_FILE_ATTRIBUTE_DATA, which is the
// leading part of the find data.
static_assert(sizeof(::WIN32_FILE_ATTRIBUTE_DATA) <=
                      offsetof(WIN32_FIND_DATAW, dwReserved0) &&
                  offsetof(::WIN32_FILE_ATTRIBUTE_DATA, ftLastWriteTime) ==
                      offsetof(WIN32_FIND_DATAW, ftLastWriteTime) &&
                  offsetof(::WIN32_FILE_ATTRIBUTE_DATA, nFileSizeLow) ==
                      offsetof(WIN32_FIND_DATAW, nFileSizeLow),
              "attribute data is the find data's head");

DWORD GetLastError() { return ::GetLastError(); }
void SetLastError(DWORD code) { ::SetLastError(code); }

HANDLE FindFirstFileW(const WCHAR* pattern, WIN32_FIND_DATAW* fd) {
  wchar_t p[EXTBUF];
  if (!guardedpath(p, EXTBUF, pattern)) return INVALID_HANDLE_VALUE;
  // Short names are not wanted, and a large fetch saves round trips.
  return ::FindFirstFileExW(p, FindExInfoBasic, (::WIN32_FIND_DATAW*)fd,
                            FindExSearchNameMatch, nullptr,
                            FIND_FIRST_EX_LARGE_FETCH);
}

BOOL FindNextFileW(HANDLE h, WIN32_FIND_DATAW* fd) {
  return ::FindNextFileW(h, (::WIN32_FIND_DATAW*)fd);
}

BOOL FindClose(HANDLE h) { return ::FindClose(h); }

// A listing of the folder like any other (FindFirstFileW: through the
// guard, basic information, large fetch), its entries dropped.
BOOL BlPrefetchFolder(const WCHAR* path) {
  WCHAR pattern[LONGPATHBUF];
  int n = 0;
  for (; path[n]; n++) {
    if (n == PATHBUF) {
      ::SetLastError(ERROR_FILENAME_EXCED_RANGE);
      return FALSE;
    }
    pattern[n] = path[n];
  }
  if (n > 0 && pattern[n - 1] != L'\\') pattern[n++] = L'\\';
  pattern[n++] = L'*';
  pattern[n] = 0;
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(pattern, &fd);
  if (h == INVALID_HANDLE_VALUE) return FALSE;
  while (FindNextFileW(h, &fd)) {
  }
  DWORD err = ::GetLastError();
  FindClose(h);
  if (err != ERROR_NO_MORE_FILES) {
    ::SetLastError(err);
    return FALSE;
  }
  return TRUE;
}

DWORD GetFileAttributesW(const WCHAR* path) {
  wchar_t p[EXTBUF];
  if (!guardedpath(p, EXTBUF, path)) return INVALID_FILE_ATTRIBUTES;
  return ::GetFileAttributesW(p);
}

BOOL GetFileAttributesExW(const WCHAR* path, GET_FILEEX_INFO_LEVELS level,
                          void* info) {
  wchar_t p[EXTBUF];
  if (level != GetFileExInfoStandard) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!guardedpath(p, EXTBUF, path)) return FALSE;
  if (!::GetFileAttributesExW(p, ::GetFileExInfoStandard, info)) return FALSE;
  ((WIN32_FIND_DATAW*)info)->dwReserved1 = 0;  // no link count: see BlLinkCount
  return TRUE;
}

BOOL BlGetFileIdentity(const WCHAR* path, FILEID* id) {
  wchar_t p[EXTBUF];
  if (!apipath(p, EXTBUF, path)) return FALSE;
  // Backup semantics let a folder be opened; no data access is asked for.
  ::HANDLE h = ::CreateFileW(
      p, FILE_READ_ATTRIBUTES,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return FALSE;
  BY_HANDLE_FILE_INFORMATION info;
  BOOL ok = ::GetFileInformationByHandle(h, &info);
  DWORD err = ::GetLastError();
  ::CloseHandle(h);
  if (!ok) {
    ::SetLastError(err);
    return FALSE;
  }
  id->volume = info.dwVolumeSerialNumber;
  id->index = ((uint64_t)info.nFileIndexHigh << 32) | info.nFileIndexLow;
  return TRUE;
}

BOOL CreateDirectoryW(const WCHAR* path, const void*) {
  wchar_t p[EXTBUF];
  guarded g;
  if (!guardedat(p, EXTBUF, path, &g)) return FALSE;
  if (!g.folder) return ::CreateDirectoryW(p, nullptr);
  // Made in the held folder itself, whatever its path leads to meanwhile.
  ::HANDLE h = openguarded(p, g, FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_CREATE,
                           FILE_DIRECTORY_FILE);
  if (h == INVALID_HANDLE_VALUE) {
    if (::GetLastError() == ERROR_FILE_EXISTS)
      ::SetLastError(ERROR_ALREADY_EXISTS);
    return FALSE;
  }
  // Confirmed as it was made: held for the calls in it that follow.
  holdmade(p, h);
  return TRUE;
}

// The model is not used: a new folder takes the access its parent hands
// down, as Windows gives it.
BOOL BlCreateFolderLike(const WCHAR* path, const WCHAR*) {
  return CreateDirectoryW(path, nullptr);
}

// The attributes that make a file refuse to be replaced or copied over.
static const DWORD GUARDS =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

// Removes a temporary copy, which may carry the source's read-only bit.
static void removetemp(const wchar_t* t) {
  ::SetFileAttributesW(t, FILE_ATTRIBUTE_NORMAL);
  ::DeleteFileW(t);
}

// The folder part of d, its separator included: where its temporary copy
// goes.
static size_t folderlen(const wchar_t* d) {
  size_t dir = 0;
  for (size_t i = 0; d[i]; i++)
    if (d[i] == L'\\') dir = i + 1;
  return dir;
}

// Opens the source of a copy. Only a regular file is copied. A folder or
// device is refused by its attributes; anything else that is not a file on
// a disk (a pipe) by the type of what opens. The source stays open, shared,
// while it is copied.
static ::HANDLE opensource(const WCHAR* src, const wchar_t* s) {
  if (!BlIsRegularFile(src)) return INVALID_HANDLE_VALUE;
  ::HANDLE in = ::CreateFileW(
      s, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (in == INVALID_HANDLE_VALUE) return INVALID_HANDLE_VALUE;
  if (::GetFileType(in) != FILE_TYPE_DISK) {
    ::CloseHandle(in);
    ::SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  return in;
}

// The finished temporary copy t takes the destination d's place in one
// step. A read-only, hidden or system destination is replaced like any
// other: those attributes are taken off it first, and put back if the
// replace fails. A copy that cannot take the place is removed.
static BOOL placecopy(const wchar_t* t, const wchar_t* d, BOOL failifexists,
                      bool flush) {
  DWORD old = ::GetFileAttributesW(d);
  bool cleared = false;
  if (old != INVALID_FILE_ATTRIBUTES && !(old & FILE_ATTRIBUTE_DIRECTORY) &&
      (old & GUARDS) && !failifexists) {
    DWORD rest = old & ~GUARDS;
    cleared = ::SetFileAttributesW(d, rest ? rest : FILE_ATTRIBUTE_NORMAL);
  }
  DWORD move = (failifexists ? 0 : MOVEFILE_REPLACE_EXISTING) |
               (flush ? MOVEFILE_WRITE_THROUGH : 0);
  if (!::MoveFileExW(t, d, move)) {
    DWORD err = ::GetLastError();
    if (cleared) ::SetFileAttributesW(d, old);
    removetemp(t);
    ::SetLastError(err);
    return FALSE;
  }
  return TRUE;
}

static BOOL copyfile(const WCHAR* src, const WCHAR* dst, BOOL failifexists,
                     bool flush) {
  wchar_t s[EXTBUF], d[EXTBUF], t[EXTBUF];
  guarded from;
  if (!guardedat(s, EXTBUF, src, &from) || !apipath(d, EXTBUF, dst))
    return FALSE;
  if (belowguard(s) || belowguard(d)) {
    // Inside the destination every file is reached by handle.
    ::HANDLE in = INVALID_HANDLE_VALUE;
    if (!belowguard(s) && (in = opensource(src, s)) == INVALID_HANDLE_VALUE)
      return FALSE;
    BOOL ok = copybyhandle(s, from, in, dst, failifexists, flush);
    DWORD err = ::GetLastError();
    if (in != INVALID_HANDLE_VALUE) ::CloseHandle(in);
    ::SetLastError(err);
    return ok;
  }
  ::HANDLE in = opensource(src, s);
  if (in == INVALID_HANDLE_VALUE) return FALSE;

  // The copy, with the source's contents, last-write time and attributes,
  // is made under a temporary name in the destination's folder; a failed
  // copy is removed.
  DWORD err = ERROR_FILENAME_EXCED_RANGE;
  tempresult r = withtempname(t, EXTBUF, d, folderlen(d),
                              (unsigned)::GetCurrentProcessId(),
                              [&](const wchar_t* name) {
    // A durable copy is written unbuffered, straight to the medium.
    if (::CopyFileExW(s, name, nullptr, nullptr, nullptr,
                      COPY_FILE_FAIL_IF_EXISTS |
                          (flush ? COPY_FILE_NO_BUFFERING : 0)))
      return TEMPMADE;
    err = ::GetLastError();
    if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS)
      return TEMPTAKEN;
    removetemp(name);
    return TEMPFAILED;
  });
  ::CloseHandle(in);
  if (r != TEMPMADE) {
    ::SetLastError(err);
    return FALSE;
  }
  return placecopy(t, d, failifexists, flush);
}

BOOL CopyFileW(const WCHAR* src, const WCHAR* dst, BOOL failifexists) {
  return copyfile(src, dst, failifexists, false);
}

BOOL BlCopyFileFlushed(const WCHAR* src, const WCHAR* dst) {
  return copyfile(src, dst, FALSE, true);
}

// Opens the log: by handle relative to its held folder below the guarded
// root, else by its path.
static ::HANDLE openlog(const WCHAR* path) {
  wchar_t p[EXTBUF];
  guarded g;
  if (!guardedat(p, EXTBUF, path, &g)) return INVALID_HANDLE_VALUE;
  // Append access and no other write access: every write lands at the
  // file's end. Read access is what a lock on the file needs. The name
  // itself is opened, never what a link there leads to, and a link is
  // refused.
  const DWORD access = FILE_APPEND_DATA | FILE_READ_DATA | FILE_READ_ATTRIBUTES;
  if (g.folder)
    return openguarded(p, g, access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       FILE_OPEN_IF, FILE_NON_DIRECTORY_FILE);
  if (belowguard(p)) {
    ::SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  return ::CreateFileW(p, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                       nullptr);
}

HANDLE BlOpenAppend(const WCHAR* path) {
  ::HANDLE h = openlog(path);
  if (h == INVALID_HANDLE_VALUE) return INVALID_HANDLE_VALUE;
  if (::GetFileType(h) != FILE_TYPE_DISK) {
    ::CloseHandle(h);
    ::SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (::GetFileInformationByHandle(h, &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    ::CloseHandle(h);
    ::SetLastError(ERROR_CANT_RESOLVE_FILENAME);
    return INVALID_HANDLE_VALUE;
  }
  ::SetLastError(ERROR_SUCCESS);
  return h;
}

BOOL WriteFile(HANDLE h, const void* data, DWORD n, DWORD* written, void*) {
  const char* p = (const char*)data;
  DWORD done = 0;
  while (done < n) {
    ::DWORD w = 0;
    if (!::WriteFile(h, p + done, n - done, &w, nullptr)) {
      *written = done;
      return FALSE;
    }
    if (w == 0) {  // nothing taken: no room left
      ::SetLastError(ERROR_DISK_FULL);
      *written = done;
      return FALSE;
    }
    done += (DWORD)w;
  }
  *written = done;
  return TRUE;
}

BOOL CloseHandle(HANDLE h) { return ::CloseHandle(h); }

}  // namespace plat
