// The layer's record of each thread, and the folders it holds open.
#include <errno.h>
#include <fcntl.h>
#include <memory>
#include <string.h>

#include "beneath.h"
#include "folders.h"
#include "layer.h"
#include "syscalls.h"

namespace plat {

layerstate::~layerstate() {
  for (listing* l = listed; l; l = l->up) l->owner = nullptr;
  for (heldfolder& f : held)
    if (f.fd >= 0) sys.close(f.fd);
  if (procfds >= 0) sys.close(procfds);
}

static thread_local std::unique_ptr<layerstate> record;

layerstate& layer() {
  if (!record) record.reset(new layerstate);
  return *record;
}

void posixreset() {
  record.reset();
  forgetumask();
  forgetguard();
}

// The held folders, one set of rules for all of them. The walk asks about
// many names in the same few folders in a row: the source folder being
// visited, its destination, the destination root, and for a saved file its
// counterpart folder, its own folder and its stamp folder. A folder is
// found by its path; the least recently used gives way to a new one; all
// are closed when the thread ends. How a folder is opened depends on where
// it lies:
// - at or below a guarded root, from the root's descriptor without
//   following links (openbeneath), held at once since it must be opened
//   anyway; -1 where that fails;
// - elsewhere, by its path as typed, held from its second request in a row
//   (a folder named once, a new version's stamp folder, costs no extra
//   open); the whole path is looked up until then, and where it fails.
// A folder outside the guarded roots that the thread is listing is used
// through the listing's descriptor instead, neither held nor opened again.
// Held folders record the guarded roots they were found under; once those
// change, they are closed unused. Resolving the folder first and the name
// within it afterwards finds what the whole path finds, unless another
// program replaces a held folder meanwhile: below a guarded root no link
// is followed all the same, and elsewhere the walk does not guard against
// such changes anyway.

// The slot of the folder path[0..len), or null; *free is then the slot to
// give to a new one. Slots held under other roots are emptied on the way.
static heldfolder* findheld(layerstate& s, const char* path, size_t len,
                            unsigned roots, heldfolder** free) {
  heldfolder* oldest = &s.held[0];
  for (heldfolder& f : s.held) {
    if (f.fd >= 0 && f.roots != roots) {
      sys.close(f.fd);
      f.fd = -1;
      f.used = 0;
    }
    if (f.fd >= 0 && f.len == len && memcmp(f.path, path, len) == 0) {
      f.used = ++s.heldclock;
      return &f;
    }
    if (f.used < oldest->used) oldest = &f;
  }
  *free = oldest;
  return nullptr;
}

// The descriptor of the folder path[0..len) where this thread is listing
// it under the current roots, else -1.
static int listedfolder(const layerstate& s, const char* path, size_t len,
                        unsigned roots) {
  for (const listing* l = s.listed; l; l = l->up)
    if (l->roots == roots && l->len == len && memcmp(l->path, path, len) == 0)
      return l->fd;
  return -1;
}

// Holds fd, the folder path[0..len), in the slot f.
static heldfolder& hold(layerstate& s, heldfolder& f, int fd, const char* path,
                        size_t len, unsigned roots) {
  if (f.fd >= 0) sys.close(f.fd);
  f.fd = fd;
  f.len = len;
  f.used = ++s.heldclock;
  f.roots = roots;
  memcpy(f.path, path, len);
  f.path[len] = 0;
  newlyheld(f);
  return f;
}

// Opens the folder path[0..len) that lies outside the guarded roots, on its
// second request in a row; -1 before, or where it cannot be opened.
static int openplain(layerstate& s, const char* path, size_t len) {
  if (s.lastmisslen != len || memcmp(s.lastmiss, path, len) != 0) {
    memcpy(s.lastmiss, path, len);
    s.lastmisslen = len;
    return -1;
  }
  char dir[NATIVEBUF];
  memcpy(dir, path, len);
  dir[len] = 0;
  int fd = sys.open(len ? dir : "/", O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd >= 0) s.lastmisslen = 0;
  return fd;
}

// The one lookup behind folderof and guardedfolder; anywhere: whether a
// folder outside the guarded roots may be held too.
static int lookup(const char* path, const char** name, bool* plain,
                  bool anywhere) {
  *name = path;
  if (plain) *plain = false;
  const char* slash = strrchr(path, '/');
  if (!slash || !slash[1]) return AT_FDCWD;
  const char* base = slash + 1;
  size_t len = (size_t)(slash - path), rel;
  bool guarded = isguarded(path, len, &rel);
  if (!guarded && (!anywhere || (base[0] == '.' &&
                                 (!base[1] || (base[1] == '.' && !base[2])))))
    return AT_FDCWD;
  layerstate& s = layer();
  unsigned roots = guardgeneration();
  int listed = guarded ? -1 : listedfolder(s, path, len, roots);
  if (listed >= 0) {
    *name = base;
    if (plain) *plain = false;  // not asked: source folders get no files
    return listed;
  }
  heldfolder* free = nullptr;
  heldfolder* f = findheld(s, path, len, roots, &free);
  if (!f) {
    int fd = guarded ? openbeneath(path, len) : openplain(s, path, len);
    if (fd < 0) return guarded ? -1 : AT_FDCWD;
    f = &hold(s, *free, fd, path, len, roots);
  }
  *name = base;
  if (plain) *plain = plainheld(*f);
  return f->fd;
}

int folderof(const char* path, const char** name, bool* plain) {
  return lookup(path, name, plain, true);
}

int guardedfolder(const char* path, const char** name, bool* plain) {
  return lookup(path, name, plain, false);
}

int statpath(const char* p, struct stat* st, int flags) {
  const char* name;
  int dir = folderof(p, &name);
  if (dir == -1) return -1;
  return sys.fstatat(dir, name, st, flags);
}

}  // namespace plat
