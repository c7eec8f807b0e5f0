// Making folders, and the modes they get.
#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "beneath.h"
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

// The bits of a folder made in the image of model: its own, with the
// owner's rwx; the owner's alone when it cannot be looked at.
static mode_t modelike(const WCHAR* model) {
  char like[NATIVEBUF];
  struct stat st;
  mode_t mode = 0700;
  if (native(like, model) && statpath(like, &st, 0) == 0 &&
      S_ISDIR(st.st_mode))
    mode |= st.st_mode & 0777;
  return mode;
}

// Makes the folder p: with 0777 less the umask, or (model given) with
// exactly model's bits, made the owner's alone and given them once made.
// Below the destination root it is made in its folder reached without
// links, its bits are never set through a link that took its place, and it
// is given a model's bits at once where neither the umask nor a default
// ACL of the folder holding it would take any away.
static BOOL makefolderat(const char* p, const WCHAR* model) {
  const char* name;
  int dir = guardedfolder(p, &name);
  if (dir == -1) {
    seterrno(errno);
    return FALSE;
  }
  const bool like = model != nullptr;
  if (dir == AT_FDCWD) {
    if (sys.mkdir(p, like ? 0700 : 0777) != 0) {
      seterrno(errno);
      return FALSE;
    }
    if (like) sys.chmod(p, modelike(model));
    return TRUE;
  }
  mode_t mode = like ? modelike(model) : 0777;
  bool plain = false;
  if (like && (mode & currentumask()) == 0) guardedfolder(p, &name, &plain);
  if (sys.mkdirat(dir, name, !like || plain ? mode : 0700) != 0) {
    seterrno(errno);
    return FALSE;
  }
  if (plain) madeplainfolder(p);
  if (like && !plain) chmodnofollow(dir, name, mode);
  return TRUE;
}

BOOL CreateDirectoryW(const WCHAR* path, const void*) {
  char p[NATIVEBUF];
  if (!native(p, path)) return FALSE;
  return makefolderat(p, nullptr);
}

// Never more open than its model on the way.
BOOL BlCreateFolderLike(const WCHAR* path, const WCHAR* model) {
  char p[NATIVEBUF];
  if (!native(p, path)) return FALSE;
  return makefolderat(p, model);
}

}  // namespace plat
