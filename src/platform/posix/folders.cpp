// Making folders, and the modes they get.
#include <atomic>
#include <errno.h>
#include <sys/stat.h>

#include "layer.h"
#include "syscalls.h"

namespace plat {

// The process's umask, asked once (asking sets it, so it is put back; the
// first copy or folder of a run asks, before any other work could be
// making files). -1: not asked yet.
static std::atomic<int> mask{-1};

mode_t currentumask() {
  int m = mask.load(std::memory_order_relaxed);
  if (m < 0) {
    mode_t was = umask(077);
    umask(was);
    m = (int)was;
    mask.store(m, std::memory_order_relaxed);
  }
  return (mode_t)m;
}

void forgetumask() { mask.store(-1, std::memory_order_relaxed); }

BOOL CreateDirectoryW(const WCHAR* path, const void*) {
  char p[NATIVEBUF];
  if (!native(p, path)) return FALSE;
  if (sys.mkdir(p, 0777) != 0) {
    seterrno(errno);
    return FALSE;
  }
  return TRUE;
}

// Made the owner's alone and given its bits once made (whatever the umask
// took), so that it is never more open on the way; when the model cannot
// be looked at it stays the owner's alone.
BOOL BlCreateFolderLike(const WCHAR* path, const WCHAR* model) {
  char p[NATIVEBUF];
  if (!native(p, path)) return FALSE;
  if (sys.mkdir(p, 0700) != 0) {
    seterrno(errno);
    return FALSE;
  }
  char like[NATIVEBUF];
  struct stat st;
  mode_t mode = 0700;
  if (native(like, model) && statpath(like, &st, 0) == 0 &&
      S_ISDIR(st.st_mode))
    mode |= st.st_mode & 0777;
  sys.chmod(p, mode);
  return TRUE;
}

}  // namespace plat
