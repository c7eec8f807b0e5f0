// Names on POSIX are bytes; the core sees them as UTF-16. Every byte string
// must come back from UTF-16 exactly as it was, and neither direction may
// write past the buffer it is given, however small.
#include <string.h>

#include <vector>

#include "input.h"
#include "posix.h"

using plat::WCHAR;

// One name: a byte string without NUL (a name cannot hold one).
static void roundtrip(const char* s, size_t n) {
  // Every byte gives at most one code unit (four bytes give a pair).
  int cap = (int)n + 1;
  std::vector<WCHAR> wide((size_t)cap);
  int w = plat::fromnative(wide.data(), cap, s, n);
  CHECK(w >= 0 && w <= (int)n);
  CHECK(wide[(size_t)w] == 0);
  for (int i = 0; i < w; i++) CHECK(wide[(size_t)i] != 0);

  // Back to bytes: exactly the original.
  std::vector<char> back(n + 1);
  int b = plat::tonative(back.data(), (int)n + 1, wide.data());
  CHECK(b == (int)n);
  CHECK(memcmp(back.data(), s, n) == 0 && back[n] == 0);

  // Smaller buffers refuse the name without writing past their end; each
  // is allocated at its exact size so that a write beyond is caught.
  const int wcaps[] = {1, w / 2, w - 1, w};
  for (int c : wcaps) {
    if (c < 1 || c > w) continue;
    WCHAR* small = new WCHAR[(size_t)c];
    CHECK(plat::fromnative(small, c, s, n) == -1);
    delete[] small;
  }
  const int bcaps[] = {1, (int)n / 2, (int)n - 1, (int)n};
  for (int c : bcaps) {
    if (c < 1 || c > (int)n) continue;
    char* small = new char[(size_t)c];
    CHECK(plat::tonative(small, c, wide.data()) == -1);
    delete[] small;
  }
}

// Any UTF-16 string, as the core might compose it: tonative either refuses
// it or writes a terminated string inside the buffer, and what it writes
// converts back without loss of length.
static void anywide(input in) {
  std::vector<WCHAR> s;
  while (in.n >= 2) {
    WCHAR u = in.u16();
    if (u) s.push_back(u);
  }
  s.push_back(0);
  int cap = (int)s.size() * 3 + 1;
  char* out = new char[(size_t)cap];
  int b = plat::tonative(out, cap, s.data());
  if (b >= 0) {
    CHECK(b < cap && out[b] == 0 && (int)strlen(out) == b);
    std::vector<WCHAR> again((size_t)b + 1);
    int w = plat::fromnative(again.data(), b + 1, out, (size_t)b);
    CHECK(w >= 0);
    // The bytes are a name like any other: they round-trip in turn.
    std::vector<char> twice((size_t)b + 1);
    CHECK(plat::tonative(twice.data(), b + 1, again.data()) == b);
    CHECK(memcmp(twice.data(), out, (size_t)b) == 0);
  }
  delete[] out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Each NUL-separated piece is one name.
  const char* s = (const char*)data;
  size_t start = 0;
  for (size_t i = 0; i <= size; i++) {
    if (i == size || s[i] == 0) {
      if (i - start <= 4096) roundtrip(s + start, i - start);
      start = i + 1;
    }
  }
  if (size <= 8192) anywide(input{data, size});
  return 0;
}
