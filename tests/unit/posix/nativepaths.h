// What the POSIX layer's unit tests on real temporary folders share: the
// layer's wide form of a native path.
#ifndef BRIMLAKE_UNIT_POSIX_NATIVEPATHS_H
#define BRIMLAKE_UNIT_POSIX_NATIVEPATHS_H

#include <string>

#include "posix.h"

typedef std::basic_string<plat::WCHAR> wstr;

// s as the layer's wide path (empty where it does not convert).
inline wstr widen(const std::string& s) {
  plat::WCHAR out[plat::LONGPATHBUF];
  int n = plat::fromnative(out, plat::LONGPATHBUF, s.data(), s.size());
  return n < 0 ? wstr() : wstr(out, (size_t)n);
}

#endif
