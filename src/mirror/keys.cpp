#include "keys.h"

using namespace plat;

// What a unit counts as before the rest: the characters beyond ASCII that
// fold or decompose to ASCII alone. Writes up to three units into out and
// returns how many.
static int asascii(WCHAR c, WCHAR* out) {
  const char* s = nullptr;
  switch (c) {
    case 0x212A: s = "k"; break;   // Kelvin sign
    case 0x017F: s = "s"; break;   // long s
    case 0x0131: s = "i"; break;   // dotless i (its capital is I)
    case 0x00DF: s = "ss"; break;  // sharp s
    case 0x1E9E: s = "ss"; break;  // capital sharp s
    case 0xFB00: s = "ff"; break;
    case 0xFB01: s = "fi"; break;
    case 0xFB02: s = "fl"; break;
    case 0xFB03: s = "ffi"; break;
    case 0xFB04: s = "ffl"; break;
    case 0xFB05: s = "st"; break;
    case 0xFB06: s = "st"; break;
    case 0x037E: s = ";"; break;   // Greek question mark
    case 0x1FEF: s = "`"; break;   // Greek varia
    default: break;
  }
  if (s) {
    int n = 0;
    for (; s[n]; n++) out[n] = (WCHAR)s[n];
    return n;
  }
  // Not equal to, not less than, not greater than: the relation and a
  // combining long solidus overlay.
  if (c == 0x2260 || c == 0x226E || c == 0x226F) {
    out[0] = c == 0x2260 ? '=' : c == 0x226E ? '<' : '>';
    out[1] = 0x0338;
    return 2;
  }
  out[0] = c;
  return 1;
}

static const uint32_t FNVBASIS = 2166136261u, FNVPRIME = 16777619u;
// What a run of letters with a unit beyond ASCII counts as.
static const uint32_t BEYOND = 0x80000000u;

// The key as it is being made: the tokens so far, and the run of letters
// under way.
struct keying {
  uint32_t h;
  uint32_t run;  // the run's letters, lowercased, as a hash
  bool inrun;
  bool beyond;  // the run holds a unit beyond ASCII
};

static void token(keying* k, uint32_t t) { k->h = (k->h ^ t) * FNVPRIME; }

static void endrun(keying* k) {
  if (k->inrun) token(k, k->beyond ? BEYOND : k->run);
  k->inrun = false;
}

static void unit(keying* k, WCHAR c) {
  bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  if (!letter && c < 0x80) {
    endrun(k);
    token(k, c);
    return;
  }
  if (!k->inrun) {
    k->inrun = true;
    k->beyond = false;
    k->run = FNVBASIS;
  }
  if (c >= 0x80) {
    k->beyond = true;
    return;
  }
  if (c <= 'Z') c = (WCHAR)(c - 'A' + 'a');
  k->run = (k->run ^ c) * FNVPRIME;
}

uint32_t foldkey(const WCHAR* s) {
  keying k = {FNVBASIS, 0, false, false};
  for (; *s; s++) {
    WCHAR u[3];
    int n = asascii(*s, u);
    for (int i = 0; i < n; i++) unit(&k, u[i]);
  }
  endrun(&k);
  return k.h;
}

// The regions of the visits on the walk's way down, one after the other:
// enough for folders of some millions of names; a visit whose table cannot
// grow takes every later key of its own as met, which costs the walk a
// closer look at each of them and nothing else.
static const int KEYSLOTS = 1 << 22;
static uint32_t slots[KEYSLOTS];
static int top;  // where the next region begins

void keysbegin(keyset* k) {
  k->base = top;
  k->size = 0;
  k->used = 0;
  k->full = false;
}

void keysend(keyset* k) { top = k->base; }

// Puts key (never 0) into the table of size slots at t; true when it was
// there.
static bool put(uint32_t* t, int size, uint32_t key) {
  int i = (int)(key & (uint32_t)(size - 1));
  while (t[i]) {
    if (t[i] == key) return true;
    i = (i + 1) & (size - 1);
  }
  t[i] = key;
  return false;
}

// Doubles the visit's table (or makes its first), which lies at the top:
// the new one is made above it, then moved down into its place.
static bool grow(keyset* k) {
  int size = k->size ? 2 * k->size : 256;
  if (k->base + k->size + size > KEYSLOTS) return false;
  uint32_t* old = slots + k->base;
  uint32_t* t = old + k->size;
  for (int i = 0; i < size; i++) t[i] = 0;
  for (int i = 0; i < k->size; i++)
    if (old[i]) (void)put(t, size, old[i]);
  for (int i = 0; i < size; i++) old[i] = t[i];
  k->size = size;
  top = k->base + size;
  return true;
}

bool keysmet(keyset* k, uint32_t key) {
  if (k->full) return true;
  if (key == 0) key = 1;
  if (2 * (k->used + 1) > k->size && !grow(k)) {
    k->full = true;
    return true;
  }
  if (put(slots + k->base, k->size, key)) return true;
  k->used++;
  return false;
}
