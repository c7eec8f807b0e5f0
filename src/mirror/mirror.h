// The tree mirror walk.
#ifndef BRIMLAKE_MIRROR_H
#define BRIMLAKE_MIRROR_H

#include "folders.h"
#include "names.h"
#include "report.h"
#include "store.h"

// One folder on the way from the source root down to the folder being
// visited, for recognising a link back to an ancestor.
struct ancestor {
  plat::FILEID id;
  bool known;
  const ancestor* up;
};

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
  clocks clk;
};

// Mirrors the source folder src into dst, depth first; vc is the folder
// mirroring src inside the version-control folder, or null when its path
// would not fit (every save below then fails). self identifies src; its up
// is null for the source root. A source folder that cannot be listed, for
// any reason but having no entries, is reported as a failed copy of itself.
void syncdir(const WCHAR* src, const WCHAR* dst, const WCHAR* vc,
             walkroots* roots, const ancestor* self);

#endif
