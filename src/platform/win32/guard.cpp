// The guarded destination root on Windows: folders below it are checked
// for reparse points before a name in them is used.
#include "guard.h"

namespace plat {

namespace {

// The root's full form with a final backslash, as apipath gives every path
// below it. Set once before the walk, read-only afterwards.
wchar_t guardroot[EXTBUF];
int guardlen;  // 0: no guarded root

// Folders below the root found free of reparse points, per thread: the
// folders of the current visit (the destination folder, the store's) come
// again and again.
const int CLEANS = 4;
const int CLEANMAX = 2 * LONGPATHBUF;
struct cleanfolder {
  int len;  // 0: empty slot
  unsigned used;
  wchar_t path[CLEANMAX];
};
struct cleanset {
  cleanfolder f[CLEANS];
  unsigned clock;
  unsigned generation;
};
thread_local cleanset cleans;
// Bumped when the root changes, so that each thread forgets its folders.
unsigned generation = 1;

bool same(const wchar_t* a, const wchar_t* b, int n) {
  for (int i = 0; i < n; i++)
    if (a[i] != b[i]) return false;
  return true;
}

}  // namespace

void BlGuardRoot(const WCHAR* root) {
  guardlen = 0;
  generation++;
  if (!apipath(guardroot, EXTBUF - 1, root)) return;
  int n = 0;
  while (guardroot[n]) n++;
  if (n == 0) return;
  if (guardroot[n - 1] != L'\\') {
    guardroot[n++] = L'\\';
    guardroot[n] = 0;
  }
  guardlen = n;
}

// Not guarded yet on Windows: what is made below it is checked by the
// caller, part by part.
void BlGuardAnotherRoot(const WCHAR*) {}

bool belowguard(const wchar_t* out) {
  if (!guardlen) return false;
  for (int i = 0; i < guardlen; i++)
    if (out[i] != guardroot[i]) return false;
  return out[guardlen] != 0;
}

bool guardedpath(wchar_t* out, int cap, const WCHAR* path) {
  if (!apipath(out, cap, path)) return false;
  if (!belowguard(out)) return true;
  cleanset& c = cleans;
  if (c.generation != generation) {
    for (cleanfolder& f : c.f) f.len = 0;
    c.generation = generation;
  }
  // The folder holding the last name, and the part of it already known
  // to be clean.
  int last = -1;
  for (int i = guardlen; out[i]; i++)
    if (out[i] == L'\\') last = i;
  if (last < 0) return true;  // a name directly in the root
  int from = guardlen;
  int oldest = 0;
  for (int k = 0; k < CLEANS; k++) {
    cleanfolder& f = c.f[k];
    if (f.len && f.len <= last && (f.len == last || out[f.len] == L'\\') &&
        f.len > from - 1 && same(f.path, out, f.len)) {
      from = f.len + 1;
      f.used = ++c.clock;
    }
    if (c.f[k].used < c.f[oldest].used) oldest = k;
  }
  if (from > last) return true;
  for (int i = from; i <= last; i++) {
    if (out[i] != L'\\') continue;
    out[i] = 0;
    DWORD a = ::GetFileAttributesW(out);
    out[i] = L'\\';
    if (a == INVALID_FILE_ATTRIBUTES) return true;  // missing: the call fails
    if (a & FILE_ATTRIBUTE_REPARSE_POINT) {
      ::SetLastError(ERROR_CANT_RESOLVE_FILENAME);
      return false;
    }
  }
  if (last < CLEANMAX) {
    cleanfolder& f = c.f[oldest];
    for (int i = 0; i < last; i++) f.path[i] = out[i];
    f.len = last;
    f.used = ++c.clock;
  }
  return true;
}

}  // namespace plat
