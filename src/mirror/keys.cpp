#include "keys.h"

#include "foldtable.h"

using namespace plat;

static const uint32_t FNVBASIS = 2166136261u, FNVPRIME = 16777619u;

static void token(uint32_t* h, uint32_t cp) { *h = (*h ^ cp) * FNVPRIME; }

// The run of the table that holds cp, or null: the last run that begins at
// or before it, if it reaches cp. Runs never overlap.
static const foldrun* runof(uint32_t cp) {
  int lo = 0, hi = (int)(sizeof foldruns / sizeof foldruns[0]) - 1;
  const foldrun* found = nullptr;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    if (foldruns[mid].first <= cp) {
      found = &foldruns[mid];
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  if (!found) return nullptr;
  uint32_t off = cp - found->first;
  if (off % found->stride || off / found->stride >= found->count)
    return nullptr;
  return found;
}

// Adds what the code point cp counts as to the key h.
static void fold(uint32_t* h, uint32_t cp) {
  if (cp < 0x80) {
    token(h, cp >= 'A' && cp <= 'Z' ? cp - 'A' + 'a' : cp);
    return;
  }
  // A Hangul syllable counts as its jamo, as it decomposes.
  if (cp >= 0xAC00 && cp <= 0xD7A3) {
    uint32_t s = cp - 0xAC00;
    token(h, 0x1100 + s / 588);
    token(h, 0x1161 + s % 588 / 28);
    if (s % 28) token(h, 0x11A7 + s % 28);
    return;
  }
  const foldrun* r = runof(cp);
  if (!r) {
    token(h, cp);
  } else if (r->kind == 1) {
    token(h, (uint32_t)((int32_t)cp + r->value));
  } else if (r->kind == 2) {
    token(h, (uint32_t)r->value);
  } else if (r->kind == 3) {
    for (uint32_t out : foldmulti[r->value])
      if (out) token(h, out);
  }  // a combining mark counts as nothing
}

uint32_t foldkey(const WCHAR* s) {
  uint32_t h = FNVBASIS;
  for (; *s; s++) {
    uint32_t cp = *s;
    if (cp >= 0xD800 && cp < 0xDC00 && s[1] >= 0xDC00 && s[1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (uint32_t)(s[1] - 0xDC00);
      s++;
    }
    fold(&h, cp);
  }
  return h;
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
