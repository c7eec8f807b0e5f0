// The destination root of the run, below which no reparse point (symbolic
// link, junction, mount point) is followed on the way to a name: the path
// conversion for the operations that create, change, open or remove.
#ifndef BRIMLAKE_GUARD_H
#define BRIMLAKE_GUARD_H

#include "win32.h"

namespace plat {

// As apipath, and where the path lies below the guarded root, every folder
// between the root and the path's last name is checked not to be a reparse
// point: false with ERROR_CANT_RESOLVE_FILENAME where one is. The last name
// itself is the caller's to treat (an attribute query reports its own
// attributes; opens pass FILE_FLAG_OPEN_REPARSE_POINT). Folders found clean
// are remembered per thread, so the folder of a run of names is checked
// once.
bool guardedpath(wchar_t* out, int cap, const WCHAR* path);

// Whether the converted path out (from guardedpath or apipath) lies below
// the guarded root.
bool belowguard(const wchar_t* out);

}  // namespace plat

#endif
