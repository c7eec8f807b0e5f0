// list, restore and prune.
#include <set>

#include "ids.h"
#include "versions.h"

using namespace plat;

static const WORD PLAIN = 7, GREEN = 10, RED = 12;

static void failed(DWORD code, const char* what, const wstr& path) {
  say(RED, std::to_string(code) + ": failed to " + what + " " + shown(path));
}

// Whether a file has a saved version among its copies.
static bool hassaved(const std::vector<copyinfo>& copies) {
  for (const copyinfo& c : copies)
    if (!c.current()) return true;
  return false;
}

int listcmd(store* s, const wstr& rel, bool saved) {
  copymap m;
  if (!collect(s, rel, true, true, &m) && !rel.empty() && !s->failed) {
    complain("no copies of " + shown(rel) + " in " + shown(s->dst));
    return EXIT_USAGE;
  }
  newestfirst(&m);
  for (const auto& f : m) {
    if (saved && !hassaved(f.second)) continue;
    for (const copyinfo& c : f.second)
      say(PLAIN, (c.current() ? std::string("current") : shown(c.stamp)) +
                     "\t" + std::to_string(c.size) + "\t" +
                     (c.current() ? std::string("current")
                                  : localtext(c.saved)) +
                     "\t" + shown(f.first));
  }
  return s->failed ? EXIT_FAILED : EXIT_OK;
}

// The parent of path by its text, or empty when it has none.
static wstr parentof(const wstr& path) {
  size_t k = path.rfind(SEP);
  if (k == wstr::npos) return wstr();
  return path.substr(0, k == 0 ? 1 : k);
}

// Whether path, or what it would be made as, lies inside the folder of
// identity root. The nearest part of it that exists is found by its text;
// from there upwards the folders are asked for by "..", so that links and
// ".." in the path are taken as the file system takes them.
static bool inside(const wstr& path, const FILEID& root) {
  wstr p = path;
  while (GetFileAttributesW(p.c_str()) == INVALID_FILE_ATTRIBUTES) {
    p = parentof(p);
    if (p.empty()) {
      p.assign(1, (WCHAR)'.');
      break;
    }
  }
  const WCHAR up[] = {SEP, '.', '.', 0};
  FILEID prev = {0, 0};
  for (int n = 0; n < PATHMAX; n++) {
    FILEID id;
    if (!BlGetFileIdentity(p.c_str(), &id)) {
      // Where ".." is not taken (Windows: a path below a root the layer
      // was told of, given in the extended form), up by the text instead.
      if (n == 0 || basename(p) != WTEXT("..")) return false;
      p = parentof(parentof(p));
      if (p.empty() || !BlGetFileIdentity(p.c_str(), &id)) return false;
    }
    if (sameid(id, root)) return true;
    if (n > 0 && sameid(id, prev)) return false;  // the top: its own parent
    prev = id;
    if ((int)p.size() + 3 <= PATHMAX) {
      p += up;
    } else {
      // No room to go up by name: go up by the text, as far as it leads.
      if (basename(p) == WTEXT("..")) return false;
      p = parentof(p);
      if (p.empty()) return false;
    }
  }
  return false;
}

// path with "." parts dropped and each ".." taken away with the part
// before it, by the text alone.
static wstr lexical(const wstr& path) {
  wstr lead;
  size_t i = 0;
  while (i < path.size() && path[i] == SEP) lead += path[i++];
  std::vector<wstr> parts;
  wstr part;
  for (; i <= path.size(); i++) {
    if (i < path.size() && path[i] != SEP) {
      part += path[i];
      continue;
    }
    if (part == WTEXT("..") && !parts.empty() && parts.back() != WTEXT(".."))
      parts.pop_back();
    else if (part == WTEXT("..") && lead.empty())
      parts.push_back(part);
    else if (!part.empty() && part != WTEXT(".") && part != WTEXT(".."))
      parts.push_back(part);
    part.clear();
  }
  wstr out = lead;
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += SEP;
    out += parts[k];
  }
  return out.empty() ? wstr(1, (WCHAR)'.') : out;
}

// Whether target lies inside the folder of identity root, taken either as
// the file system takes its ".." parts or by its text.
static bool targetinside(const wstr& target, const FILEID& root) {
  wstr t = target;
  for (WCHAR& c : t)
    if (c == '/') c = SEP;  // Windows takes either separator
  return inside(t, root) || inside(lexical(t), root);
}

static bool emptyfolder(const wstr& dir) {
  const WCHAR all[] = {SEP, '*', '.', '*', 0};
  wstr pattern = dir + all;
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(pattern.c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
  bool empty = true;
  do {
    wstr name = fd.cFileName;
    if (name != WTEXT(".") && name != WTEXT("..")) empty = false;
  } while (empty && FindNextFileW(h, &fd));
  FindClose(h);
  return empty;
}

// Makes the folders above path that are missing, from the top; each one
// made or found is remembered in made.
static void makeparents(const wstr& path, std::set<wstr>* made) {
  for (size_t i = 1; i < path.size(); i++) {
    if (path[i] != SEP || path[i - 1] == SEP) continue;
    wstr dir = path.substr(0, i);
    if (made->count(dir)) continue;
    CreateDirectoryW(dir.c_str(), nullptr);
    made->insert(dir);
  }
}

// Keeps in m what restore takes from rel, and returns whether that is one
// file, restored as the target, or a folder, whose files go into it. Where
// the store holds both a file and a folder of that path (the path was once
// one and then the other), what the mirror has now decides, and without it
// the file.
static bool takeonly(store* s, const wstr& rel, copymap* m) {
  bool asfile = false;
  if (!rel.empty()) {
    wstr now = joined(s->dst, rel);
    WIN32_FIND_DATAW fd;
    if ((int)now.size() <= PATHMAX && BlGetOwnAttributes(now.c_str(), &fd) &&
        !(fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
      asfile = !(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    else
      asfile = m->count(rel) > 0;
  }
  if (asfile) {
    for (auto i = m->begin(); i != m->end();)
      i = i->first == rel ? std::next(i) : m->erase(i);
  } else {
    m->erase(rel);
  }
  return asfile;
}

// Whether the target may be restored into: missing, or for a folder an
// empty folder, and not inside the destination. EXIT_OK, or the refusal's
// code once it has been said.
static int refused(store* s, const wstr& target, bool asfile) {
  DWORD ta = GetFileAttributesW(target.c_str());
  if (ta != INVALID_FILE_ATTRIBUTES) {
    if (asfile || !(ta & FILE_ATTRIBUTE_DIRECTORY)) {
      complain(shown(target) + " exists already; nothing was restored");
      return EXIT_USAGE;
    }
    if (!emptyfolder(target)) {
      complain(shown(target) + " is not empty; nothing was restored");
      return EXIT_USAGE;
    }
  } else {
    DWORD err = GetLastError();
    if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) {
      complain(shown(target) + " cannot be looked at (error " +
               std::to_string(err) + "); nothing was restored");
      return EXIT_USAGE;
    }
  }
  FILEID root;
  if (BlGetFileIdentity(s->dst.c_str(), &root) &&
      targetinside(target, root)) {
    complain(shown(target) + " is inside " + shown(s->dst) +
             ", which is never written to; nothing was restored");
    return EXIT_USAGE;
  }
  return EXIT_OK;
}

// When the mirror's copy c of a file with no saved version reached the
// destination: its change time, or where that cannot be had its last-write
// time.
static uint64_t arrival(const copyinfo& c) {
  FILETIME ft;
  if ((int)c.path.size() <= PATHMAX && BlGetChangeTime(c.path.c_str(), &ft))
    return ticksof(ft);
  return c.mtime;
}

// The copy of a file that restore takes: the mirror's as it is now, or the
// copy that was current at the time given.
static const copyinfo* pick(std::vector<copyinfo>* copies, const moment& asof) {
  if (asof.now) {
    for (const copyinfo& c : *copies)
      if (c.current()) return &c;
    return nullptr;
  }
  if (copies->size() == 1 && copies->front().current())
    copies->front().arrived = arrival(copies->front());
  int k = currentat(*copies, asof.last);
  return k < 0 ? nullptr : &(*copies)[(size_t)k];
}

// Where each file goes, and the copy it gets.
typedef std::vector<std::pair<wstr, const copyinfo*>> choice;
static choice choose(copymap* m, const wstr& rel, bool asfile,
                     const wstr& target, const moment& asof) {
  newestfirst(m);
  choice chosen;
  for (auto& f : *m) {
    const copyinfo* c = pick(&f.second, asof);
    if (!c) continue;
    wstr inner = asfile ? wstr()
                        : f.first.substr(rel.empty() ? 0 : rel.size() + 1);
    chosen.push_back({joined(target, inner), c});
  }
  return chosen;
}

// A restore refused because of a link: the link named, and the red line.
static bool linkedrestore(const wstr& link, const wstr& to) {
  passedlink(link);
  failed(ERROR_CANT_RESOLVE_FILENAME, "restore", to);
  return false;
}

// One copy restored as to, the folders above it made as needed. Neither
// the copy is read nor to written through a link found in the
// destination or below the target: such a file fails with
// ERROR_CANT_RESOLVE_FILENAME. The copy is read as the layer reaches
// everything below <dst>, never through a link; below the target each
// part is looked at before the folders are made, and again before the
// copy.
static bool restoreone(store* s, const copyinfo& c, const wstr& to,
                       size_t below, std::set<wstr>* made) {
  if ((int)to.size() > PATHMAX) {
    failed(ERROR_FILENAME_EXCED_RANGE, "restore", to);
    return false;
  }
  wstr link;
  if (throughlink(to, below, &link)) return linkedrestore(link, to);
  makeparents(to, made);
  if (throughlink(to, below, &link)) return linkedrestore(link, to);
  if (!CopyFileW(c.path.c_str(), to.c_str(), TRUE)) {
    DWORD err = GetLastError();
    if (islinked(err) && (throughlink(c.path, s->dst.size(), &link) ||
                          throughlink(to, below, &link)))
      return linkedrestore(link, to);
    failed(err, "restore", to);
    return false;
  }
  say(GREEN, "restored: " + shown(to));
  return true;
}

int restorecmd(store* s, const wstr& rel, const wstr& target,
               const moment& asof, const std::string& when) {
  copymap m;
  if (!collect(s, rel, true, true, &m) && !s->failed) {
    complain("no copies of " + shown(rel) + " in " + shown(s->dst));
    return EXIT_USAGE;
  }
  bool asfile = takeonly(s, rel, &m);
  // Refused before anything is made.
  if (int code = refused(s, target, asfile)) return code;
  choice chosen = choose(&m, rel, asfile, target, asof);
  if (chosen.empty()) {
    complain("nothing to restore: no copy of " +
             (rel.empty() ? std::string("anything") : shown(rel)) +
             (asof.now ? std::string(" is in the mirror (--as-of gives an "
                                     "earlier time)")
                       : " was in the destination at " + when));
    return s->failed ? EXIT_FAILED : EXIT_OK;
  }

  guardtarget(target, asfile);
  std::set<wstr> made;
  makeparents(target, &made);
  if (!asfile) {
    CreateDirectoryW(target.c_str(), nullptr);
    made.insert(target);
  }
  bool bad = s->failed;
  // The target is the user's, as typed; what is below it is looked at.
  for (const auto& c : chosen)
    if (!restoreone(s, *c.second, c.first, target.size(), &made)) bad = true;
  return bad ? EXIT_FAILED : EXIT_OK;
}

// The start of the last days days, 0 where that is before any time.
static uint64_t keptsince(int64_t days) {
  uint64_t now = nowticks();
  if (days < 0 || (uint64_t)days >= now / TICKS_PER_DAY) return 0;
  return now - (uint64_t)days * TICKS_PER_DAY;
}

// The brimlake temporaries beside the version at path, when they are all
// its stamp folder holds besides it; empty otherwise.
static std::vector<wstr> leftovers(store* s, const wstr& path) {
  wstr folder = parentof(path), name = basename(path);
  std::vector<wstr> temps;
  for (const entry& e : entries(s, folder)) {
    if (e.name == name) continue;
    if (e.link || e.folder || !istemporary(e.name)) return {};
    temps.push_back(joined(folder, e.name));
  }
  return temps;
}

// A removal refused because of a link below <dst>: named, and the red line.
static bool linkedremoval(store* s, const wstr& path) {
  linkfound(path, s->dst.size());
  failed(ERROR_CANT_RESOLVE_FILENAME, "remove", path);
  return false;
}

// Removes one file of the store, never through a link: the layer reaches
// its folder without following one. A link found as the file itself is
// left as it is.
static bool removefile(store* s, const wstr& path) {
  WIN32_FIND_DATAW fd;
  if (!BlGetOwnAttributes(path.c_str(), &fd)) {
    DWORD err = GetLastError();
    if (islinked(err)) return linkedremoval(s, path);
    failed(err, "remove", path);
    return false;
  }
  if (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    return linkedremoval(s, path);
  if (!BlDeleteFile(path.c_str())) {
    DWORD err = GetLastError();
    if (islinked(err)) return linkedremoval(s, path);
    failed(err, "remove", path);
    return false;
  }
  say(GREEN, "removed: " + shown(path));
  return true;
}

// Removes one saved version (or with apply unset, says it would), and its
// stamp folder when nothing else is in it but temporaries of brimlake's,
// which go first.
static bool removeversion(store* s, const copyinfo& c, bool apply) {
  std::vector<wstr> temps = leftovers(s, c.path);
  if (!apply) {
    say(PLAIN, "would remove: " + shown(c.path));
    for (const wstr& t : temps) say(PLAIN, "would remove: " + shown(t));
    return true;
  }
  if (!removefile(s, c.path)) return false;
  for (const wstr& t : temps)
    if (!removefile(s, t)) return false;
  wstr folder = parentof(c.path);
  if (!RemoveDirectoryW(folder.c_str())) {
    DWORD err = GetLastError();
    if (islinked(err)) return linkedremoval(s, folder);
    if (err != ERROR_DIR_NOT_EMPTY) {
      failed(err, "remove", folder);
      return false;
    }
  }
  return true;
}

// Whether prune keeps a saved version: --keep-last keeps the newer
// newest saved ones; --keep-within keeps every version saved away (and so
// current until then) at or after since, and a file's newest saved version
// when no mirror's copy is there after it, nothing newer being known.
struct rules {
  int64_t keeplast, keepwithin;  // -1 where not given
  uint64_t since;
};
static bool kept(const rules& r, int64_t newer, const copyinfo& c,
                 bool newest) {
  if (r.keeplast >= 0 && newer < r.keeplast) return true;
  return r.keepwithin >= 0 && (newest || c.saved >= r.since);
}

int prunecmd(store* s, int64_t keeplast, int64_t keepwithin, bool apply) {
  copymap m;
  collect(s, wstr(), false, true, &m);
  if (keepwithin >= 0) addcurrent(s, &m);
  newestfirst(&m);
  const rules r = {keeplast, keepwithin, keptsince(keepwithin)};
  bool bad = s->failed;
  uint64_t versions = 0, bytes = 0;
  for (const auto& f : m) {
    int64_t newer = 0;  // saved versions saved after this one
    for (size_t i = 0; i < f.second.size(); i++) {
      const copyinfo& c = f.second[i];
      if (c.current()) continue;
      bool keep = kept(r, newer++, c, i == 0);
      if (keep) continue;
      if (!removeversion(s, c, apply)) {
        bad = true;
        continue;
      }
      versions++;
      bytes += c.size;
    }
  }
  say(PLAIN, std::to_string(versions) + " versions, " + std::to_string(bytes) +
                 (apply ? " bytes removed" : " bytes would be removed"));
  return bad || s->failed ? EXIT_FAILED : EXIT_OK;
}
