// The attribute query that never follows the name it is given, and the
// change time asked the same way.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "layer.h"
#include "posix.h"
#include "syscalls.h"

namespace plat {

static FILETIME filetimeof(const struct timespec& ts) {
  uint64_t t = ticksoftime(ts);
  FILETIME ft = {(DWORD)t, (DWORD)(t >> 32)};
  return ft;
}

// The attributes of what path names, the name itself never followed, and
// below the destination root its folder reached without links too. false
// with the last error set where it cannot be asked.
static bool ownstat(const WCHAR* path, struct stat* st) {
  char p[NATIVEBUF];
  if (!native(p, path)) return false;
  const char* name;
  int dir = guardedfolder(p, &name);
  if (dir == -1 || sys.fstatat(dir, name, st, AT_SYMLINK_NOFOLLOW) != 0) {
    seterrno(errno);
    return false;
  }
  return true;
}

BOOL BlGetOwnAttributes(const WCHAR* path, WIN32_FIND_DATAW* fd) {
  struct stat st;
  if (!ownstat(path, &st)) return FALSE;
  DWORD a = S_ISLNK(st.st_mode)   ? FILE_ATTRIBUTE_REPARSE_POINT
            : S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY
                                  : FILE_ATTRIBUTE_NORMAL;
  if (!S_ISLNK(st.st_mode) && !(st.st_mode & 0222))
    a |= FILE_ATTRIBUTE_READONLY;
  fd->dwFileAttributes = a;
  fd->ftCreationTime = filetimeof(st.st_ctim);
  fd->ftLastAccessTime = filetimeof(st.st_atim);
  fd->ftLastWriteTime = filetimeof(st.st_mtim);
  fd->nFileSizeHigh = (DWORD)((uint64_t)st.st_size >> 32);
  fd->nFileSizeLow = (DWORD)st.st_size;
  return TRUE;
}

BOOL BlGetChangeTime(const WCHAR* path, FILETIME* ft) {
  struct stat st;
  if (!ownstat(path, &st)) return FALSE;
  *ft = filetimeof(st.st_ctim);
  return TRUE;
}

}  // namespace plat
