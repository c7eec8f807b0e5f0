#include "listing.h"

#include "entries.h"
#include "paths.h"

using namespace plat;

void listingbegin(listing* l, const WCHAR* src, const WCHAR* dst) {
  int n = 0;
  l->src[0] = 0;
  wappend(l->src, PATHBUF, &n, src);
  n = 0;
  l->dst[0] = 0;
  if (dst) wappend(l->dst, PATHBUF, &n, dst);
  l->dstlisted = false;
  l->known = false;
  l->versioning = true;
  l->listed = false;
  l->empty = false;
  l->whole = false;
  l->code = 0;
  l->used = 0;
}

bool listingput(listing* l, const WIN32_FIND_DATAW& fd) {
  return packentry(l->data, LISTBYTES, &l->used, fd);
}

bool listingget(const listing* l, int* pos, WIN32_FIND_DATAW* fd) {
  return unpackentry(l->data, l->used, pos, fd);
}
