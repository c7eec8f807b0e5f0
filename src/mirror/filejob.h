// The work of a few files of one folder as the walk hands it to a worker:
// everything it needs, copied out of the walk's folder visit, since the
// walk moves on at once.
#ifndef BRIMLAKE_FILEJOB_H
#define BRIMLAKE_FILEJOB_H

#include <atomic>

#include "names.h"

struct clocks;

// A job is up to this many files of one folder that come one after the
// other in its listing: handing them out one by one would cost more than
// a lookup on a local disk.
const int FILESPERJOB = 16;

struct filejob {
  // The destination folder is listed first, so that a network file system
  // has the attributes of its files at hand.
  bool prefetch;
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
  // not learnt yet).
  bool versioning;
  bool isroot;
  int depth;
  bool parentmade;
  plat::DWORD dstticks;
  // The files, in the walk's order: their source listing's entries.
  int nfiles;
  plat::WIN32_FIND_DATAW fd[FILESPERJOB];
  clocks* ck;  // the run's clocks, shared
  // Counts the saves begun in the run (walkroots).
  std::atomic<unsigned>* saves;
};

#endif
