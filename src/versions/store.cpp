// Reading the store and the mirror: which copies each file has.
#include <algorithm>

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

struct entry {
  wstr name;
  bool folder;
  uint64_t mtime, size;
};

// The entries of folder dir but "." and "..". One that could not be read
// gets its red line, and so does every entry whose path would be longer
// than a path buffer holds.
static std::vector<entry> entries(store* s, const wstr& dir) {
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
    if (err != ERROR_FILE_NOT_FOUND) failedlist(s, err, dir);
    return out;
  }
  do {
    wstr name = fd.cFileName;
    if (name == WTEXT(".") || name == WTEXT("..")) continue;
    if ((int)(dir.size() + 1 + name.size()) > PATHMAX) {
      failedlist(s, ERROR_FILENAME_EXCED_RANGE, joined(dir, name));
      continue;
    }
    out.push_back({name, (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                   ticksof(fd.ftLastWriteTime), sizeof_(fd)});
  } while (FindNextFileW(h, &fd));
  DWORD err = GetLastError();
  FindClose(h);
  if (err != ERROR_NO_MORE_FILES) failedlist(s, err, dir);
  return out;
}

// Whether a folder leads back to one of the folders above it (a link):
// such a folder is not walked.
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
    if (a.volume == id.volume && a.index == id.index) return true;
  above->push_back(id);
  return false;
}

// The mirror's files below rel (a folder), _BRIMLAKE_ left out.
static void walkmirror(store* s, const wstr& rel, std::vector<FILEID>* above,
                       copymap* out) {
  wstr dir = joined(s->dst, rel);
  for (const entry& e : entries(s, dir)) {
    if (rel.empty() && e.name == VCNAME) continue;
    wstr path = joined(dir, e.name);
    if (e.folder) {
      if (loops(path, above)) continue;
      walkmirror(s, joined(rel, e.name), above, out);
      above->pop_back();
    } else {
      (*out)[joined(rel, e.name)].push_back({wstr(), path, e.mtime, e.size});
    }
  }
}

// The saved versions below the store's folder for rel. A stamp folder
// holding a file of the name the folder's path ends in is a saved version
// of that file; every other folder stands for a folder of the tree. Files
// of the store's own (the run log) are not versions.
static void walkstore(store* s, const wstr& rel, std::vector<FILEID>* above,
                      copymap* out) {
  wstr dir = joined(s->vc, rel);
  wstr name = basename(rel);
  for (const entry& e : entries(s, dir)) {
    if (!e.folder) continue;
    wstr path = joined(dir, e.name);
    if (!name.empty() && isstamp(e.name)) {
      wstr saved = joined(path, name);
      WIN32_FIND_DATAW fd;
      if ((int)saved.size() <= PATHMAX &&
          GetFileAttributesExW(saved.c_str(), GetFileExInfoStandard, &fd) &&
          !(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        (*out)[rel].push_back(
            {e.name, saved, ticksof(fd.ftLastWriteTime), sizeof_(fd)});
        continue;
      }
    }
    if (loops(path, above)) continue;
    walkstore(s, joined(rel, e.name), above, out);
    above->pop_back();
  }
}

bool collect(store* s, const wstr& rel, bool mirror, bool saved,
             copymap* out) {
  bool found = false;
  // The store itself is no part of the mirror.
  if (rel.substr(0, rel.find(SEP)) == VCNAME) mirror = false;
  for (int side = 0; side < 2; side++) {
    if (side == 0 ? !mirror : !saved) continue;
    wstr path = joined(side == 0 ? s->dst : s->vc, rel);
    if ((int)path.size() > PATHMAX) continue;  // nothing can be there
    WIN32_FIND_DATAW fd;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &fd)) {
      DWORD err = GetLastError();
      if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND)
        failedlist(s, err, path);
      continue;
    }
    found = true;
    if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      // A file of the mirror is a copy; the store's own files are not.
      if (side == 0 && !rel.empty())
        (*out)[rel].push_back({wstr(), path, ticksof(fd.ftLastWriteTime),
                               sizeof_(fd)});
      continue;
    }
    std::vector<FILEID> above;
    loops(path, &above);
    if (side == 0) walkmirror(s, rel, &above, out);
    else walkstore(s, rel, &above, out);
  }
  return found;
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
  if (a.mtime != b.mtime) return a.mtime > b.mtime;
  if (a.current() != b.current()) return a.current();
  wstr x = a.stamp.substr(0, a.stamp.find('-'));
  wstr y = b.stamp.substr(0, b.stamp.find('-'));
  if (x.size() != y.size()) return x.size() > y.size();
  if (x != y) return x > y;
  return suffix(a.stamp) > suffix(b.stamp);
}

void newestfirst(copymap* m) {
  for (auto& f : *m) std::stable_sort(f.second.begin(), f.second.end(), newer);
}
