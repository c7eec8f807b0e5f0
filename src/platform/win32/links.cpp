// The attribute query that never follows the name it is given: Win32's
// own query already reports a reparse point as itself. And the change time,
// asked of the entry itself.
#include "guard.h"
#include "win32.h"

namespace plat {

BOOL BlGetOwnAttributes(const WCHAR* path, WIN32_FIND_DATAW* fd) {
  return GetFileAttributesExW(path, GetFileExInfoStandard, fd);
}

BOOL BlGetChangeTime(const WCHAR* path, FILETIME* ft) {
  wchar_t p[EXTBUF];
  if (!guardedpath(p, EXTBUF, path)) return FALSE;
  // No data access is asked for; backup semantics let a folder be opened,
  // and a reparse point is opened as itself.
  ::HANDLE h = ::CreateFileW(
      p, FILE_READ_ATTRIBUTES,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
      nullptr);
  if (h == INVALID_HANDLE_VALUE) return FALSE;
  ::FILE_BASIC_INFO info;
  BOOL ok = ::GetFileInformationByHandleEx(h, ::FileBasicInfo, &info,
                                           sizeof info);
  DWORD err = ::GetLastError();
  ::CloseHandle(h);
  if (!ok) {
    ::SetLastError(err);
    return FALSE;
  }
  // FAT and exFAT keep no change time: the later of the two they keep.
  uint64_t t = (uint64_t)info.ChangeTime.QuadPart;
  if (t == 0) {
    t = (uint64_t)info.CreationTime.QuadPart;
    if ((uint64_t)info.LastWriteTime.QuadPart > t)
      t = (uint64_t)info.LastWriteTime.QuadPart;
  }
  ft->dwLowDateTime = (DWORD)t;
  ft->dwHighDateTime = (DWORD)(t >> 32);
  return TRUE;
}

}  // namespace plat
