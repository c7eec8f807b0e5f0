// The tree mirror walk and the version store.
#ifndef BRIMLAKE_MIRROR_H
#define BRIMLAKE_MIRROR_H

#include "names.h"
#include "report.h"

// One folder on the way from the source root down to the folder being
// visited, for recognising a link back to an ancestor.
struct ancestor {
  plat::FILEID id;
  bool known;
  const ancestor* up;
};

// The clock of one destination file system, learnt once per run: the step
// in 100 ns ticks in which it stores last-write times.
struct fsclock {
  uint64_t volume;
  plat::DWORD ticks;
};
const int FSCLOCKS = 8;

// What one run's walk shares across its folder visits: where it reports,
// and the roots it must never descend into when they lie inside the source
// tree. Their identities are looked up when a folder is met, since the
// destination may only come into being during the run. Then the clocks of
// the destination file systems met so far.
struct walkroots {
  reporter* rep;
  const WCHAR* dst;
  const WCHAR* vc;
  plat::FILEID dstid, vcid;
  bool havedst, havevc;
  fsclock clocks[FSCLOCKS];
  int nclocks;
};

// Mirrors the source folder src into dst, depth first; vc is the folder
// mirroring src inside the version-control folder, or null when its path
// would not fit (every save below then fails). self identifies src; its up
// is null for the source root. A source folder that cannot be listed, for
// any reason but having no entries, is reported as a failed copy of itself.
int syncdir(const WCHAR* src, const WCHAR* dst, const WCHAR* vc,
            walkroots* roots, const ancestor* self);

// Creates every folder named by a prefix of path up to its last separator,
// shortest first, ignoring failures.
void createparentdirs(const WCHAR* path);

// Where a folder that the run makes takes its permission bits from: the
// source folder it mirrors. Counting from the deepest folder of a path up,
// the first `same` folders mirror `like` itself (a destination folder, or
// in the version store a folder, a saved file's folder and its stamp
// folder), and each one above them the folder above like, for as long as
// like lies below the source root (`depth` folders deep). Folders further
// up, above the destination root, mirror nothing.
struct origin {
  const WCHAR* like;
  int same;
  int depth;
};

// Makes one folder: the one `level` folders above the deepest of a path
// whose folders mirror what o says (nothing, with o null).
plat::BOOL makefolder(const WCHAR* folder, const origin* o, int level);

// Makes sure the folder holding path exists, attempting from the deepest
// folder upwards, each folder mirroring what o says; level counts the
// folders between the one made here and the deepest of o's chain. path is
// changed while it works, and restored.
void makeparent(WCHAR* path, const origin* o = nullptr, int level = 0);

#endif
