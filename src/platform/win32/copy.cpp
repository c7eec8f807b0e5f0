// A copy that reaches the destination, or reads a source, below the
// guarded root: every file opened by handle relative to its held folder,
// the copy written under a temporary name there and renamed into place by
// its handle, so that no name is looked up through a folder that another
// program may have swapped for a link meanwhile.
#include "copy.h"

#include <winternl.h>

#include "guard.h"
#include "tempname.h"

namespace plat {

static const DWORD SHAREALL =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The attributes a copy takes from its source.
static const DWORD COPIED = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                            FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                            FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
// The attributes that make a file refuse to be replaced.
static const DWORD GUARDS =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

static bool setbasic(::HANDLE h, const ::FILE_BASIC_INFO& b) {
  return ::SetFileInformationByHandle(h, ::FileBasicInfo, (void*)&b,
                                      sizeof b);
}

static bool setattrs(::HANDLE h, DWORD a) {
  ::FILE_BASIC_INFO b = {};
  b.FileAttributes = a ? a : FILE_ATTRIBUTE_NORMAL;
  return setbasic(h, b);
}

// The end of a copy that failed: the temporary taken out, the code kept.
static BOOL failcopy(::HANDLE out, DWORD err) {
  removeopen(out);
  ::CloseHandle(out);
  ::SetLastError(err);
  return FALSE;
}

// The source's bytes, then its times and attributes, into out.
static bool fill(::HANDLE in, ::HANDLE out, bool flush) {
  const DWORD N = 1 << 18;
  char* buf = new char[N];
  bool ok = true;
  for (;;) {
    ::DWORD r = 0, w = 0;
    if (!::ReadFile(in, buf, N, &r, nullptr)) {
      ok = false;
      break;
    }
    if (r == 0) break;
    for (::DWORD done = 0; ok && done < r; done += w)
      if (!::WriteFile(out, buf + done, r - done, &w, nullptr)) ok = false;
    if (!ok) break;
  }
  DWORD err = ::GetLastError();
  delete[] buf;
  if (!ok) {
    ::SetLastError(err);
    return false;
  }
  ::FILE_BASIC_INFO b;
  if (!::GetFileInformationByHandleEx(in, ::FileBasicInfo, &b, sizeof b))
    return false;
  // The access time too: a FUSE file system (through Wine) sets neither
  // unless it is given both.
  b.CreationTime.QuadPart = 0;
  b.ChangeTime.QuadPart = 0;
  b.FileAttributes &= COPIED;
  if (!b.FileAttributes) b.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (!setbasic(out, b)) return false;
  return !flush || ::FlushFileBuffers(out);
}

// Opens the destination's file to read or set its attributes.
static ::HANDLE openold(const wchar_t* d, const guarded& to, bool guardeddst) {
  const DWORD access = FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;
  return guardeddst ? openguarded(d, to, access, SHAREALL, FILE_OPEN, 0)
                    : openin(to.folder, to.name, access, SHAREALL, FILE_OPEN,
                             FILE_NON_DIRECTORY_FILE);
}

// Takes the attributes that refuse a replace off the destination's file;
// true, with its attributes in *was, where it did.
static bool unguard(const wchar_t* d, const guarded& to, bool guardeddst,
                    DWORD* was) {
  // Looked at by its path first, as most destinations have none of them.
  DWORD a = ::GetFileAttributesW(d);
  if (a == INVALID_FILE_ATTRIBUTES || !(a & GUARDS)) return false;
  ::HANDLE old = openold(d, to, guardeddst);
  if (old == INVALID_HANDLE_VALUE) return false;
  ::FILE_BASIC_INFO b;
  bool cleared = false;
  if (::GetFileInformationByHandleEx(old, ::FileBasicInfo, &b, sizeof b) &&
      !(b.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
      (b.FileAttributes & GUARDS)) {
    *was = b.FileAttributes;
    cleared = setattrs(old, b.FileAttributes & ~GUARDS);
  }
  ::CloseHandle(old);  // a file that is open cannot be replaced
  return cleared;
}

// The finished copy open as out takes the name to.name in to.folder. A
// read-only, hidden or system file there is replaced like any other: those
// attributes come off it first, and go back if the replace fails.
static BOOL place(::HANDLE out, const wchar_t* d, const guarded& to,
                  bool guardeddst, BOOL failifexists) {
  DWORD was = 0;
  bool cleared = !failifexists && unguard(d, to, guardeddst, &was);
  if (renameinto(out, to.folder, to.name, !failifexists)) {
    ::CloseHandle(out);
    return TRUE;
  }
  DWORD err = ::GetLastError();
  if (cleared) {
    ::HANDLE old = openold(d, to, guardeddst);
    if (old != INVALID_HANDLE_VALUE) {
      setattrs(old, was);
      ::CloseHandle(old);
    }
  }
  return failcopy(out, err);
}

// The copy of in into the folder of to, under a temporary name, then
// placed. d is the destination's converted path; t room for the
// temporary's.
static BOOL copyinto(::HANDLE in, const wchar_t* d, wchar_t* t,
                     const guarded& to, bool guardeddst, BOOL failifexists,
                     bool flush) {
  size_t dir = (size_t)(to.name - d);
  ::HANDLE out = INVALID_HANDLE_VALUE;
  DWORD err = ERROR_FILENAME_EXCED_RANGE;
  const DWORD access = GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES;
  const DWORD options = FILE_NON_DIRECTORY_FILE | FILE_SEQUENTIAL_ONLY |
                        (flush ? FILE_WRITE_THROUGH : 0);
  tempresult r = withtempname(t, EXTBUF, d, dir,
                              (unsigned)::GetCurrentProcessId(),
                              [&](const wchar_t* name) {
    guarded g = {to.folder, name + dir};
    out = guardeddst
              ? openguarded(name, g, access, FILE_SHARE_READ, FILE_CREATE,
                            options)
              : openin(to.folder, g.name, access, FILE_SHARE_READ,
                       FILE_CREATE, options);
    if (out != INVALID_HANDLE_VALUE) return TEMPMADE;
    err = ::GetLastError();
    return err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS
               ? TEMPTAKEN
               : TEMPFAILED;
  });
  if (r != TEMPMADE) {
    ::SetLastError(err);
    return FALSE;
  }
  if (!fill(in, out, flush)) return failcopy(out, ::GetLastError());
  return place(out, d, to, guardeddst, failifexists);
}

// Opens the folder holding d's last name, which lies outside the guarded
// root, by its path.
static ::HANDLE openfolder(wchar_t* d, guarded* g) {
  int last = -1;
  for (int i = 0; d[i]; i++)
    if (d[i] == L'\\') last = i;
  if (last < 0) {
    ::SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  wchar_t keep = d[last + 1];
  d[last + 1] = 0;  // a drive's root keeps its backslash
  ::HANDLE h = ::CreateFileW(d, FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY,
                             SHAREALL, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  d[last + 1] = keep;
  g->folder = h;
  g->name = d + last + 1;
  return h;
}

BOOL copybyhandle(const wchar_t* s, const guarded& from, ::HANDLE source,
                  const WCHAR* dst, BOOL failifexists, bool flush) {
  static thread_local wchar_t d[EXTBUF], t[EXTBUF];
  guarded to;
  if (!guardedat(d, EXTBUF, dst, &to)) return FALSE;
  bool guardeddst = belowguard(d);
  ::HANDLE own = INVALID_HANDLE_VALUE;
  if (!guardeddst && (own = openfolder(d, &to)) == INVALID_HANDLE_VALUE)
    return FALSE;
  if (!to.folder) {
    ::SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  ::HANDLE in = source;
  if (in == INVALID_HANDLE_VALUE)
    in = openguarded(s, from, GENERIC_READ, SHAREALL, FILE_OPEN,
                     FILE_NON_DIRECTORY_FILE | FILE_SEQUENTIAL_ONLY);
  BOOL ok = FALSE;
  if (in != INVALID_HANDLE_VALUE && ::GetFileType(in) != FILE_TYPE_DISK)
    ::SetLastError(ERROR_ACCESS_DENIED);
  else if (in != INVALID_HANDLE_VALUE)
    ok = copyinto(in, d, t, to, guardeddst, failifexists, flush);
  DWORD err = ::GetLastError();
  if (in != INVALID_HANDLE_VALUE && in != source) ::CloseHandle(in);
  if (own != INVALID_HANDLE_VALUE) ::CloseHandle(own);
  ::SetLastError(err);
  return ok;
}

}  // namespace plat
