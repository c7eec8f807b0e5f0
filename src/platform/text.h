// UTF-8 and UTF-16, one code point at a time: the one encoder and decoder
// that the platform layers and the programs' process entries share.
#ifndef BRIMLAKE_TEXT_H
#define BRIMLAKE_TEXT_H

#include <stddef.h>

namespace plat {

inline bool ishighsurrogate(unsigned u) { return u >= 0xD800 && u <= 0xDBFF; }
inline bool islowsurrogate(unsigned u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The code point of a surrogate pair.
inline unsigned pairpoint(unsigned hi, unsigned lo) {
  return 0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00);
}

// Writes code point cp (at most U+10FFFF; a lone surrogate too, as the
// three bytes its value takes) as UTF-8 into b; returns the byte count.
inline int utf8of(unsigned cp, unsigned char* b) {
  if (cp < 0x80) {
    b[0] = (unsigned char)cp;
    return 1;
  }
  if (cp < 0x800) {
    b[0] = (unsigned char)(0xC0 | (cp >> 6));
    b[1] = (unsigned char)(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    b[0] = (unsigned char)(0xE0 | (cp >> 12));
    b[1] = (unsigned char)(0x80 | ((cp >> 6) & 0x3F));
    b[2] = (unsigned char)(0x80 | (cp & 0x3F));
    return 3;
  }
  b[0] = (unsigned char)(0xF0 | (cp >> 18));
  b[1] = (unsigned char)(0x80 | ((cp >> 12) & 0x3F));
  b[2] = (unsigned char)(0x80 | ((cp >> 6) & 0x3F));
  b[3] = (unsigned char)(0x80 | (cp & 0x3F));
  return 4;
}

// The length of the UTF-8 sequence at s (n bytes left) and its code point
// in *cp, or 0 when it is not a valid one. With surrogates, the three-byte
// forms of U+D800..U+DFFF count as valid too (they come from a lone
// surrogate written by utf8of).
inline int utf8at(const unsigned char* s, size_t n, unsigned* cp,
                  bool surrogates = false) {
  unsigned c = s[0];
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  int k;
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    k = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    k = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED && !surrogates) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    k = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (n < (size_t)k || s[1] < lo || s[1] > hi) return 0;
  for (int j = 2; j < k; j++)
    if ((s[j] & 0xC0) != 0x80) return 0;
  unsigned v = c & (0x7Fu >> k);
  for (int j = 1; j < k; j++) v = (v << 6) | (s[j] & 0x3Fu);
  *cp = v;
  return k;
}

// Writes code point cp as UTF-16 into out (room for two units); returns
// the unit count.
template <class W>
inline int utf16of(unsigned cp, W* out) {
  if (cp < 0x10000) {
    out[0] = (W)cp;
    return 1;
  }
  out[0] = (W)(0xD800 + ((cp - 0x10000) >> 10));
  out[1] = (W)(0xDC00 + ((cp - 0x10000) & 0x3FF));
  return 2;
}

}  // namespace plat

#endif
