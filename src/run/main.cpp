#include "main.h"

#include "mirror.h"
#include "paths.h"
#include "runlog.h"

using namespace plat;

void striptrailingslash(WCHAR* path) {
  for (int i = 0; path[i]; i++) {
    if (path[i] == SEP && path[i + 1] == 0) {
      path[i] = 0;
      return;
    }
  }
}

// Widens one root into buf and strips it; false if it exceeds max. The
// limit is on the root as stripped, so a root of PATHMAX units typed with a
// trailing separator is widened into one unit more than buf holds first.
static bool prepareroot(WCHAR* buf, const ARGCHAR* arg, int max) {
  WCHAR wide[PATHBUF + 1];
  if (WidenArgument(wide, PATHBUF + 1, arg) < 0) return false;
  striptrailingslash(wide);
  int n = wlen(wide);
  if (n > max) return false;
  for (int i = 0; i <= n; i++) buf[i] = wide[i];
  return true;
}

int brimlakemain(int argc, const ARGCHAR* const* argv) {
  if (argc != 3) {
    MessageBoxW(nullptr, WTEXT("brimlake.exe <src> <dst>"), WTEXT("brimlake"),
                MB_OK);
    return 1;
  }
  GetLocalTime(&startst);

  WCHAR srcbuf[PATHBUF];
  WCHAR dstbuf[PATHBUF];
  WCHAR vcbuf[PATHBUF];
  // The version-control folder adds a separator and _BRIMLAKE_ to the
  // destination root, and must fit a path buffer too.
  const int dstmax = PATHMAX - 1 - (int)(sizeof "_BRIMLAKE_" - 1);
  if (!prepareroot(srcbuf, argv[1], PATHMAX)) {
    MessageBoxW(nullptr,
                WTEXT("brimlake: the source folder's path is longer than 779 ")
                WTEXT("characters"), WTEXT("brimlake"), MB_OK);
    return 2;
  }
  if (!prepareroot(dstbuf, argv[2], dstmax)) {
    MessageBoxW(nullptr,
                WTEXT("brimlake: the destination folder's path is longer than ")
                WTEXT("768 characters"), WTEXT("brimlake"), MB_OK);
    return 2;
  }

  logopen(dstbuf);

  int n = 0;
  vcbuf[0] = 0;
  wappend(vcbuf, PATHBUF, &n, dstbuf);
  wappendc(vcbuf, PATHBUF, &n, SEP);
  wappend(vcbuf, PATHBUF, &n, WTEXT("_BRIMLAKE_"));

  walkroots roots = {dstbuf, vcbuf, {0, 0}, {0, 0}, false, false};
  ancestor root = {{0, 0}, false, nullptr};
  root.known = GetFileIdentity(srcbuf, &root.id);
  syncdir(srcbuf, dstbuf, vcbuf, &roots, &root);

  logclose();
  return 0;
}
