#include "joins.h"

#include "ids.h"
#include "keys.h"
#include "paths.h"

using namespace plat;

bool claimsentry(const WIN32_FIND_DATAW& fd, bool atroot) {
  const WCHAR* n = fd.cFileName;
  if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) return false;
  bool folder = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (!BlSameName(n, VCNAME)) return true;
  return !folder && !atroot;
}

// What a listing of a destination folder showed of two names with one key:
// whether each is there under exactly its own name, and the entries whose
// names have that key (the first few of them, with their attributes).
const int KEYED = 4;
struct listed {
  bool hasa, hasb;
  int nkeyed;
  WIN32_FIND_DATAW keyed[KEYED];
};

// Lists dst for the names a and b (of key); false when it cannot be listed.
static bool listfor(const WCHAR* dst, const WCHAR* a, const WCHAR* b,
                    uint32_t key, listed* l) {
  WCHAR pattern[PATTERNBUF];
  if (!listpattern(pattern, dst)) return false;
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(pattern, &fd);
  if (h == INVALID_HANDLE_VALUE) return false;
  l->hasa = l->hasb = false;
  l->nkeyed = 0;
  do {
    const WCHAR* e = fd.cFileName;
    l->hasa = l->hasa || wequal(e, a);
    l->hasb = l->hasb || wequal(e, b);
    if (foldkey(e) != key) continue;
    if (l->nkeyed < KEYED) l->keyed[l->nkeyed] = fd;
    l->nkeyed++;
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  return true;
}

static bool sameattributes(const WIN32_FIND_DATAW& x,
                           const WIN32_FIND_DATAW& y) {
  return (x.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ==
             (y.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
         x.nFileSizeHigh == y.nFileSizeHigh &&
         x.nFileSizeLow == y.nFileSizeLow &&
         x.ftLastWriteTime.dwLowDateTime == y.ftLastWriteTime.dwLowDateTime &&
         x.ftLastWriteTime.dwHighDateTime == y.ftLastWriteTime.dwHighDateTime;
}

// The listed entry that name (at path, not listed as itself) is found as:
// one of the entries of its key, the only one, or the only one with the
// attributes its lookup gives. Null when that cannot be told.
static const WCHAR* entryof(const listed& l, const WCHAR* path) {
  if (l.nkeyed == 1) return l.keyed[0].cFileName;
  WIN32_FIND_DATAW fd;
  if (l.nkeyed > KEYED ||
      !GetFileAttributesExW(path, GetFileExInfoStandard, &fd))
    return nullptr;
  const WCHAR* found = nullptr;
  for (int i = 0; i < l.nkeyed; i++) {
    if (!sameattributes(l.keyed[i], fd)) continue;
    if (found) return nullptr;
    found = l.keyed[i].cFileName;
  }
  return found;
}

// Whether the destination folder dst takes the names a and b (of key, and
// different) for one entry: both are found; not each under its own name;
// and one identity, or, where identities are made per name (FUSE), the one
// listed entry each can be.
static bool oneentry(const WCHAR* dst, const WCHAR* a, const WCHAR* b,
                     uint32_t key) {
  WCHAR pa[PATHBUF], pb[PATHBUF];
  if (!joinpath(pa, dst, a) || !joinpath(pb, dst, b)) return false;
  if (GetFileAttributesW(pa) == INVALID_FILE_ATTRIBUTES ||
      GetFileAttributesW(pb) == INVALID_FILE_ATTRIBUTES)
    return false;
  listed l;
  bool havelist = listfor(dst, a, b, key, &l);
  // Two entries of their own (on a file system that tells them apart, even
  // two names of one file).
  if (havelist && l.hasa && l.hasb) return false;
  FILEID ia, ib;
  if (BlGetFileIdentity(pa, &ia) && BlGetFileIdentity(pb, &ib) &&
      sameid(ia, ib))
    return true;
  if (!havelist) return false;
  // A name not listed as itself is found as an entry of another name, and
  // such a name has its key.
  const WCHAR* ea = l.hasa ? a : entryof(l, pa);
  const WCHAR* eb = l.hasb ? b : entryof(l, pb);
  // Which of several entries it is cannot be told: the later name is taken
  // for one of them, and is refused rather than let it merge unseen.
  if (!ea || !eb) return true;
  return wequal(ea, eb);
}

bool joinedearlier(const WCHAR* src, const WCHAR* dst, const WCHAR* name,
                   uint32_t key, bool atroot) {
  // A name the destination finds nothing for is taken for no entry: that
  // costs one lookup, and no listing.
  WCHAR path[PATHBUF];
  if (!joinpath(path, dst, name) ||
      GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES)
    return false;
  WCHAR pattern[PATTERNBUF];
  if (!listpattern(pattern, src)) return false;
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(pattern, &fd);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool joined = false;
  do {
    if (wequal(fd.cFileName, name)) break;  // the earlier names are done
    if (!claimsentry(fd, atroot) || foldkey(fd.cFileName) != key) continue;
    joined = oneentry(dst, fd.cFileName, name, key);
  } while (!joined && FindNextFileW(h, &fd));
  FindClose(h);
  return joined;
}
