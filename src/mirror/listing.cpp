#include "listing.h"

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

void listingbegin(listing* l, const WCHAR* src) {
  int n = 0;
  l->src[0] = 0;
  wappend(l->src, PATHBUF, &n, src);
  l->known = false;
  l->versioning = true;
  l->listed = false;
  l->empty = false;
  l->code = 0;
  l->h = INVALID_HANDLE_VALUE;
  l->used = 0;
}

bool listingput(listing* l, const WIN32_FIND_DATAW& fd) {
  int m = wlen(fd.cFileName);
  int size = entrysize(m);
  if (l->used + size > LISTBYTES) return false;
  unsigned char* p = l->data + l->used;
  memcpy(p, &fd, HEAD);
  uint16_t len = (uint16_t)m;
  memcpy(p + HEAD, &len, sizeof len);
  memcpy(p + HEAD + sizeof len, fd.cFileName, m * sizeof(WCHAR));
  l->used += size;
  return true;
}

bool listingget(const listing* l, int* pos, WIN32_FIND_DATAW* fd) {
  if (*pos >= l->used) return false;
  const unsigned char* p = l->data + *pos;
  memcpy(fd, p, HEAD);
  uint16_t len;
  memcpy(&len, p + HEAD, sizeof len);
  memcpy(fd->cFileName, p + HEAD + sizeof len, len * sizeof(WCHAR));
  fd->cFileName[len] = 0;
  fd->cAlternateFileName[0] = 0;
  *pos += entrysize(len);
  return true;
}
