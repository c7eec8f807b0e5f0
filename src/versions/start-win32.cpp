// The process entry on Windows: the arguments come from the wide command
// line, as typed. The argument parser reads bytes, so each is handed on in
// UTF-8, where a lone surrogate (which a Windows name may hold) is written
// as the three bytes its code point would take; widenarg reads that back
// unit for unit.
#include <string>
#include <vector>

#include "versions.h"

static std::string narrow(const wchar_t* s) {
  std::string out;
  for (size_t i = 0; s[i]; i++) {
    unsigned u = (unsigned)s[i];
    if (u >= 0xD800 && u <= 0xDBFF && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      u = 0x10000 + ((u - 0xD800) << 10) + ((unsigned)s[i + 1] - 0xDC00);
      i++;
    }
    if (u < 0x80) {
      out += (char)u;
    } else if (u < 0x800) {
      out += (char)(0xC0 | (u >> 6));
      out += (char)(0x80 | (u & 0x3F));
    } else if (u < 0x10000) {
      out += (char)(0xE0 | (u >> 12));
      out += (char)(0x80 | ((u >> 6) & 0x3F));
      out += (char)(0x80 | (u & 0x3F));
    } else {
      out += (char)(0xF0 | (u >> 18));
      out += (char)(0x80 | ((u >> 12) & 0x3F));
      out += (char)(0x80 | ((u >> 6) & 0x3F));
      out += (char)(0x80 | (u & 0x3F));
    }
  }
  return out;
}

bool widenarg(WCHAR* buf, int cap, const char* arg) {
  const unsigned char* s = (const unsigned char*)arg;
  int n = 0;
  for (size_t i = 0; s[i];) {
    unsigned c = s[i], u;
    int k = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    for (int j = 1; j < k; j++)
      if ((s[i + j] & 0xC0) != 0x80) k = 1;  // cannot come from narrow()
    if (k == 1) u = c;
    else if (k == 2) u = ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
    else if (k == 3)
      u = ((c & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
    else
      u = ((c & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) |
          ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu);
    i += (size_t)k;
    int units = u >= 0x10000 ? 2 : 1;
    if (n + units >= cap) return false;
    if (units == 2) {
      buf[n++] = (WCHAR)(0xD800 + ((u - 0x10000) >> 10));
      buf[n++] = (WCHAR)(0xDC00 + ((u - 0x10000) & 0x3FF));
    } else {
      buf[n++] = (WCHAR)u;
    }
  }
  buf[n] = 0;
  return true;
}

extern "C" int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; i++) args.push_back(narrow(argv[i]));
  std::vector<const char*> ptrs;
  for (const std::string& a : args) ptrs.push_back(a.c_str());
  ptrs.push_back(nullptr);
  return versionsmain(argc, ptrs.data());
}
