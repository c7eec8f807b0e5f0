// The destination as brimlake-versions holds it: reached through the
// layer's guarded root, and locked as a run of brimlake locks it.
#include "versions.h"

using namespace plat;

void guarddst(store* s) {
  BlUseRoot(s->dst.c_str());
  BlGuardRoot(s->dst.c_str());
}

void guardtarget(const wstr& target, bool asfile) {
  size_t k = target.rfind(SEP);
  wstr root = !asfile ? target
              : k == wstr::npos ? wstr()
                                : target.substr(0, k == 0 ? 1 : k);
  if (root.empty() || (root.size() == 1 && root[0] == SEP)) return;
  BlUseRoot(root.c_str());
  BlGuardAnotherRoot(root.c_str());
}

// The run log's lock, where the log is there: a run that could lock only
// its log (a destination that can be written but not read) holds that.
// Nothing is made: a missing log is no run's lock.
static bool locklog(store* s, HANDLE* log) {
  wstr path = joined(s->vc, LOGNAME);
  if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return true;
  *log = BlOpenAppend(path.c_str());
  if (*log == INVALID_HANDLE_VALUE) return true;  // a link, say: no lock there
  if (BlLockOpenFile(*log) || GetLastError() != ERROR_LOCK_VIOLATION)
    return true;
  CloseHandle(*log);
  *log = INVALID_HANDLE_VALUE;
  return false;
}

int lockdst(store* s, dstlock* held) {
  held->folder = BlLockFolder(s->dst.c_str());
  bool free = held->folder != INVALID_HANDLE_VALUE ||
              GetLastError() != ERROR_LOCK_VIOLATION;
  if (free && locklog(s, &held->log)) return EXIT_OK;
  unlockdst(held);
  say(12, std::to_string(ERROR_LOCK_VIOLATION) + ": failed to prune " +
              shown(s->dst));
  endcolour();
  return EXIT_HELD;
}

void unlockdst(dstlock* held) {
  if (held->log != INVALID_HANDLE_VALUE) CloseHandle(held->log);
  if (held->folder != INVALID_HANDLE_VALUE) CloseHandle(held->folder);
  held->log = held->folder = INVALID_HANDLE_VALUE;
}
