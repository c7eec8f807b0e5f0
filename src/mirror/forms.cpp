#include "forms.h"

#include "text.h"

static bool putbytes(char* out, int cap, int* pos, const char* b, int n) {
  if (*pos + n > cap) return false;
  for (int i = 0; i < n; i++) out[*pos + i] = b[i];
  *pos += n;
  return true;
}

bool putstr(char* out, int cap, int* pos, const char* s) {
  int n = 0;
  while (s[n]) n++;
  return putbytes(out, cap, pos, s, n);
}

bool putint(char* out, int cap, int* pos, long v, int width) {
  char digits[24];
  int n = 0;
  unsigned long u = v < 0 ? 0ul - (unsigned long)v : (unsigned long)v;
  do {
    digits[n++] = (char)('0' + u % 10);
    u /= 10;
  } while (u);
  while (n < width) digits[n++] = '0';
  if (v < 0) digits[n++] = '-';
  char b[24];
  for (int i = 0; i < n; i++) b[i] = digits[n - 1 - i];
  return putbytes(out, cap, pos, b, n);
}


static bool iscontrol(unsigned u) {
  return (u >= 0x01 && u <= 0x1F) || (u >= 0x7F && u <= 0x9F);
}

static int hexescape(char* b, unsigned v) {
  static const char hex[] = "0123456789abcdef";
  b[0] = '\\';
  b[1] = 'x';
  b[2] = hex[(v >> 4) & 15];
  b[3] = hex[v & 15];
  return 4;
}

// The form both the console and the log give what a terminal could act on
// or misread: a control character, or a byte that is not UTF-8 (where
// names carry such bytes), as \xNN; a backslash that is a name's own
// character as two. Returns its length in b, or 0 for any other unit.
static int visible(char* b, unsigned u) {
  if (iscontrol(u)) return hexescape(b, u);
  if (plat::CONSOLE_UTF8 && u >= 0xDC80 && u <= 0xDCFF)
    return hexescape(b, u - 0xDC00);
  if (u == '\\' && plat::SHOWN_BACKSLASH_DOUBLED) {
    b[0] = b[1] = '\\';
    return 2;
  }
  return 0;
}

bool consoleform(char* out, int cap, int* pos, const WCHAR* s) {
  for (int i = 0; s[i]; i++) {
    unsigned u = (unsigned)s[i];
    char b[FORMMAX];
    int n = visible(b, u);
    int used = 1;
    if (n > 0) {
      // escaped already
    } else if (u < 0x80) {
      b[0] = (char)u;
      n = 1;
    } else if (!plat::CONSOLE_UTF8) {
      b[0] = u <= 0xFF ? (char)u : '?';
      n = 1;
    } else if (plat::ishighsurrogate(u) &&
               plat::islowsurrogate((unsigned)s[i + 1])) {
      unsigned lo = (unsigned)s[i + 1];
      n = plat::utf8of(plat::pairpoint(u, lo), (unsigned char*)b);
      used = 2;
    } else if (plat::ishighsurrogate(u) || plat::islowsurrogate(u)) {
      b[0] = '?';
      n = 1;
    } else {
      n = plat::utf8of(u, (unsigned char*)b);
    }
    if (!putbytes(out, cap, pos, b, n)) return false;
    i += used - 1;
  }
  return true;
}

bool logform(char* out, int cap, int* pos, const WCHAR* s) {
  for (int i = 0; s[i]; i++) {
    unsigned u = (unsigned)s[i];
    bool ok;
    char esc[FORMMAX];
    int n = visible(esc, u);
    if (n > 0) {
      ok = putbytes(out, cap, pos, esc, n);
    } else if (u == '&') {
      ok = putstr(out, cap, pos, "&amp;");
    } else if (u == '<') {
      ok = putstr(out, cap, pos, "&lt;");
    } else if (u == '>') {
      ok = putstr(out, cap, pos, "&gt;");
    } else if (u == '"') {
      ok = putstr(out, cap, pos, "&quot;");
    } else if (u <= 0xFF) {
      char c = (char)u;
      ok = putbytes(out, cap, pos, &c, 1);
    } else {
      unsigned cp = u;
      if (plat::ishighsurrogate(u) &&
          plat::islowsurrogate((unsigned)s[i + 1])) {
        cp = plat::pairpoint(u, (unsigned)s[i + 1]);
      } else if (plat::ishighsurrogate(u) || plat::islowsurrogate(u)) {
        cp = 0xFFFD;
      }
      char ref[12];
      int k = 0;
      ok = putstr(ref, sizeof ref, &k, "&#") &&
           putint(ref, sizeof ref, &k, cp, 0) &&
           putstr(ref, sizeof ref, &k, ";") && putbytes(out, cap, pos, ref, k);
      if (ok && cp != u && cp != 0xFFFD) i++;
    }
    if (!ok) return false;
  }
  return true;
}
