// The version store: saving the destination copy that is about to be
// overwritten, and the clocks of the destination file systems that decide
// whether a copy is needed at all.
#ifndef BRIMLAKE_STORE_H
#define BRIMLAKE_STORE_H

#include <mutex>

#include "folders.h"
#include "lines.h"

// The clock of one destination file system, learnt once per run: the step
// in 100 ns ticks in which it stores last-write times, and, once a time
// outside the years every file system keeps is compared, the earliest and
// latest times it keeps (range: 0 not asked yet, 1 known, -1 not to be
// learnt).
struct fsclock {
  uint64_t volume;
  plat::DWORD ticks;
  int range;
  int64_t earliest, latest;
};
const int FSCLOCKS = 8;

// The clocks of the destination file systems met so far in a run; starts
// zeroed (none known). Shared by the workers: lock guards it.
struct clocks {
  fsclock known[FSCLOCKS];
  int n;
  std::mutex lock;
};

// Whether a destination last-write time dst is the source's time src as a
// file system storing times in steps of ticks keeps it: src rounded down
// or up to a step (exactly src where ticks is 1). Times apart by less than
// a step cannot be told apart there, by any program.
bool sametime(uint64_t src, uint64_t dst, uint64_t ticks);

// The step in which the file system holding folder stores last-write
// times, learnt once per run per file system (1 when it cannot be learnt).
plat::DWORD clockof(clocks* ck, const WCHAR* folder);

// The earliest and latest last-write times the file system holding folder
// keeps, learnt once per run per file system; false when they cannot be.
bool rangeof(clocks* ck, const WCHAR* folder, int64_t* earliest,
             int64_t* latest);

// Whether a file in folder that was given the last-write time set holds
// it as stored: the same time, or one that folder's file system cannot
// tell from it. A time before the earliest the file system keeps is stored
// as that earliest one, and a time after the latest as the latest: either
// counts as held. *ticks keeps that file system's step, 0 until a comparison
// first needs it.
bool sametimein(clocks* ck, const WCHAR* folder, plat::DWORD* ticks,
                const plat::FILETIME& set, const plat::FILETIME& stored);

// Whether two attribute records have the same size.
bool samesize(const plat::WIN32_FIND_DATAW* a, const plat::WIN32_FIND_DATAW* b);

enum saveresult {
  SAVE_NONE,     // nothing to save
  SAVE_DONE,     // saved by a copy, or this old copy was saved already
  SAVE_LINKED,   // saved as a second name of the destination file itself
  SAVE_FAILED,   // not saved and reported: the destination must stay
  SAVE_CHANGED,  // the destination changed after dstfd was taken: nothing
                 // kept, look at the file again
};

// Saves dstbuf, whose attributes dstfd are what the change test compared,
// under the version path of its own local last-write time, into vcbuf.
// The path of a stamp that a different saved version holds is not used:
// the save goes into that stamp's first free folder instead. vc is null
// where the version-control folder's path would not fit: the save then
// fails. src is the file's source folder, depth folders below the source
// root: the folders made for the save take their permission bits from it
// (and from the folders above it for the counterparts above). Failures go
// to out; ck holds the clocks that compare the saved copy's time. *fresh,
// where given, carries from one save of a source folder's files to the
// next whether their own folders in the store were missing.
saveresult saveversion(lines* out, clocks* ck, const WCHAR* vc,
                       const WCHAR* name, const plat::WIN32_FIND_DATAW* dstfd,
                       const WCHAR* dstbuf, WCHAR* vcbuf, const WCHAR* src,
                       int depth, bool* fresh = nullptr);

// Takes a saved version out of the store again: the version path, the
// destination file it was saved from, and whether the two are one file.
void unsave(const WCHAR* versionpath, const WCHAR* dstfile, bool linked);

#endif
