// The tree mirror walk.
#ifndef BRIMLAKE_MIRROR_H
#define BRIMLAKE_MIRROR_H

#include <atomic>

#include "filejob.h"
#include "folders.h"
#include "names.h"
#include "scheduler.h"
#include "store.h"

// One folder on the way from the source root down to the folder being
// visited, for recognising a link back to an ancestor.
struct ancestor {
  plat::FILEID id;
  bool known;
  const ancestor* up;
};

// What one run's walk shares across its folder visits: the scheduler that
// does its work and takes its lines, and the roots it must never descend
// into when they lie inside the source tree. Their identities are looked
// up when a folder is met, since the destination may only come into being
// during the run. Then the clocks of the destination file systems met so
// far.
struct walkroots {
  scheduler* sched;
  const WCHAR* src;
  const WCHAR* dst;
  const WCHAR* vc;
  plat::FILEID dstid, vcid;
  bool havedst, havevc;
  clocks clk;
  // How many saves have begun so far (on any worker), and that count when
  // the version-control folder was last looked for, if it was.
  std::atomic<unsigned> saves;
  unsigned vcsaves;
  bool lookedforvc;
  // The job gathering the next files of the folder being visited, not yet
  // handed on (nfiles 0 when there is none): one at a time, since it is
  // handed on before the walk goes into a folder or says anything.
  filejob batch;
};

// A run's roots for walking src into dst, its version-control folder vc,
// with sched.
void walkbegin(walkroots* roots, scheduler* sched, const WCHAR* src,
               const WCHAR* dst, const WCHAR* vc);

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
// its entries needs making. The visit's files go to the scheduler in jobs,
// in the walk's order, after a listing of a dst that was there already
// where lookups are round trips; the listings of the folders it visits
// next are asked for ahead.
void syncdir(const WCHAR* src, const WCHAR* dst, const WCHAR* vc,
             walkroots* roots, const ancestor* self, dstknown known);

// The walk's work, for the scheduler: a job of files, and a source
// folder's listing.
void filework(filejob* job, lines* out);
void listwork(listing* l);

#endif
