#include "posix.h"
#include "text.h"

namespace plat {

int tonative(char* out, int cap, const WCHAR* s) {
  int n = 0;
  for (int i = 0; s[i]; i++) {
    unsigned u = s[i];
    unsigned char b[4];
    int k;
    if (ishighsurrogate(u) && islowsurrogate(s[i + 1])) {
      k = utf8of(pairpoint(u, s[i + 1]), b);
      i++;
    } else if (u >= 0xDC80 && u <= 0xDCFF) {
      b[0] = (unsigned char)(u - 0xDC00);
      k = 1;
    } else if (ishighsurrogate(u) || islowsurrogate(u)) {
      SetLastError(ERROR_INVALID_NAME);
      return -1;
    } else {
      k = utf8of(u, b);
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

int fromnative(WCHAR* out, int cap, const char* str, size_t n) {
  const unsigned char* s = (const unsigned char*)str;
  int w = 0;
  size_t i = 0;
  while (i < n) {
    unsigned cp;
    int k = utf8at(s + i, n - i, &cp);
    if (k == 0) {
      cp = 0xDC00 + s[i];
      k = 1;
    }
    WCHAR units[2];
    int m = utf16of(cp, units);
    if (w + m >= cap) return -1;
    for (int j = 0; j < m; j++) out[w++] = units[j];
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
