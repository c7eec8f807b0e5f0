// The console and log forms of a path, and the lines built from them. A
// name is untrusted: neither form may hold a control byte (nothing that can
// drive a terminal), the log form no markup, and neither may be written
// past the buffer, whatever its size.
#include <string.h>

#include <string>
#include <vector>

#include "forms.h"
#include "input.h"
#include "mirror.h"
#include "report.h"

using plat::WCHAR;

static bool ishigh(unsigned u) { return u >= 0xD800 && u <= 0xDBFF; }
static bool islow(unsigned u) { return u >= 0xDC00 && u <= 0xDFFF; }

// A wide name of nonzero units. Each unit is drawn from a few classes so
// that controls, Latin-1, markup characters and surrogates all come often.
static std::vector<WCHAR> name(input* in, int len) {
  std::vector<WCHAR> s;
  for (int i = 0; i < len && in->n; i++) {
    uint8_t k = in->byte();
    uint8_t b = in->byte();
    WCHAR u;
    switch (k % 6) {
      case 0: u = b; break;                              // ASCII, Latin-1
      case 1: u = (WCHAR)(0xD800 + (b & 3) * 0x100 + b); break;  // high
      case 2: u = (WCHAR)(0xDC00 + b * 4 % 0x400); break;         // low
      case 3: u = (WCHAR)(0xDC80 + (b & 0x7F)); break;  // an undecodable byte
      case 4: u = "&<>\"\x1b\x9b\x7f\r\n\\"[b % 11] & 0xFF; break;
      default: u = (WCHAR)(b << 8 | in->byte()); break;
    }
    if (!u) u = 0x2400;
    s.push_back(u);
  }
  s.push_back(0);
  return s;
}

// Decodes strict UTF-8; false if b is not valid UTF-8.
static bool utf8(const char* b, int n, std::vector<unsigned>* cps) {
  const unsigned char* s = (const unsigned char*)b;
  for (int i = 0; i < n;) {
    unsigned c = s[i];
    int k = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3
            : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (!k || i + k > n) return false;
    unsigned cp = k == 1 ? c : c & (0xFF >> (k + 1));
    for (int j = 1; j < k; j++) {
      if ((s[i + j] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (s[i + j] & 0x3F);
    }
    static const unsigned least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[k] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    cps->push_back(cp);
    i += k;
  }
  return true;
}

static bool iscontrol(unsigned cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

// The console form: valid UTF-8 (this build's console is UTF-8) with no
// control character at all, and every backslash the start of an escape
// (\xNN) or of a name's own backslash (\\).
static void checkconsole(const char* b, int n) {
  std::vector<unsigned> cps;
  CHECK(utf8(b, n, &cps));
  for (unsigned cp : cps) CHECK(!iscontrol(cp));
  for (size_t i = 0; i < cps.size(); i++) {
    if (cps[i] != '\\') continue;
    CHECK(i + 1 < cps.size() && (cps[i + 1] == '\\' || cps[i + 1] == 'x'));
    i++;
  }
}

// A byte that is not UTF-8, as a name carries it (U+DC80 + byte - 0x80):
// told apart from every code point in what the log form must say.
static const unsigned BYTE = 0x110000;

// What the log form must say: the code points of s, an undecodable byte as
// BYTE + byte, any other lone surrogate as U+FFFD.
static std::vector<unsigned> codepoints(const WCHAR* s) {
  std::vector<unsigned> cps;
  for (int i = 0; s[i]; i++) {
    unsigned u = s[i];
    if (ishigh(u) && islow(s[i + 1])) {
      cps.push_back(0x10000 + ((u - 0xD800) << 10) + (s[i + 1] - 0xDC00u));
      i++;
    } else if (u >= 0xDC80 && u <= 0xDCFF) {
      // Shown as the console shows it, so a byte 0x80-0x9F reads back as
      // the C1 control of that value, as on the console.
      unsigned byte = u - 0xDC00;
      cps.push_back(iscontrol(byte) ? byte : BYTE + byte);
    } else {
      cps.push_back(ishigh(u) || islow(u) ? 0xFFFD : u);
    }
  }
  return cps;
}

static int hexdigit(char c) {
  return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                               : -1;
}

// Reads a log form back: single bytes, \xNN for a control character or an
// undecodable byte, \\ for a backslash, the four named references and
// decimal references above U+00FF. Fails on raw markup, a raw control
// character, a stray '&' or a stray backslash.
static bool readlog(const char* b, int n, std::vector<unsigned>* cps) {
  for (int i = 0; i < n;) {
    unsigned char c = (unsigned char)b[i];
    if (c == '<' || c == '>' || c == '"' || iscontrol(c)) return false;
    if (c == '\\') {
      if (i + 1 < n && b[i + 1] == '\\') {
        cps->push_back('\\');
        i += 2;
        continue;
      }
      if (i + 3 >= n || b[i + 1] != 'x' || hexdigit(b[i + 2]) < 0 ||
          hexdigit(b[i + 3]) < 0)
        return false;
      unsigned v = (unsigned)(hexdigit(b[i + 2]) * 16 + hexdigit(b[i + 3]));
      cps->push_back(iscontrol(v) ? v : BYTE + v);
      i += 4;
      continue;
    }
    if (c != '&') {
      cps->push_back(c);
      i++;
      continue;
    }
    std::string rest(b + i, (size_t)(n - i < 12 ? n - i : 12));
    static const char* named[] = {"&amp;", "&lt;", "&gt;", "&quot;"};
    static const unsigned value[] = {'&', '<', '>', '"'};
    bool found = false;
    for (int k = 0; k < 4; k++) {
      if (rest.compare(0, strlen(named[k]), named[k]) == 0) {
        cps->push_back(value[k]);
        i += (int)strlen(named[k]);
        found = true;
        break;
      }
    }
    if (found) continue;
    if (rest.compare(0, 2, "&#") != 0) return false;
    int j = i + 2;
    unsigned v = 0;
    while (j < n && b[j] >= '0' && b[j] <= '9' && j - i < 10)
      v = v * 10 + (unsigned)(b[j++] - '0');
    if (j == i + 2 || j >= n || b[j] != ';' || v <= 0xFF || v > 0x10FFFF)
      return false;
    cps->push_back(v);
    i = j + 1;
  }
  return true;
}

// Full form into a roomy buffer, then into a buffer of exactly cap bytes:
// the short one is a prefix of the full one and stops only where the next
// character's form would not fit.
template <typename F>
static std::string forms(F form, const WCHAR* s, int cap) {
  std::vector<char> big(plat::PATHBUF * 2 * FORMMAX + 16);
  int full = 0;
  CHECK(form(big.data(), (int)big.size(), &full, s));
  char* small = new char[(size_t)(cap ? cap : 1)];
  int pos = 0;
  bool ok = form(small, cap, &pos, s);
  CHECK(pos <= cap && pos <= full);
  CHECK(memcmp(small, big.data(), (size_t)pos) == 0);
  CHECK(ok == (pos == full));
  if (!ok) CHECK(full - pos > 0 && cap - pos < FORMMAX * 2);
  delete[] small;
  return std::string(big.data(), (size_t)full);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  input in{data, size};
  int cap = in.u16() % 4096;
  logevent ev = (logevent)(in.byte() % 3);
  plat::DWORD code = in.u16();
  plat::SYSTEMTIME st;
  st.wYear = in.u16();
  st.wMonth = in.u16();
  st.wDayOfWeek = 0;
  st.wDay = in.u16();
  st.wHour = in.u16();
  st.wMinute = in.u16();
  st.wSecond = 0;
  st.wMilliseconds = 0;
  bool withname = in.byte() & 1;
  int dirlen = in.u16() % plat::PATHBUF;
  int namelen = in.u16() % 260;
  std::vector<WCHAR> dir = name(&in, dirlen);
  std::vector<WCHAR> leaf = name(&in, namelen);

  std::string c = forms(consoleform, dir.data(), cap);
  checkconsole(c.data(), (int)c.size());

  std::string l = forms(logform, dir.data(), cap);
  std::vector<unsigned> got;
  CHECK(readlog(l.data(), (int)l.size(), &got));
  CHECK(got == codepoints(dir.data()));

  const WCHAR* nm = withname ? leaf.data() : nullptr;

  // The console line: one line, in the buffer, no control byte but its
  // line end.
  {
    char* out = new char[(size_t)(cap ? cap : 1)];
    int n = formatconsoleline(out, cap, ev, code, dir.data(), nm);
    CHECK(n >= 0 && n <= cap);
    if (cap >= 1) {
      CHECK(n >= 1 && out[n - 1] == '\n');
      checkconsole(out, n - 1);
    }
    delete[] out;
  }

  // The log line: in the buffer, and between its opening markup and its
  // closing tags nothing but the escaped path and the words around it.
  {
    char* out = new char[(size_t)(cap ? cap : 1)];
    int n = formatlogline(out, cap, &st, ev, code, dir.data(), nm);
    CHECK(n >= 0 && n <= cap);
    static const char end[] = "</font></br>\r\n";
    const int endlen = (int)sizeof end - 1;
    if (cap >= endlen + 1) {
      CHECK(n >= endlen && memcmp(out + n - endlen, end, endlen) == 0);
      std::string line(out, (size_t)(n - endlen));
      size_t open = line.find("\">");
      if (open != std::string::npos) {
        CHECK(line.compare(0, 13, "<font color=\"") == 0);
        std::string body = line.substr(open + 2);
        std::vector<unsigned> cps;
        CHECK(readlog(body.data(), (int)body.size(), &cps));
      }
    }
    delete[] out;
  }
  return 0;
}
