#include "paths.h"

int wlen(const WCHAR* s) {
  int n = 0;
  while (s[n]) n++;
  return n;
}

bool wequal(const WCHAR* a, const WCHAR* b) {
  while (*a && *a == *b) {
    a++;
    b++;
  }
  return *a == *b;
}

bool wappend(WCHAR* buf, int cap, int* len, const WCHAR* s) {
  int n = *len;
  while (*s) {
    if (n + 1 >= cap) {
      buf[*len] = 0;
      return false;
    }
    buf[n++] = *s++;
  }
  buf[n] = 0;
  *len = n;
  return true;
}

bool wappendc(WCHAR* buf, int cap, int* len, WCHAR c) {
  WCHAR s[2] = {c, 0};
  return wappend(buf, cap, len, s);
}

bool joinpath(WCHAR* buf, const WCHAR* dir, const WCHAR* name) {
  int n = 0;
  buf[0] = 0;
  return wappend(buf, plat::PATHBUF, &n, dir) &&
         wappendc(buf, plat::PATHBUF, &n, plat::SEP) &&
         wappend(buf, plat::PATHBUF, &n, name);
}

bool listpattern(WCHAR* buf, const WCHAR* dir) {
  int n = 0;
  buf[0] = 0;
  return wappend(buf, PATTERNBUF, &n, dir) &&
         wappendc(buf, PATTERNBUF, &n, plat::SEP) &&
         wappend(buf, PATTERNBUF, &n, WTEXT("*.*"));
}

WCHAR* putdec(WCHAR* p, unsigned v, int width) {
  WCHAR digits[12];
  int n = 0;
  do {
    digits[n++] = (WCHAR)('0' + v % 10);
    v /= 10;
  } while (v);
  while (n < width) digits[n++] = '0';
  while (n) *p++ = digits[--n];
  return p;
}

void formatstamp(WCHAR* out, const plat::SYSTEMTIME* st) {
  WCHAR* p = putdec(out, st->wYear, 1);
  p = putdec(p, st->wMonth, 2);
  p = putdec(p, st->wDay, 2);
  *p++ = 'T';
  p = putdec(p, st->wHour, 2);
  p = putdec(p, st->wMinute, 2);
  p = putdec(p, st->wSecond, 2);
  *p = 0;
}

void stampfolder(WCHAR* out, const plat::SYSTEMTIME* st, int n) {
  formatstamp(out, st);
  if (n < 2) return;
  if (n > STAMPMAXN) n = STAMPMAXN;
  WCHAR* p = out + wlen(out);
  *p++ = '-';
  p = putdec(p, (unsigned)n, 1);
  *p = 0;
}

bool versionpath(WCHAR* buf, const WCHAR* vc, const WCHAR* name,
                 const plat::SYSTEMTIME* st, int n) {
  WCHAR stamp[STAMPBUF];
  stampfolder(stamp, st, n);
  int len = 0;
  buf[0] = 0;
  const int cap = plat::PATHBUF;
  return wappend(buf, cap, &len, vc) && wappendc(buf, cap, &len, plat::SEP) &&
         wappend(buf, cap, &len, name) &&
         wappendc(buf, cap, &len, plat::SEP) &&
         wappend(buf, cap, &len, stamp) &&
         wappendc(buf, cap, &len, plat::SEP) && wappend(buf, cap, &len, name);
}

bool storedaside(const WCHAR* name) { return plat::BlSameName(name, LOGNAME); }

const WCHAR* counterpartfolder(WCHAR* buf, const WCHAR* vc, const WCHAR* name) {
  if (!storedaside(name)) return vc;
  return joinpath(buf, vc, VCNAME) ? buf : nullptr;
}

bool storefolder(WCHAR* buf, const WCHAR* vcroot, const WCHAR* rel) {
  // rel's first name, if it has one that could be stored aside.
  WCHAR first[NAMEBUF];
  int n = 0;
  const WCHAR* p = rel[0] == plat::SEP ? rel + 1 : rel;
  while (p[n] && p[n] != plat::SEP && n < NAMEBUF - 1) {
    first[n] = p[n];
    n++;
  }
  first[n] = 0;
  bool aside = n > 0 && (p[n] == 0 || p[n] == plat::SEP) && storedaside(first);
  int len = 0;
  buf[0] = 0;
  const int cap = plat::PATHBUF;
  if (!wappend(buf, cap, &len, vcroot)) return false;
  if (aside && (!wappendc(buf, cap, &len, plat::SEP) ||
                !wappend(buf, cap, &len, VCNAME)))
    return false;
  return wappend(buf, cap, &len, rel);
}
