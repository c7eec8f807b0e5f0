// Paths as the API is given them: full, in extended-length form.
#include "win32.h"

namespace plat {

static bool isletter(wchar_t c) {
  return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
}

static bool isslash(wchar_t c) { return c == L'\\' || c == L'/'; }

// Whether the parts of s (separated by backslashes, up to the end) are all
// plain names: none empty, ".", or "..", and no forward slash anywhere. An
// empty s passes (a path that ends at its root); so does one trailing
// backslash.
static bool plainparts(const wchar_t* s, int* parts) {
  int n = 0;
  while (*s) {
    const wchar_t* b = s;
    while (*s && *s != L'\\') {
      if (*s == L'/') return false;
      s++;
    }
    int len = (int)(s - b);
    if (len == 0) return false;
    if (b[0] == L'.' && (len == 1 || (len == 2 && b[1] == L'.'))) return false;
    n++;
    if (*s == L'\\') {
      s++;
      if (!*s) break;  // one trailing backslash
    }
  }
  *parts = n;
  return true;
}

static bool put(wchar_t* out, int cap, int* len, const wchar_t* s) {
  int n = *len;
  while (*s) {
    if (n + 1 >= cap) {
      ::SetLastError(ERROR_FILENAME_EXCED_RANGE);
      return false;
    }
    out[n++] = *s++;
  }
  out[n] = 0;
  *len = n;
  return true;
}

// Prefixes a full path that is plain already; false if it is not one.
static bool prefixfull(wchar_t* out, int cap, const wchar_t* p, bool* ok) {
  int parts = 0;
  int len = 0;
  *ok = true;
  if (isletter(p[0]) && p[1] == L':' && p[2] == L'\\') {
    if (!plainparts(p + 3, &parts)) return false;
    *ok = put(out, cap, &len, L"\\\\?\\") && put(out, cap, &len, p);
    return true;
  }
  if (p[0] == L'\\' && p[1] == L'\\' && p[2] != L'?' && p[2] != L'.') {
    if (!plainparts(p + 2, &parts) || parts < 2) return false;
    *ok = put(out, cap, &len, L"\\\\?\\UNC\\") && put(out, cap, &len, p + 2);
    return true;
  }
  return false;
}

// One path on its own: full, in extended-length form.
static bool convert(wchar_t* out, int cap, const WCHAR* path) {
  const wchar_t* p = path;
  int len = 0;
  out[0] = 0;
  // Already a device or extended-length path: the caller meant it so.
  if (isslash(p[0]) && isslash(p[1]) && (p[2] == L'?' || p[2] == L'.') &&
      isslash(p[3]))
    return put(out, cap, &len, p);
  if (p[0] == L'\\' && p[1] == L'?' && p[2] == L'?' && p[3] == L'\\')
    return put(out, cap, &len, p);
  if (isletter(p[0]) && p[1] == L':' && p[2] == 0) {
    const wchar_t root[4] = {p[0], L':', L'\\', 0};
    return put(out, cap, &len, L"\\\\?\\") && put(out, cap, &len, root);
  }

  bool ok;
  if (prefixfull(out, cap, p, &ok)) return ok;

  // Relative, drive-relative, rooted on the current drive, or not plain:
  // let the system make it full, then prefix that.
  wchar_t full[EXTBUF];
  DWORD n = ::GetFullPathNameW(p, EXTBUF, full, nullptr);
  if (n == 0) return false;
  if (n >= (DWORD)EXTBUF) {
    ::SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  if (isslash(full[0]) && isslash(full[1]) &&
      (full[2] == L'?' || full[2] == L'.'))
    return put(out, cap, &len, full);
  if (isletter(full[0]) && full[1] == L':' && full[2] == L'\\')
    return put(out, cap, &len, L"\\\\?\\") && put(out, cap, &len, full);
  if (full[0] == L'\\' && full[1] == L'\\')
    return put(out, cap, &len, L"\\\\?\\UNC\\") &&
           put(out, cap, &len, full + 2);
  return put(out, cap, &len, full);
}

// The roots of the run: each as the core holds it, and its full form, which
// ends in a backslash. Static, as the roots live for the whole run.
struct knownroot {
  bool used;
  int typedlen;
  wchar_t typed[PATHBUF + 1];
  wchar_t full[EXTBUF];
};
static knownroot roots[2];
static int nextroot;

void forgetroots() {
  for (knownroot& r : roots) r.used = false;
  nextroot = 0;
}

void BlUseRoot(const WCHAR* root) {
  int n = 0;
  while (root[n]) n++;
  if (n > PATHBUF - 1) return;
  // The root's full form is that of the root followed by a backslash, as
  // every path the core composes on it begins: so "X:" is the drive's root
  // and an empty root (typed as a lone backslash) the current drive's.
  wchar_t withsep[PATHBUF + 1];
  for (int i = 0; i < n; i++) withsep[i] = root[i];
  withsep[n] = L'\\';
  withsep[n + 1] = 0;
  knownroot& r = roots[nextroot];
  if (!convert(r.full, EXTBUF - 1, withsep)) return;
  int f = 0;
  while (r.full[f]) f++;
  if (f == 0 || r.full[f - 1] != L'\\') {
    r.full[f] = L'\\';
    r.full[f + 1] = 0;
  }
  for (int i = 0; i <= n; i++) r.typed[i] = root[i];
  r.typedlen = n;
  r.used = true;
  nextroot = (nextroot + 1) % 2;
}

bool apipath(wchar_t* out, int cap, const WCHAR* path) {
  // The longest known root that path begins with, up to a backslash or
  // its end.
  const knownroot* best = nullptr;
  for (const knownroot& r : roots) {
    if (!r.used || (best && best->typedlen >= r.typedlen)) continue;
    int i = 0;
    while (i < r.typedlen && path[i] == r.typed[i]) i++;
    if (i == r.typedlen && (path[i] == 0 || path[i] == L'\\')) best = &r;
  }
  if (!best) return convert(out, cap, path);
  int len = 0;
  out[0] = 0;
  const wchar_t* rest = path + best->typedlen;
  if (*rest) return put(out, cap, &len, best->full) && put(out, cap, &len, rest + 1);
  // The root itself: without its final backslash, unless that leaves a
  // volume ("\\?\X:"), which is not its root folder.
  if (!put(out, cap, &len, best->full)) return false;
  bool inner = false;
  for (int i = 4; i < len - 1; i++)
    if (out[i] == L'\\') inner = true;
  if (inner) out[len - 1] = 0;
  return true;
}

// Compared as NTFS compares names: by the system's own upper-case table.
BOOL BlSameName(const WCHAR* a, const WCHAR* b) {
  return ::CompareStringOrdinal(a, -1, b, -1, TRUE) == CSTR_EQUAL;
}

// What no Windows name may hold, wherever it stands (the separators aside).
static bool forbidden(WCHAR c) {
  return c < 0x20 || c == L'"' || c == L'<' || c == L'>' || c == L'|' ||
         c == L'?' || c == L'*' || c == L':';
}

WCHAR BlForbiddenChar(const WCHAR* p) {
  int i = 0;
  // The extended-length and device prefixes, then a drive's colon.
  if (p[0] == L'\\' && p[1] == L'\\' && (p[2] == L'?' || p[2] == L'.') &&
      p[3] == L'\\')
    i = 4;
  WCHAR d = (WCHAR)(p[i] | 0x20);
  if (d >= L'a' && d <= L'z' && p[i + 1] == L':') i += 2;
  for (; p[i]; i++)
    if (forbidden(p[i])) return p[i];
  return 0;
}

// The arguments are wide already: copied as they are.
int BlWidenArgument(WCHAR* buf, int cap, const ARGCHAR* arg) {
  int n = 0;
  while (arg[n]) {
    if (n + 1 >= cap) {
      buf[0] = 0;
      return -1;
    }
    buf[n] = arg[n];
    n++;
  }
  buf[n] = 0;
  return n;
}

}  // namespace plat
