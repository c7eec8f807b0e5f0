// The guarded roots, and reaching folders below them without following
// links.
#include "beneath.h"

#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "layer.h"
#include "posix.h"
#include "syscalls.h"

namespace plat {

namespace {

// A guarded root: its native path as the core holds it (no trailing
// '/', so "" is the file system's root), and its descriptor, -1 until
// first needed. The first is the destination (BlGuardRoot), the second the
// one more that BlGuardAnotherRoot adds.
struct guardedroot {
  bool set = false;
  size_t len = 0;
  char path[NATIVEBUF];
  std::atomic<int> fd{-1};
};
const int ROOTS = 2;
guardedroot guards[ROOTS];

// Whether openat2 is known to be missing (an older kernel, or a sandbox
// that refuses calls it does not know): from then on every folder is
// opened one component at a time.
std::atomic<bool> noopenat2{false};

void rootgenerationbump();

// A root's descriptor, opened once, links followed (the root is the
// user's). Threads that race to open it keep the first and close theirs.
int rootfd(guardedroot& guard) {
  int fd = guard.fd.load(std::memory_order_acquire);
  if (fd >= 0) return fd;
  int mine = sys.open(guard.len ? guard.path : "/",
                      O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
  if (mine < 0) return -1;
  int none = -1;
  if (guard.fd.compare_exchange_strong(none, mine, std::memory_order_acq_rel))
    return mine;
  sys.close(mine);
  return none;
}

// Sets one root, which the folders every thread holds must then forget.
void setroot(guardedroot& guard, const WCHAR* root) {
  rootgenerationbump();
  int fd = guard.fd.exchange(-1);
  if (fd >= 0) sys.close(fd);
  guard.set = false;
  char p[NATIVEBUF];
  if (!native(p, root)) return;
  size_t n = strlen(p);
  memcpy(guard.path, p, n + 1);
  guard.len = n;
  guard.set = true;
}

// Whether the folder path[0..len) is guard's root or lies below it; *rel
// as isguarded tells it.
bool within(const guardedroot& guard, const char* path, size_t len,
            size_t* rel) {
  if (!guard.set || len < guard.len ||
      memcmp(path, guard.path, guard.len) != 0)
    return false;
  if (len == guard.len) {
    *rel = len;
    return true;
  }
  if (path[guard.len] != '/') return false;
  *rel = guard.len + 1;
  return true;
}

// The guarded root that the folder path[0..len) lies at or below, the
// longest where two would do; null where none.
guardedroot* rootof(const char* path, size_t len, size_t* rel) {
  guardedroot* best = nullptr;
  for (guardedroot& g : guards) {
    size_t r;
    if (within(g, path, len, &r) && (!best || g.len > best->len)) {
      best = &g;
      *rel = r;
    }
  }
  return best;
}

// Opens rel (n bytes, components separated by '/') below the folder dir
// one component at a time, none of them followed if it is a link.
int openeach(int dir, const char* rel, size_t n) {
  int fd = dir;
  size_t i = 0;
  while (i < n) {
    size_t j = i;
    while (j < n && rel[j] != '/') j++;
    char name[NATIVEBUF];
    memcpy(name, rel + i, j - i);
    name[j - i] = 0;
    int next = sys.openat(fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC,
                          0);
    int e = errno;
    if (next < 0 && e == ENOTDIR) {
      // A link opened without being followed is no folder: tell it apart
      // from a file in the way.
      struct stat st;
      if (sys.fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode))
        e = ELOOP;
    }
    if (fd != dir) sys.close(fd);
    if (next < 0) {
      errno = e;
      return -1;
    }
    fd = next;
    i = j + 1;
  }
  if (fd == dir) fd = sys.openat(dir, ".", O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
  return fd;
}

// Which roots are set: bumped whenever one changes.
std::atomic<unsigned> rootgeneration{1};

void rootgenerationbump() {
  rootgeneration.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace

unsigned guardgeneration() {
  return rootgeneration.load(std::memory_order_acquire);
}

void BlGuardRoot(const WCHAR* root) {
  forgetguard();
  setroot(guards[0], root);
  // Asking the umask sets it for a moment, so it is asked here, before the
  // walk and its workers make any file: a file made meanwhile on another
  // thread would get the mask the asking set.
  currentumask();
}

void BlGuardAnotherRoot(const WCHAR* root) { setroot(guards[1], root); }

void forgetguard() {
  rootgenerationbump();
  for (guardedroot& guard : guards) {
    int fd = guard.fd.exchange(-1);
    if (fd >= 0) sys.close(fd);
    guard.set = false;
    guard.len = 0;
  }
  noopenat2.store(false, std::memory_order_relaxed);
}

bool isguarded(const char* path, size_t len, size_t* rel) {
  return rootof(path, len, rel) != nullptr;
}

bool belowguard(const char* path) {
  const char* slash = strrchr(path, '/');
  size_t rel;
  return slash && slash[1] &&
         isguarded(path, slash == path ? 0 : (size_t)(slash - path), &rel);
}

int openbeneath(const char* path, size_t len) {
  size_t rel;
  guardedroot* guard = rootof(path, len, &rel);
  if (!guard) {
    errno = EINVAL;
    return -1;
  }
  int root = rootfd(*guard);
  if (root < 0) return -1;
  const char* below = path + rel;
  size_t n = len - rel;
  if (n == 0) return sys.openat(root, ".", O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
  if (!noopenat2.load(std::memory_order_relaxed)) {
    char r[NATIVEBUF];
    memcpy(r, below, n);
    r[n] = 0;
    struct open_how how;
    memset(&how, 0, sizeof how);
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
    for (;;) {
      long fd = sys.openat2(root, r, &how, sizeof how);
      if (fd >= 0) return (int)fd;
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno != ENOSYS && errno != EPERM && errno != E2BIG &&
          errno != EINVAL)
        return -1;
      break;
    }
    noopenat2.store(true, std::memory_order_relaxed);
  }
  return openeach(root, below, n);
}

}  // namespace plat
