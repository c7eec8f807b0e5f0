// The copy made by handle wherever its source or its destination lies
// below the guarded root.
#ifndef BRIMLAKE_COPY_H
#define BRIMLAKE_COPY_H

#include "guard.h"

namespace plat {

// Copies into dst (as CopyFileW, flushed before it is named where flush):
// written under a temporary name in dst's folder, opened relative to that
// folder's handle (held and confirmed below the guarded root), given the
// source's last-write and access times and attributes by handle, then
// renamed into place by handle. The source is source where that is open
// already, else the file s names below the guarded root, opened relative
// to the folder from holds and confirmed. Alternate data streams are not
// copied.
BOOL copybyhandle(const wchar_t* s, const guarded& from, ::HANDLE source,
                  const WCHAR* dst, BOOL failifexists, bool flush);

}  // namespace plat

#endif
