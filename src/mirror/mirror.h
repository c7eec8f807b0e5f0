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

// What one run's walk shares across its folder visits: where it reports,
// and the roots it must never descend into when they lie inside the source
// tree. Their identities are looked up when a folder is met, since the
// destination may only come into being during the run.
struct walkroots {
  reporter* rep;
  const WCHAR* dst;
  const WCHAR* vc;
  plat::FILEID dstid, vcid;
  bool havedst, havevc;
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

// Saves dstfile, about to be overwritten, as versionpath. Returns whether
// the save succeeded; a failure has been reported to rep. src, when given,
// is the source folder of the file, depth folders below the source root:
// the folders made for the save take their permission bits from it (and
// from the folders above it for the counterparts above).
bool backupfile(reporter* rep, const WCHAR* dstfile, WCHAR* versionpath,
                const WCHAR* src = nullptr, int depth = 0);

#endif
