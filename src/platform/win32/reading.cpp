// A file opened for reading (the run log, for brimlake-versions) and read.
#include "guard.h"
#include "win32.h"

namespace plat {

HANDLE BlOpenRead(const WCHAR* path) {
  wchar_t p[EXTBUF];
  if (!guardedpath(p, EXTBUF, path)) return INVALID_HANDLE_VALUE;
  // Shared with writers (a run appending meanwhile); the name itself is
  // opened, never what a link there leads to, and a link is refused.
  ::HANDLE h = ::CreateFileW(
      p, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING,
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT |
          FILE_FLAG_SEQUENTIAL_SCAN,
      nullptr);
  if (h == INVALID_HANDLE_VALUE) return INVALID_HANDLE_VALUE;
  BY_HANDLE_FILE_INFORMATION info = {};
  if (::GetFileType(h) != FILE_TYPE_DISK ||
      !::GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes &
       (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
    bool link = ::GetFileType(h) == FILE_TYPE_DISK &&
                (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    ::CloseHandle(h);
    ::SetLastError(link ? ERROR_CANT_RESOLVE_FILENAME : ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

BOOL ReadFile(HANDLE h, void* data, DWORD n, DWORD* got, void*) {
  ::DWORD r = 0;
  BOOL ok = ::ReadFile(h, data, n, &r, nullptr);
  *got = ok ? (DWORD)r : 0;
  return ok;
}

}  // namespace plat
