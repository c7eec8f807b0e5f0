// The run log's file: opened for appending, written and closed; or opened
// for reading and read.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "layer.h"
#include "posix.h"
#include "syscalls.h"

namespace plat {

HANDLE const INVALID_HANDLE_VALUE = (HANDLE)(intptr_t)-1;

// The handle of the file open as fd where it is a regular file; otherwise
// fd is closed and the open refused.
static HANDLE regularfile(int fd) {
  struct stat st;
  if (sys.fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    sys.close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  return (HANDLE)(intptr_t)fd;
}

HANDLE BlOpenAppend(const WCHAR* path) {
  char p[NATIVEBUF];
  if (!native(p, path)) return INVALID_HANDLE_VALUE;
  // Below the destination root the log is opened in its folder reached
  // without links, and never through a link of its own name.
  const char* name;
  int dir = guardedfolder(p, &name);
  const int flags =
      O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  int fd = dir == -1 ? -1
           : dir == AT_FDCWD ? sys.open(p, flags, 0666)
                             : sys.openat(dir, name, flags | O_NOFOLLOW, 0666);
  if (fd < 0) {
    seterrno(errno);
    return INVALID_HANDLE_VALUE;
  }
  return regularfile(fd);
}

BOOL WriteFile(HANDLE h, const void* data, DWORD n, DWORD* written, void*) {
  const char* p = (const char*)data;
  DWORD done = 0;
  while (done < n) {
    ssize_t w = sys.write((int)(intptr_t)h, p + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      seterrno(w < 0 ? errno : ENOSPC);
      *written = done;
      return FALSE;
    }
    done += (DWORD)w;
  }
  *written = done;
  return TRUE;
}

HANDLE BlOpenRead(const WCHAR* path) {
  char p[NATIVEBUF];
  if (!native(p, path)) return INVALID_HANDLE_VALUE;
  // As the log is opened for appending: below the destination root in its
  // folder reached without links, and never through a link of its own name.
  const char* name;
  int dir = guardedfolder(p, &name);
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  int fd = dir == -1 ? -1
           : dir == AT_FDCWD ? sys.open(p, flags | O_NOFOLLOW, 0)
                             : sys.openat(dir, name, flags | O_NOFOLLOW, 0);
  if (fd < 0) {
    if (errno == ELOOP) SetLastError(ERROR_CANT_RESOLVE_FILENAME);
    else seterrno(errno);
    return INVALID_HANDLE_VALUE;
  }
  return regularfile(fd);
}

BOOL ReadFile(HANDLE h, void* data, DWORD n, DWORD* got, void*) {
  for (;;) {
    ssize_t r = sys.read((int)(intptr_t)h, data, n);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      seterrno(errno);
      *got = 0;
      return FALSE;
    }
    *got = (DWORD)r;
    return TRUE;
  }
}

BOOL CloseHandle(HANDLE h) { return sys.close((int)(intptr_t)h) == 0; }

}  // namespace plat
