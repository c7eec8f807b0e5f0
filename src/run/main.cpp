#include "main.h"

#include "mirror.h"
#include "paths.h"
#include "report.h"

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
  if (BlWidenArgument(wide, PATHBUF + 1, arg) < 0) return false;
  striptrailingslash(wide);
  int n = wlen(wide);
  if (n > max) return false;
  for (int i = 0; i <= n; i++) buf[i] = wide[i];
  return true;
}

// The message for a root over its limit: "brimlake: the <which> folder's
// path is longer than <max> characters".
static void refuseroot(const char* which, int max) {
  WCHAR text[128];
  char digits[12];
  int d = 0;
  do {
    digits[d++] = (char)('0' + max % 10);
    max /= 10;
  } while (max);
  const char* parts[] = {"brimlake: the ", which,
                         " folder's path is longer than ", nullptr,
                         " characters"};
  int n = 0;
  for (const char* p : parts) {
    if (!p) {
      while (d > 0) text[n++] = (WCHAR)digits[--d];
      continue;
    }
    while (*p) text[n++] = (WCHAR)*p++;
  }
  text[n] = 0;
  MessageBoxW(nullptr, text, WTEXT("brimlake"), MB_OK);
}

int brimlakemain(int argc, const ARGCHAR* const* argv) {
  if (argc != 3) {
    MessageBoxW(nullptr, WTEXT("brimlake.exe <src> <dst>"), WTEXT("brimlake"),
                MB_OK);
    return 1;
  }
  reporter rep;
  reportstart(&rep);

  WCHAR srcbuf[PATHBUF];
  WCHAR dstbuf[PATHBUF];
  WCHAR vcbuf[PATHBUF];
  if (!prepareroot(srcbuf, argv[1], SRCROOTMAX)) {
    refuseroot("source", SRCROOTMAX);
    return 2;
  }
  if (!prepareroot(dstbuf, argv[2], DSTROOTMAX)) {
    refuseroot("destination", DSTROOTMAX);
    return 2;
  }

  // One run per destination: a second one changes nothing. A destination
  // that does not exist yet holds no old copy, and is not locked.
  HANDLE lock = BlLockFolder(dstbuf);
  if (lock == INVALID_HANDLE_VALUE && GetLastError() == ERROR_LOCK_VIOLATION) {
    report(&rep, LOG_COPYFAILED, ERROR_LOCK_VIOLATION, dstbuf, nullptr);
    return 4;
  }

  logopen(&rep, dstbuf);

  int n = 0;
  vcbuf[0] = 0;
  wappend(vcbuf, PATHBUF, &n, dstbuf);
  wappendc(vcbuf, PATHBUF, &n, SEP);
  wappend(vcbuf, PATHBUF, &n, VCNAME);

  walkroots roots = {&rep, dstbuf, vcbuf, {0, 0}, {0, 0}, false, false, {}, 0};
  ancestor root = {{0, 0}, false, nullptr};
  root.known = BlGetFileIdentity(srcbuf, &root.id);
  syncdir(srcbuf, dstbuf, vcbuf, &roots, &root);

  logclose(&rep);
  if (lock != INVALID_HANDLE_VALUE) CloseHandle(lock);
  return 0;
}
