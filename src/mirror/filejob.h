// One file's work as the walk hands it to a worker: everything it needs,
// copied out of the walk's buffers, since the walk moves on at once.
#ifndef BRIMLAKE_FILEJOB_H
#define BRIMLAKE_FILEJOB_H

#include "names.h"

struct walkroots;

struct filejob {
  WCHAR src[plat::PATHBUF];  // the source file
  WCHAR dst[plat::PATHBUF];  // its counterpart in the destination
  // The version-control folder of dst's folder; vc is false where its path
  // would not fit (every save there fails).
  WCHAR vcdir[plat::PATHBUF];
  bool vc;
  plat::WIN32_FIND_DATAW fd;  // the source listing's entry of the file
  bool versioning;            // saving is on in the file's folder
  int depth;                  // folders between the source root and src's
  walkroots* roots;
};

#endif
