#include "entries.h"

#include <stddef.h>
#include <string.h>

#include "paths.h"

using namespace plat;

// An entry is the record's fields before the name, the name's length and
// the name without its terminator, rounded up to 8 bytes.
static const int HEAD = (int)offsetof(WIN32_FIND_DATAW, cFileName);

static int entrysize(int namelen) {
  int n = HEAD + (int)sizeof(uint16_t) + namelen * (int)sizeof(WCHAR);
  return (n + 7) & ~7;
}

bool packentry(unsigned char* buf, int cap, int* used,
               const WIN32_FIND_DATAW& fd) {
  int m = wlen(fd.cFileName);
  int size = entrysize(m);
  if (*used + size > cap) return false;
  unsigned char* p = buf + *used;
  memcpy(p, &fd, HEAD);
  uint16_t len = (uint16_t)m;
  memcpy(p + HEAD, &len, sizeof len);
  memcpy(p + HEAD + sizeof len, fd.cFileName, m * sizeof(WCHAR));
  *used += size;
  return true;
}

bool unpackentry(const unsigned char* buf, int used, int* pos,
                 WIN32_FIND_DATAW* fd) {
  if (*pos >= used) return false;
  const unsigned char* p = buf + *pos;
  memcpy(fd, p, HEAD);
  uint16_t len;
  memcpy(&len, p + HEAD, sizeof len);
  memcpy(fd->cFileName, p + HEAD + sizeof len, len * sizeof(WCHAR));
  fd->cFileName[len] = 0;
  fd->cAlternateFileName[0] = 0;
  *pos += entrysize(len);
  return true;
}
