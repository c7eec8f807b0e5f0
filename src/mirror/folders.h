// Making folders for the walk and the version store: each folder made
// takes its permission bits from the source folder it mirrors.
#ifndef BRIMLAKE_FOLDERS_H
#define BRIMLAKE_FOLDERS_H

#include "names.h"

// Where a folder that the run makes takes its permission bits from: the
// source folder it mirrors. Counting from the deepest folder of a path up,
// the first `same` folders mirror `like` itself (a destination folder, or
// in the version store a folder, a saved file's folder and its stamp
// folder), and each one above them the folder above like, for as long as
// like lies below the source root (`depth` folders deep). Folders further
// up, above the destination root, mirror nothing.
struct origin {
  const WCHAR* like;
  int same;
  int depth;
};

// Makes one folder: the one `level` folders above the deepest of a path
// whose folders mirror what o says (nothing, with o null).
plat::BOOL makefolder(const WCHAR* folder, const origin* o, int level);

// Creates every folder named by a prefix of path up to its last separator,
// shortest first, ignoring failures.
void createparentdirs(const WCHAR* path);

// What makeholder found.
enum holder {
  HOLDER_NEW,     // made now, or its parent was missing and the folders
                  // were then made from the deepest one up (or path has no
                  // folder above it): nothing can be in it yet
  HOLDER_THERE,   // it was there already
  HOLDER_FAILED,  // it could not be made, for another reason
};

// Makes the folder holding path, the one `level` folders above the
// deepest of o's chain; where its parent is missing, makes the folders
// above it first, deepest first. path is changed while it works, and
// restored. *why, if asked for, is ERROR_SUCCESS when the folder is there
// at the end, else why it is not: its own failure's code, or where a
// folder above it could not be made, the code of the deepest such folder.
// *missing, if asked for, is set where the folder holding path's own
// folder was missing at first (it was then made, or attempted).
holder makeholder(WCHAR* path, const origin* o, int level,
                  plat::DWORD* why = nullptr, bool* missing = nullptr);

// Makes sure the folder holding path exists, attempting from the deepest
// folder upwards, each folder mirroring what o says; level counts the
// folders between the one made here and the deepest of o's chain. path is
// changed while it works, and restored.
void makeparent(WCHAR* path, const origin* o = nullptr, int level = 0);

// makeparent for an entry of a folder whose entries share one parent: only
// the first time, *made recording that it was attempted.
void makeparentonce(WCHAR* path, const origin* o, bool* made);

#endif
