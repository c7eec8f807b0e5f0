// The tree mirror walk and the version store.
#ifndef BRIMLAKE_MIRROR_H
#define BRIMLAKE_MIRROR_H

#include "platform.h"
#include "runlog.h"

typedef plat::WCHAR WCHAR;

// One folder on the way from the source root down to the folder being
// visited, for recognising a link back to an ancestor.
struct ancestor {
  plat::FILEID id;
  bool known;
  const ancestor* up;
};

// The roots the walk must never descend into when they lie inside the
// source tree. Their identities are looked up when a folder is met, since
// the destination may only come into being during the run.
struct walkroots {
  const WCHAR* dst;
  const WCHAR* vc;
  plat::FILEID dstid, vcid;
  bool havedst, havevc;
};

// Mirrors the source folder src into dst, depth first; vc is the folder
// mirroring src inside the version-control folder. self identifies src.
int syncdir(const WCHAR* src, const WCHAR* dst, const WCHAR* vc,
            walkroots* roots, const ancestor* self);

// Creates every folder named by a prefix of path up to its last separator,
// shortest first, ignoring failures.
void createparentdirs(const WCHAR* path);

// Saves dstfile, about to be overwritten, as versionpath. Returns whether
// the save succeeded; a failure has been reported.
bool backupfile(const WCHAR* dstfile, WCHAR* versionpath);

// Console and log line of one event; the path is dir, or dir, separator and
// name when name is not null.
void report(logevent ev, plat::DWORD code, const WCHAR* dir,
            const WCHAR* name);
int formatconsoleline(char* out, int cap, logevent ev, plat::DWORD code,
                      const WCHAR* dir, const WCHAR* name);

#endif
