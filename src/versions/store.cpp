// Reading the store and the mirror: which copies each file has.
#include <algorithm>

#include "ids.h"
#include "paths.h"
#include "tempname.h"
#include "versions.h"

using namespace plat;

wstr joined(const wstr& a, const wstr& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + SEP + b;
}

wstr basename(const wstr& rel) {
  size_t k = rel.rfind(SEP);
  return k == wstr::npos ? rel : rel.substr(k + 1);
}

bool pathorder::operator()(const wstr& a, const wstr& b) const {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; i++) {
    if (a[i] == b[i]) continue;
    unsigned x = a[i] == SEP ? 0u : (unsigned)a[i] + 1u;
    unsigned y = b[i] == SEP ? 0u : (unsigned)b[i] + 1u;
    return x < y;
  }
  return a.size() < b.size();
}

static bool isdigit(WCHAR c) { return c >= '0' && c <= '9'; }

bool isstamp(const wstr& name) {
  size_t n = name.size(), i = 0;
  while (i < n && isdigit(name[i])) i++;
  if (i < 5 || i >= n || name[i] != 'T') return false;
  size_t j = i + 1;
  for (int k = 0; k < 6; k++, j++)
    if (j >= n || !isdigit(name[j])) return false;
  if (j == n) return true;
  if (name[j] != '-' || j + 1 == n) return false;
  for (j++; j < n; j++)
    if (!isdigit(name[j])) return false;
  return true;
}

static uint64_t sizeof_(const WIN32_FIND_DATAW& fd) {
  return ((uint64_t)fd.nFileSizeHigh << 32) | fd.nFileSizeLow;
}

static void failedlist(store* s, DWORD code, const wstr& path) {
  say(12, std::to_string(code) + ": failed to list " + shown(path));
  s->failed = true;
}

void passedlink(const wstr& path) {
  complain(shown(path) + " is a link: not followed");
}

wstr storerel(const wstr& rel) {
  if (storedaside(rel.substr(0, rel.find(SEP)).c_str()))
    return joined(VCNAME, rel);
  return rel;
}

static bool islink(const WIN32_FIND_DATAW& fd) {
  return (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

static bool isfolder(const WIN32_FIND_DATAW& fd) {
  return !islink(fd) && (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool throughlink(const wstr& path, size_t from, wstr* link) {
  for (size_t i = from + 1; i <= path.size(); i++) {
    if (i < path.size() && path[i] != SEP) continue;
    if (path[i - 1] == SEP) continue;
    wstr part = path.substr(0, i);
    WIN32_FIND_DATAW fd;
    if (!BlGetOwnAttributes(part.c_str(), &fd)) return false;
    if (islink(fd)) {
      *link = part;
      return true;
    }
  }
  return false;
}

void linkfound(const wstr& path, size_t from) {
  wstr link;
  passedlink(throughlink(path, from, &link) ? link : path);
}

bool islinked(DWORD code) { return code == ERROR_CANT_RESOLVE_FILENAME; }

bool istemporary(const wstr& name) {
  return istempname(name.data(), name.size(), TEMPLEAD);
}

// The entries of folder dir but "." and "..", each as it is itself (a link
// not followed). One that could not be read gets its red line, and so does
// every entry whose path would be longer than a path buffer holds. The
// layer reaches dir and each entry without following a link below <dst>:
// one met there (a folder swapped for a link since it was listed) is passed
// over as any link is.
std::vector<entry> entries(store* s, const wstr& dir) {
  std::vector<entry> out;
  if ((int)dir.size() > PATHMAX) {
    failedlist(s, ERROR_FILENAME_EXCED_RANGE, dir);
    return out;
  }
  const WCHAR all[] = {SEP, '*', '.', '*', 0};
  wstr pattern = dir + all;
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(pattern.c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) {
    // A root with nothing in it has no "." entry either.
    DWORD err = GetLastError();
    if (islinked(err)) linkfound(dir, s->dst.size());
    else if (err != ERROR_FILE_NOT_FOUND) failedlist(s, err, dir);
    return out;
  }
  do {
    wstr name = fd.cFileName;
    if (name == WTEXT(".") || name == WTEXT("..")) continue;
    wstr path = joined(dir, name);
    if ((int)path.size() > PATHMAX) {
      failedlist(s, ERROR_FILENAME_EXCED_RANGE, path);
      continue;
    }
    WIN32_FIND_DATAW own;
    if (!BlGetOwnAttributes(path.c_str(), &own)) {
      DWORD err = GetLastError();
      if (islinked(err)) linkfound(path, s->dst.size());
      else if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND)
        failedlist(s, err, path);
      continue;  // else gone meanwhile
    }
    out.push_back({name, islink(own), isfolder(own),
                   ticksof(own.ftLastWriteTime), sizeof_(own)});
  } while (FindNextFileW(h, &fd));
  DWORD err = GetLastError();
  FindClose(h);
  if (err != ERROR_NO_MORE_FILES) failedlist(s, err, dir);
  return out;
}

// Whether a folder leads back to one of the folders above it (a mount of
// one of them): such a folder is not walked.
// Otherwise the folder's identity is pushed on above, to be popped after
// its walk; one whose identity cannot be read pushes a mark that matches
// nothing.
static const FILEID UNKNOWN = {~0ull, ~0ull};
static bool loops(const wstr& path, std::vector<FILEID>* above) {
  FILEID id;
  if (!BlGetFileIdentity(path.c_str(), &id)) {
    above->push_back(UNKNOWN);
    return false;
  }
  for (const FILEID& a : *above)
    if (sameid(a, id)) return true;
  above->push_back(id);
  return false;
}

// The mirror's files below rel (a folder), _BRIMLAKE_ left out.
static void walkmirror(store* s, const wstr& rel, std::vector<FILEID>* above,
                       copymap* out) {
  wstr dir = joined(s->dst, rel);
  for (const entry& e : entries(s, dir)) {
    if (rel.empty() && BlSameName(e.name.c_str(), VCNAME)) continue;
    wstr path = joined(dir, e.name);
    if (e.link) {
      passedlink(path);
    } else if (e.folder) {
      if (loops(path, above)) continue;
      walkmirror(s, joined(rel, e.name), above, out);
      above->pop_back();
    } else {
      (*out)[joined(rel, e.name)].push_back(
          {wstr(), path, e.mtime, e.size, 0, 0});
    }
  }
}

// A stamp folder's saved version of the file named name, if it holds one:
// added to out under rel. False when the folder holds no such file, and is
// then a folder of the tree.
static bool stampversion(store* s, const wstr& rel, const wstr& name,
                         const entry& e, const wstr& path, copymap* out) {
  wstr saved = joined(path, name);
  WIN32_FIND_DATAW fd;
  if ((int)saved.size() > PATHMAX) return false;
  if (!BlGetOwnAttributes(saved.c_str(), &fd)) {
    if (!islinked(GetLastError())) return false;
    linkfound(saved, s->dst.size());  // the stamp folder is a link now
    return true;
  }
  if (isfolder(fd)) return false;
  if (islink(fd)) {
    passedlink(saved);
    return true;
  }
  // The save made the stamp folder and put the version in it: the folder's
  // last-write time is when the version was saved away.
  uint64_t mtime = ticksof(fd.ftLastWriteTime);
  (*out)[rel].push_back(
      {e.name, saved, mtime, sizeof_(fd), e.mtime ? e.mtime : mtime, 0});
  return true;
}

static void walkstore(store* s, const wstr& rel, const wstr& dir,
                      std::vector<FILEID>* above, copymap* out);

// The folder _BRIMLAKE_ inside the store: the saved versions of the root
// entries that storerel puts there, and nothing else.
static void walkmoved(store* s, const wstr& dir, std::vector<FILEID>* above,
                      copymap* out) {
  for (const entry& e : entries(s, dir)) {
    wstr path = joined(dir, e.name);
    if (storerel(e.name) != joined(VCNAME, e.name)) continue;
    if (e.link) {
      passedlink(path);
    } else if (e.folder && !loops(path, above)) {
      walkstore(s, e.name, path, above, out);
      above->pop_back();
    }
  }
}

// The saved versions in dir, the store's folder for rel. A stamp folder
// holding a file of the name rel ends in is a saved version of that file;
// every other folder stands for a folder of the tree. Files of the store's
// own (the run log) are not versions.
static void walkstore(store* s, const wstr& rel, const wstr& dir,
                      std::vector<FILEID>* above, copymap* out) {
  wstr name = basename(rel);
  for (const entry& e : entries(s, dir)) {
    if (!e.folder && !e.link) continue;
    wstr path = joined(dir, e.name);
    if (e.link) {
      passedlink(path);
      continue;
    }
    if (rel.empty() && BlSameName(e.name.c_str(), VCNAME)) {
      walkmoved(s, path, above, out);
      continue;
    }
    if (!name.empty() && isstamp(e.name) &&
        stampversion(s, rel, name, e, path, out))
      continue;
    if (loops(path, above)) continue;
    walkstore(s, joined(rel, e.name), path, above, out);
    above->pop_back();
  }
}

// The copies at path, which stands for rel: the mirror's (side 0) or the
// store's. Returns whether a copy or folder of them is there.
static bool collectat(store* s, int side, const wstr& path, const wstr& rel,
                      copymap* out) {
  if ((int)path.size() > PATHMAX) return false;  // nothing can be there
  // Reached without following a link below <dst>: a path that leads
  // through one, or is one, has no copies. <dst> itself is the user's,
  // followed as typed, and a folder (opendst made sure).
  WIN32_FIND_DATAW fd;
  if (path.size() == s->dst.size()) {
    fd.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
  } else if (!BlGetOwnAttributes(path.c_str(), &fd)) {
    DWORD err = GetLastError();
    if (islinked(err)) linkfound(path, s->dst.size());
    else if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND)
      failedlist(s, err, path);
    return false;
  }
  if (islink(fd)) {
    passedlink(path);
    return false;
  }
  if (!isfolder(fd)) {
    // A file of the mirror is a copy; the store's own files are not.
    if (side != 0 || rel.empty()) return false;
    (*out)[rel].push_back({wstr(), path, ticksof(fd.ftLastWriteTime),
                           sizeof_(fd), 0, 0});
    return true;
  }
  std::vector<FILEID> above;
  loops(path, &above);
  if (side == 0) walkmirror(s, rel, &above, out);
  else walkstore(s, rel, path, &above, out);
  return true;
}

bool collect(store* s, const wstr& rel, bool mirror, bool saved,
             copymap* out) {
  // The store itself is no part of the mirror, nor of its own tree.
  if (BlSameName(rel.substr(0, rel.find(SEP)).c_str(), VCNAME)) return false;
  bool found = false;
  if (mirror) found |= collectat(s, 0, joined(s->dst, rel), rel, out);
  if (saved) {
    wstr at = storerel(rel);
    found |= collectat(s, 1, joined(s->vc, at), rel, out);
    // Where the rule moved a path, what an earlier store kept at its own.
    if (at != rel) found |= collectat(s, 1, joined(s->vc, rel), rel, out);
  }
  return found;
}

void addcurrent(store* s, copymap* m) {
  for (auto& f : *m) {
    wstr path = joined(s->dst, f.first);
    WIN32_FIND_DATAW fd;
    if ((int)path.size() > PATHMAX || !BlGetOwnAttributes(path.c_str(), &fd) ||
        islink(fd) || isfolder(fd))
      continue;
    f.second.push_back(
        {wstr(), path, ticksof(fd.ftLastWriteTime), sizeof_(fd), 0, 0});
  }
}

// A stamp's number after the "-", 1 where there is none.
static unsigned long suffix(const wstr& stamp) {
  size_t k = stamp.find('-');
  if (k == wstr::npos) return 1;
  unsigned long n = 0;
  for (size_t i = k + 1; i < stamp.size() && n < 100000000ul; i++)
    n = n * 10 + (unsigned long)(stamp[i] - '0');
  return n;
}

static bool newer(const copyinfo& a, const copyinfo& b) {
  if (a.current() != b.current()) return a.current();
  if (a.saved != b.saved) return a.saved > b.saved;
  wstr x = a.stamp.substr(0, a.stamp.find('-'));
  wstr y = b.stamp.substr(0, b.stamp.find('-'));
  if (x.size() != y.size()) return x.size() > y.size();
  if (x != y) return x > y;
  return suffix(a.stamp) > suffix(b.stamp);
}

void newestfirst(copymap* m) {
  for (auto& f : *m) std::stable_sort(f.second.begin(), f.second.end(), newer);
}

int currentat(const std::vector<copyinfo>& copies, uint64_t asof) {
  // From the oldest copy on: the first one not yet saved away at asof.
  for (size_t i = copies.size(); i-- > 0;) {
    const copyinfo& c = copies[i];
    if (!c.current() && asof >= c.saved) continue;
    uint64_t from;
    if (i + 1 < copies.size())
      from = copies[i + 1].saved;
    else if (c.current())
      from = c.arrived;
    else
      from = std::min(c.mtime, c.saved);
    return asof >= from ? (int)i : -1;
  }
  return -1;
}
