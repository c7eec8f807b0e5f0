#include "posix.h"

namespace plat {

int tonative(char* out, int cap, const WCHAR* s) {
  int n = 0;
  for (int i = 0; s[i]; i++) {
    unsigned u = s[i];
    unsigned char b[4];
    int k;
    if (u < 0x80) {
      b[0] = (unsigned char)u;
      k = 1;
    } else if (u < 0x800) {
      b[0] = (unsigned char)(0xC0 | (u >> 6));
      b[1] = (unsigned char)(0x80 | (u & 0x3F));
      k = 2;
    } else if (u >= 0xD800 && u <= 0xDBFF && s[i + 1] >= 0xDC00 &&
               s[i + 1] <= 0xDFFF) {
      unsigned cp = 0x10000 + ((u - 0xD800) << 10) + (s[i + 1] - 0xDC00u);
      b[0] = (unsigned char)(0xF0 | (cp >> 18));
      b[1] = (unsigned char)(0x80 | ((cp >> 12) & 0x3F));
      b[2] = (unsigned char)(0x80 | ((cp >> 6) & 0x3F));
      b[3] = (unsigned char)(0x80 | (cp & 0x3F));
      k = 4;
      i++;
    } else if (u >= 0xDC80 && u <= 0xDCFF) {
      b[0] = (unsigned char)(u - 0xDC00);
      k = 1;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      SetLastError(ERROR_INVALID_NAME);
      return -1;
    } else {
      b[0] = (unsigned char)(0xE0 | (u >> 12));
      b[1] = (unsigned char)(0x80 | ((u >> 6) & 0x3F));
      b[2] = (unsigned char)(0x80 | (u & 0x3F));
      k = 3;
    }
    if (n + k >= cap) {
      SetLastError(ERROR_FILENAME_EXCED_RANGE);
      return -1;
    }
    for (int j = 0; j < k; j++) out[n++] = (char)b[j];
  }
  out[n] = 0;
  return n;
}

// The length of the valid UTF-8 sequence at s (n bytes left), or 0.
static int seqlen(const unsigned char* s, size_t n) {
  unsigned c = s[0];
  if (c < 0x80) return 1;
  int k;
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    k = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    k = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no encoded surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    k = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (n < (size_t)k) return 0;
  if (s[1] < lo || s[1] > hi) return 0;
  for (int j = 2; j < k; j++)
    if ((s[j] & 0xC0) != 0x80) return 0;
  return k;
}

int fromnative(WCHAR* out, int cap, const char* str, size_t n) {
  const unsigned char* s = (const unsigned char*)str;
  int w = 0;
  size_t i = 0;
  while (i < n) {
    int k = seqlen(s + i, n - i);
    unsigned cp;
    if (k == 0) {
      cp = 0xDC00 + s[i];
      k = 1;
    } else if (k == 1) {
      cp = s[i];
    } else if (k == 2) {
      cp = ((s[i] & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
    } else if (k == 3) {
      cp = ((s[i] & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) |
           (s[i + 2] & 0x3Fu);
    } else {
      cp = ((s[i] & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) |
           ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu);
    }
    int units = cp >= 0x10000 ? 2 : 1;
    if (w + units >= cap) return -1;
    if (units == 2) {
      out[w++] = (WCHAR)(0xD800 + ((cp - 0x10000) >> 10));
      out[w++] = (WCHAR)(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out[w++] = (WCHAR)cp;
    }
    i += (size_t)k;
  }
  out[w] = 0;
  return w;
}

int BlWidenArgument(WCHAR* buf, int cap, const ARGCHAR* arg) {
  size_t n = 0;
  while (arg[n]) n++;
  return fromnative(buf, cap, arg, n);
}

}  // namespace plat
