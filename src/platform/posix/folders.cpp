// Making folders, and the modes they get.
#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include "beneath.h"
#include "folders.h"
#include "layer.h"
#include "syscalls.h"

namespace plat {

// The process's umask, asked once (asking sets it, so it is put back;
// BlGuardRoot asks, before the walk and its workers make any file; without
// a guarded root, the first copy or folder asks). -1: not asked yet.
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

// Whether files made in the folder dir get the mode they are made with
// less the umask: it has no default ACL.
static bool plainfolder(const char* dir) {
  errno = 0;
  return sys.getxattr(dir, "system.posix_acl_default", nullptr, 0) < 0 &&
         (errno == ENODATA || errno == EOPNOTSUPP);
}

bool plainheld(heldfolder& f) {
  if (f.plainmodes < 0) f.plainmodes = plainfolder(f.len ? f.path : "/");
  return f.plainmodes == 1;
}

void newlyheld(heldfolder& f) {
  const layerstate& s = layer();
  f.plainmodes = s.madeplainlen == f.len &&
                         memcmp(s.madeplain, f.path, f.len) == 0
                     ? 1
                     : -1;
}

// Tells that this thread has just made the folder path inside a folder
// that guardedfolder found plain: the new one is plain too.
static void madeplainfolder(const char* path) {
  layerstate& s = layer();
  size_t n = strlen(path);
  if (n >= sizeof s.madeplain) return;
  memcpy(s.madeplain, path, n + 1);
  s.madeplainlen = n;
}

int chmodnofollow(int dir, const char* name, mode_t mode) {
  // The entry itself, not followed; a link is refused, anything else gets
  // its bits through its descriptor's name in /proc, which names what the
  // descriptor holds. Without /proc (a chroot), by an ordinary open of a
  // folder or file that cannot be a link.
  int fd = sys.openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct stat st;
  if (sys.fstat(fd, &st) != 0) {
    int e = errno;
    sys.close(fd);
    errno = e;
    return -1;
  }
  if (S_ISLNK(st.st_mode)) {
    sys.close(fd);
    errno = ELOOP;
    return -1;
  }
  char self[40];
  snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  int r = sys.chmod(self, mode);
  int e = errno;
  sys.close(fd);
  if (r == 0 || (e != ENOENT && e != ENOTDIR)) {
    errno = e;
    return r;
  }
  int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (S_ISDIR(st.st_mode)) flags |= O_DIRECTORY;
  else if (!S_ISREG(st.st_mode)) {
    errno = EPERM;  // no device is ever opened
    return -1;
  }
  fd = sys.openat(dir, name, flags, 0);
  if (fd < 0) return -1;
  r = sys.fchmod(fd, mode);
  e = errno;
  sys.close(fd);
  errno = e;
  return r;
}


// The bits of a folder made in the image of model: its own, with the
// owner's rwx; the owner's alone when it cannot be looked at. What the run
// read of a model serves the next folder made like it too (the version
// folders of one source folder's files), and so does what a listing of
// this thread read of it (the folder it has just listed as an entry, the
// folder it is listing).
static mode_t modelike(const WCHAR* model) {
  char like[NATIVEBUF];
  struct stat st;
  mode_t mode = 0700;
  if (!native(like, model)) return mode;
  layerstate& s = layer();
  size_t n = strlen(like);
  unsigned gen = guardgeneration();
  if (s.likegen == gen && s.likelen == n && memcmp(s.likepath, like, n) == 0)
    return s.likemode;
  if (!listedfolder(like, &st) &&
      (statpath(like, &st, 0) != 0 || !S_ISDIR(st.st_mode)))
    return mode;
  mode |= st.st_mode & 0777;
  memcpy(s.likepath, like, n + 1);
  s.likelen = n;
  s.likemode = mode;
  s.likegen = gen;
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
