// The process entry on Windows: the arguments come from the wide command
// line, as typed. The argument parser reads bytes, so each is handed on in
// UTF-8, where a lone surrogate (which a Windows name may hold) is written
// as the three bytes its code point would take; widenarg reads that back
// unit for unit.
#include <string>
#include <vector>

#include "text.h"
#include "versions.h"

static std::string narrow(const wchar_t* s) {
  std::string out;
  for (size_t i = 0; s[i]; i++) {
    unsigned u = (unsigned)s[i];
    if (plat::ishighsurrogate(u) && plat::islowsurrogate((unsigned)s[i + 1]))
      u = plat::pairpoint(u, (unsigned)s[++i]);
    unsigned char b[4];
    out.append((const char*)b, (size_t)plat::utf8of(u, b));
  }
  return out;
}

bool widenarg(WCHAR* buf, int cap, const char* arg) {
  const unsigned char* s = (const unsigned char*)arg;
  size_t len = 0;
  while (s[len]) len++;
  int n = 0;
  for (size_t i = 0; i < len;) {
    unsigned u;
    int k = plat::utf8at(s + i, len - i, &u, true);
    if (k == 0) {  // cannot come from narrow()
      u = s[i];
      k = 1;
    }
    i += (size_t)k;
    WCHAR units[2];
    int m = plat::utf16of(u, units);
    if (n + m >= cap) return false;
    for (int j = 0; j < m; j++) buf[n++] = units[j];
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
