// The tree mirror walk.
#ifndef BRIMLAKE_MIRROR_H
#define BRIMLAKE_MIRROR_H

#include <atomic>

#include "folders.h"
#include "names.h"
#include "report.h"
#include "store.h"

struct workers;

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
  const WCHAR* src;
  const WCHAR* dst;
  const WCHAR* vc;
  plat::FILEID dstid, vcid;
  bool havedst, havevc;
  clocks clk;
  // The workers the walk hands its files to; null on one thread.
  workers* pool;
  // How many saves have begun so far (on any worker), and that count when
  // the version-control folder was last looked for, if it was.
  std::atomic<unsigned> saves;
  unsigned vcsaves;
  bool lookedforvc;
};

// Mirrors the source folder src into dst, depth first; vc is the folder
// mirroring src inside the version-control folder, or null when its path
// would not fit (every save below then fails). self identifies src; its up
// is null for the source root. A source folder that cannot be listed, for
// any reason but having no entries, is reported as a failed copy of itself.
// What the walk knows of a destination folder before its visit.
enum dstknown {
  DST_UNKNOWN,  // nothing: it may have to be made
  DST_MADE,     // made just now by the walk, so empty
  DST_THERE,    // there already
};

// dst says what is known of dst: where it is there or made, nothing above
// its entries needs making. Where roots->pool is set, the visit's files are
// handed to its workers, in the walk's order, after a listing of a dst
// that was there already.
void syncdir(const WCHAR* src, const WCHAR* dst, const WCHAR* vc,
             walkroots* roots, const ancestor* self, dstknown known);

// One handed-out file's work, on a worker (workers.h).
struct filejob;
void filework(filejob* job, reporter* rep);

#endif
