// The work of a few files of one folder as the walk hands it on: a value
// that holds everything the work needs, copied out of the walk's folder
// visit, since the walk may move on at once; and what the work learnt,
// for a walk that waits for it.
#ifndef BRIMLAKE_FILEJOB_H
#define BRIMLAKE_FILEJOB_H

#include <atomic>
#include <stdint.h>

#include "names.h"

struct clocks;

// A job is up to this many files of one folder that come one after the
// other in its listing, as many as JOBBYTES hold packed (entries.h):
// handing them out one by one would cost more than a lookup on a local
// disk; a folder of short names is one job or two.
const int FILESPERJOB = 64;
const int JOBBYTES = 6144;

// Names a job handed out, for a later job to wait for (filejob.after).
typedef uint64_t jobticket;
const jobticket NOTICKET = ~(jobticket)0;

struct filejob {
  // The destination folder is listed first, so that a network file system
  // has the attributes of its files at hand.
  bool prefetch;
  // Its work starts once the work of job after is done (the one that
  // lists the folder), unless after is NOTICKET.
  jobticket after;
  // The visit's folder below the roots ("" for the roots themselves): its
  // source, destination and version-control folders are each root
  // followed by it. vc is false where the version-control folder's path
  // would not fit (every save there fails).
  WCHAR rel[plat::PATHBUF];
  const WCHAR* srcroot;
  const WCHAR* dstroot;
  const WCHAR* vcroot;
  bool vc;
  // The rest of the visit: saving on, the source root, how deep, whether
  // the destination folder was attempted, its file system's clock (0 when
  // not learnt yet), whether the last save found its file's folder in the
  // store missing. The work updates the last three with what it learnt.
  bool versioning;
  bool isroot;
  int depth;
  bool parentmade;
  plat::DWORD dstticks;
  bool freshsaves;
  // The files, in the walk's order: their source listing's entries,
  // packed into used bytes of files.
  int nfiles;
  int used;
  alignas(8) unsigned char files[JOBBYTES];
  clocks* ck;  // the run's clocks, shared
  // Counts the saves begun in the run (walkroots).
  std::atomic<unsigned>* saves;
};

// Adds fd to the job's files; false, with nothing added, when it is full.
bool jobput(filejob* j, const plat::WIN32_FIND_DATAW& fd);

// The job's file at byte *pos into *fd, and *pos moved past it; false
// after the last one.
bool jobget(const filejob* j, int* pos, plat::WIN32_FIND_DATAW* fd);

#endif
