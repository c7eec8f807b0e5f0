// The layer's record of each thread, and the folders it holds open.
#include <errno.h>
#include <fcntl.h>
#include <memory>
#include <string.h>
#include <sys/xattr.h>

#include "beneath.h"
#include "layer.h"
#include "syscalls.h"

namespace plat {

layerstate::~layerstate() {
  for (heldfolder& f : held)
    if (f.len) sys.close(f.fd);
  if (procfds >= 0) sys.close(procfds);
}

static thread_local std::unique_ptr<layerstate> record;

layerstate& layer() {
  if (!record) record.reset(new layerstate);
  return *record;
}

// folders.cpp: the umask is asked afresh next time.
void forgetumask();

void posixreset() {
  record.reset();
  forgetumask();
  forgetguard();
}

// Whether files made in a held folder get the mode they are made with less
// the umask, asked once per folder, when a copy first needs to know.
static bool isplain(heldfolder& f) {
  if (f.plainmodes < 0) {
    char dir[NATIVEBUF];
    memcpy(dir, f.path, f.len);
    dir[f.len] = 0;
    f.plainmodes = plainfolder(dir);
  }
  return f.plainmodes == 1;
}

// The walk asks about many names in the same few folders in a row: the
// source folder being visited, its destination, and for each copy both
// again. A folder is held from the second request in a row for it, so that
// a folder named once (a new version's stamp folder) costs no extra open.
// Resolving the folder first and the name within it afterwards finds what
// the whole path finds, unless another program replaces a held folder
// meanwhile; the walk does not guard against such changes anyway.
int folderof(const char* path, const char** name, bool* plain) {
  // Below the destination root a folder is only ever reached without
  // links (-1 where it cannot be).
  int guarded = guardedfolder(path, name, plain);
  if (guarded != AT_FDCWD) return guarded;
  *name = path;
  if (plain) *plain = false;
  const char* slash = strrchr(path, '/');
  if (!slash) return AT_FDCWD;
  const char* base = slash + 1;
  if (!base[0] || (base[0] == '.' && (!base[1] || (base[1] == '.' && !base[2]))))
    return AT_FDCWD;
  size_t len = slash == path ? 1 : (size_t)(slash - path);
  layerstate& s = layer();
  int oldest = 0;
  for (int i = 0; i < 4; i++) {
    heldfolder& f = s.held[i];
    if (f.len == len && memcmp(f.path, path, len) == 0) {
      f.used = ++s.heldclock;
      *name = base;
      if (plain) *plain = isplain(f);
      return f.fd;
    }
    if (f.used < s.held[oldest].used) oldest = i;
  }
  if (s.lastmisslen != len || memcmp(s.lastmiss, path, len) != 0) {
    memcpy(s.lastmiss, path, len);
    s.lastmisslen = len;
    return AT_FDCWD;
  }
  char dir[NATIVEBUF];
  memcpy(dir, path, len);
  dir[len] = 0;
  int fd = sys.open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return AT_FDCWD;
  heldfolder& f = s.held[oldest];
  if (f.len) sys.close(f.fd);
  f.fd = fd;
  f.len = len;
  f.used = ++s.heldclock;
  memcpy(f.path, path, len);
  f.plainmodes = -1;
  s.lastmisslen = 0;
  *name = base;
  if (plain) *plain = isplain(f);
  return fd;
}

int statpath(const char* p, struct stat* st, int flags) {
  const char* name;
  int dir = folderof(p, &name);
  if (dir == -1) return -1;
  return sys.fstatat(dir, name, st, flags);
}

}  // namespace plat
