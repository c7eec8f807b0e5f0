// What the store's management needs beyond the walk: removing files and
// folders, the current time, and local calendar times back to file times.
#include "guard.h"
#include "win32.h"

namespace plat {

BOOL BlDeleteFile(const WCHAR* path) {
  wchar_t p[EXTBUF];
  if (!guardedpath(p, EXTBUF, path)) return FALSE;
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

BOOL RemoveDirectoryW(const WCHAR* path) {
  wchar_t p[EXTBUF];
  if (!guardedpath(p, EXTBUF, path)) return FALSE;
  return ::RemoveDirectoryW(p);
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
