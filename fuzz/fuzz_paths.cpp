// Path composition at the buffer limit: joinpath, wappend and versionpath
// never write past their buffer, refuse exactly the paths that would not
// fit in 779 code units, and leave a refused buffer terminated.
#include <stdio.h>
#include <string.h>

#include <vector>

#include "input.h"
#include "paths.h"

using plat::PATHBUF;

// A string of len nonzero code units drawn from the input; lengths are
// chosen by the input too, so that the fuzzer can walk up to the limit.
static std::vector<WCHAR> text(input* in, int len) {
  std::vector<WCHAR> s;
  WCHAR u = 'a';
  for (int i = 0; i < len; i++) {
    if (in->n) {
      uint8_t b = in->byte();
      u = (WCHAR)(b & 0x80 ? 0xD800 + (b & 0x7F) * 0x10 : b);
      if (!u) u = 'z';
    }
    s.push_back(u);
  }
  s.push_back(0);
  return s;
}

// A path buffer of exactly PATHBUF units, filled with a sentinel.
static WCHAR* freshbuf() {
  WCHAR* buf = new WCHAR[PATHBUF];
  for (int i = 0; i < PATHBUF; i++) buf[i] = 0x5A5A;
  return buf;
}

static bool terminated(const WCHAR* buf, int cap) {
  for (int i = 0; i < cap; i++)
    if (buf[i] == 0) return true;
  return false;
}

static bool equals(const WCHAR* buf, const std::vector<const WCHAR*>& parts) {
  int k = 0;
  for (const WCHAR* p : parts)
    for (; *p; p++)
      if (buf[k++] != *p) return false;
  return buf[k] == 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  input in{data, size};
  int dirlen = in.u16() % 1000;
  int namelen = in.u16() % 800;
  int cap = 1 + in.u16() % PATHBUF;
  int start = in.u16() % cap;
  plat::SYSTEMTIME st;
  st.wYear = in.u16();
  st.wMonth = in.u16();
  st.wDayOfWeek = in.u16();
  st.wDay = in.u16();
  st.wHour = in.u16();
  st.wMinute = in.u16();
  st.wSecond = in.u16();
  st.wMilliseconds = in.u16();
  std::vector<WCHAR> dir = text(&in, dirlen);
  std::vector<WCHAR> name = text(&in, namelen);
  const WCHAR sep[2] = {plat::SEP, 0};

  // joinpath: dir, separator, name.
  {
    WCHAR* buf = freshbuf();
    bool ok = joinpath(buf, dir.data(), name.data());
    CHECK(ok == (dirlen + 1 + namelen <= PATHMAX));
    CHECK(terminated(buf, PATHBUF));
    if (ok) CHECK(equals(buf, {dir.data(), sep, name.data()}));
    delete[] buf;
  }

  // wappend into a buffer of any size already holding start units.
  {
    WCHAR* buf = new WCHAR[(size_t)cap];
    for (int i = 0; i < start; i++) buf[i] = 'p';
    buf[start] = 0;
    int len = start;
    bool ok = wappend(buf, cap, &len, name.data());
    CHECK(ok == (start + namelen <= cap - 1));
    if (ok) {
      CHECK(len == start + namelen && buf[len] == 0);
    } else {
      CHECK(len == start && buf[start] == 0);
    }
    delete[] buf;
  }

  // versionpath: vc, sep, name, sep, stamp[-n], sep, name, for any time
  // fields whatsoever and any folder number of a stamp (the input's last
  // two bytes; none: the stamp's first folder).
  {
    int n = 1 + in.u16() % STAMPMAXN;
    char narrow[64];
    snprintf(narrow, sizeof narrow, "%u%02u%02uT%02u%02u%02u", st.wYear,
             st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond);
    if (n > 1) {
      size_t at = strlen(narrow);
      snprintf(narrow + at, sizeof narrow - at, "-%d", n);
    }
    WCHAR stamp[64];
    int stamplen = 0;
    for (; narrow[stamplen]; stamplen++) stamp[stamplen] = narrow[stamplen];
    stamp[stamplen] = 0;

    WCHAR* buf = freshbuf();
    bool ok = versionpath(buf, dir.data(), name.data(), &st, n);
    CHECK(ok == (dirlen + 1 + namelen + 1 + stamplen + 1 + namelen <= PATHMAX));
    CHECK(terminated(buf, PATHBUF));
    if (ok)
      CHECK(equals(buf, {dir.data(), sep, name.data(), sep, stamp, sep,
                         name.data()}));
    delete[] buf;
  }
  return 0;
}
