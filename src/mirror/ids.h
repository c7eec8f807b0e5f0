// File identities, as the walk and the version tool compare them.
#ifndef BRIMLAKE_IDS_H
#define BRIMLAKE_IDS_H

#include "platform.h"

// Whether two identities name one file: the same volume and index.
inline bool sameid(const plat::FILEID& a, const plat::FILEID& b) {
  return a.volume == b.volume && a.index == b.index;
}

#endif
