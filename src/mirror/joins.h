// Two source names that the destination takes for one entry. A source on a
// file system that tells letter case apart may hold "Report.txt" and
// "report.txt" side by side; a destination blind to case (exFAT, NTFS, a
// Windows share, the Windows build over any folder) has one entry for both.
// The first of them in the walk's order is mirrored into it; each later one
// is refused. Which names are one is asked of the destination, never
// guessed from its file system.
#ifndef BRIMLAKE_JOINS_H
#define BRIMLAKE_JOINS_H

#include <stdint.h>

#include "names.h"

// Whether the entry fd of a source folder (the source root where atroot)
// is one the walk mirrors, and so takes a destination entry for itself:
// not ".", "..", a folder named like the version-control folder, nor such a
// file in the root (which is refused).
bool claimsentry(const plat::WIN32_FIND_DATAW& fd, bool atroot);

// Whether the destination folder dst takes the source entry name of the
// source folder src for the same entry as a name before it in src's
// listing (one of key, name's foldkey) that it mirrors. The earlier names'
// work must be done: the answer is what the destination holds now.
bool joinedearlier(const WCHAR* src, const WCHAR* dst, const WCHAR* name,
                   uint32_t key, bool atroot);

#endif
