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
// mirroring src inside the version-control folder. self identifies src.
int syncdir(const WCHAR* src, const WCHAR* dst, const WCHAR* vc,
            walkroots* roots, const ancestor* self);

// Creates every folder named by a prefix of path up to its last separator,
// shortest first, ignoring failures.
void createparentdirs(const WCHAR* path);

// Makes sure the folder holding path exists, attempting from the deepest
// folder upwards. path is changed while it works, and restored.
void makeparent(WCHAR* path);


#endif
