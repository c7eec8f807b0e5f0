// What the store's management needs beyond the walk: removing files and
// folders, the current time, and local calendar times back to file times.
#include "guard.h"
#include "win32.h"

namespace plat {

// Removes a file outside the guarded root by its path, read-only or not.
static BOOL plaindelete(const wchar_t* p) {
  if (::DeleteFileW(p)) return TRUE;
  DWORD err = ::GetLastError();
  DWORD a = ::GetFileAttributesW(p);
  if (err != ERROR_ACCESS_DENIED || a == INVALID_FILE_ATTRIBUTES ||
      (a & FILE_ATTRIBUTE_DIRECTORY) || !(a & FILE_ATTRIBUTE_READONLY)) {
    ::SetLastError(err);
    return FALSE;
  }
  // A read-only file refuses removal: the attribute comes off first.
  DWORD rest = a & ~(DWORD)FILE_ATTRIBUTE_READONLY;
  if (!::SetFileAttributesW(p, rest ? rest : FILE_ATTRIBUTE_NORMAL)) {
    ::SetLastError(err);
    return FALSE;
  }
  if (::DeleteFileW(p)) return TRUE;
  err = ::GetLastError();
  ::SetFileAttributesW(p, a);
  ::SetLastError(err);
  return FALSE;
}

BOOL BlDeleteFile(const WCHAR* path) {
  wchar_t p[EXTBUF];
  bool plain;
  ::HANDLE h = openfile(path, p, DELETE | FILE_READ_ATTRIBUTES |
                                     FILE_WRITE_ATTRIBUTES,
                        FILE_NON_DIRECTORY_FILE, &plain, true);
  if (plain) return plaindelete(p);
  if (h == INVALID_HANDLE_VALUE) return FALSE;
  // A read-only file's attribute comes off first (removeopen).
  BOOL ok = removeopen(h);
  DWORD err = ::GetLastError();
  ::CloseHandle(h);
  ::SetLastError(err);
  return ok;
}

BOOL RemoveDirectoryW(const WCHAR* path) {
  wchar_t p[EXTBUF];
  if (!apipath(p, EXTBUF, path)) return FALSE;
  // This thread's own hold would keep it from being removed.
  if (belowguard(p)) letgo(p);
  return removepath(path, p, FILE_DIRECTORY_FILE, ::RemoveDirectoryW);
}

void GetSystemTimeAsFileTime(FILETIME* ft) {
  ::GetSystemTimeAsFileTime((::FILETIME*)ft);
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft) {
  return ::SystemTimeToFileTime((const ::SYSTEMTIME*)st, (::FILETIME*)ft);
}

BOOL TzSpecificLocalTimeToSystemTime(const void* zone, const SYSTEMTIME* local,
                                     SYSTEMTIME* utc) {
  return ::TzSpecificLocalTimeToSystemTime(
      (const ::TIME_ZONE_INFORMATION*)zone, (const ::SYSTEMTIME*)local,
      (::SYSTEMTIME*)utc);
}

}  // namespace plat
