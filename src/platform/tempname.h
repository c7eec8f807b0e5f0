// The names of the platform layers' temporary files: a copy in the making
// and the clock probe, each beside where it belongs. One pattern on both
// platforms, told apart only by its first character ('.' on POSIX, so that
// a listing passes over it; '~' on Windows, where a leading dot hides
// nothing): that character, "bl", eight hex digits (the process id's low
// 20 bits, then a count of the names the process has given) and ".tmp".
// Short, so that it fits wherever the name it stands in for does. The tests
// read the pattern from here.
#ifndef BRIMLAKE_TEMPNAME_H
#define BRIMLAKE_TEMPNAME_H

#include <atomic>
#include <stddef.h>

namespace plat {

const char TEMPLEAD_POSIX = '.';
const char TEMPLEAD_WINDOWS = '~';
#ifdef _WIN32
const char TEMPLEAD = TEMPLEAD_WINDOWS;
#else
const char TEMPLEAD = TEMPLEAD_POSIX;
#endif
const size_t TEMPNAMELEN = 15;  // lead, "bl", 8 digits, ".tmp"
// How many names are tried before giving up: another process may hold a
// name or two, not a hundred.
const int TEMPTRIES = 100;

// Whether name (n units) is a temporary of a build whose names begin with
// lead.
template <class C>
inline bool istempname(const C* name, size_t n, char lead) {
  static const char hex[] = "0123456789abcdef";
  if (n != TEMPNAMELEN || name[0] != (C)lead || name[1] != (C)'b' ||
      name[2] != (C)'l')
    return false;
  for (size_t i = 3; i < 11; i++) {
    bool digit = false;
    for (int k = 0; k < 16; k++) digit = digit || name[i] == (C)hex[k];
    if (!digit) return false;
  }
  return name[11] == (C)'.' && name[12] == (C)'t' && name[13] == (C)'m' &&
         name[14] == (C)'p';
}

// The count behind the names, one for the whole process, so that threads
// do not race to the same name.
inline std::atomic<unsigned> tempcount{0};

// Writes the first dirlen units of dir (the folder, its separator
// included) and a fresh temporary name into out (cap units, the
// terminator included). False when it does not fit.
template <class C>
inline bool tempname(C* out, size_t cap, const C* dir, size_t dirlen,
                     unsigned pid) {
  static const char hex[] = "0123456789abcdef";
  if (dirlen + TEMPNAMELEN + 1 > cap) return false;
  for (size_t i = 0; i < dirlen; i++) out[i] = dir[i];
  C* n = out + dirlen;
  unsigned k = tempcount.fetch_add(1, std::memory_order_relaxed);
  unsigned v = ((pid & 0xFFFFF) << 12) | (k & 0xFFF);
  n[0] = (C)TEMPLEAD;
  n[1] = (C)'b';
  n[2] = (C)'l';
  for (int i = 0; i < 8; i++) n[3 + i] = (C)hex[(v >> (28 - 4 * i)) & 15];
  const char tail[] = ".tmp";
  for (int i = 0; i < 5; i++) n[11 + i] = (C)tail[i];
  return true;
}

// What one try under a temporary name came to.
enum tempresult { TEMPMADE, TEMPTAKEN, TEMPFAILED };

// Tries fresh temporary names in out (as tempname) until attempt(out)
// answers other than TEMPTAKEN, at most TEMPTRIES times; returns its last
// answer, TEMPFAILED when a name does not fit.
template <class C, class Try>
inline tempresult withtempname(C* out, size_t cap, const C* dir,
                               size_t dirlen, unsigned pid, Try attempt) {
  tempresult r = TEMPTAKEN;
  for (int tries = 0; tries < TEMPTRIES && r == TEMPTAKEN; tries++)
    r = tempname(out, cap, dir, dirlen, pid) ? attempt(out) : TEMPFAILED;
  return r;
}

}  // namespace plat

#endif
