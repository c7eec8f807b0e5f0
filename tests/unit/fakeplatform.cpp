#include "fakeplatform.h"

#include <string.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "civil.h"

namespace fake {

using namespace plat;

const uint64_t FS::NOW = 132500000000000000ull;  // a day in 2020

static const uint64_t TICKS_PER_SECOND = 10000000ull;
static const uint64_t TICKS_PER_DAY = TICKS_PER_SECOND * 86400ull;

// ---------------------------------------------------------------- strings

wstr P(const std::string& s) {
  wstr w;
  for (unsigned char c : s) w += c == '/' ? SEP : (WCHAR)c;
  return w;
}

wstr U(const std::string& s) {
  wstr w;
  for (unsigned char c : s) w += (WCHAR)c;
  return w;
}

argstr A(const std::string& s) {
  argstr a;
  for (unsigned char c : s)
    a += c == '/' ? (plat::ARGCHAR)SEP : (plat::ARGCHAR)c;
  return a;
}

std::string show(const wstr& s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string r;
  for (WCHAR c : s) {
    unsigned u = (unsigned)c;
    if (c == SEP) {
      r += '/';
    } else if (u >= 0x20 && u < 0x7F) {
      r += (char)u;
    } else {
      r += "\\u{";
      for (int k = 12; k >= 0; k -= 4) r += hex[(u >> k) & 15];
      r += "}";
    }
  }
  return r;
}

// ---------------------------------------------------------------- times


static const int64_t DAYS_1601_TO_1970 = 134774;

uint64_t ticks(int year, int month, int day, int hour, int minute,
               int second) {
  int64_t days = daysfromcivil(year, (unsigned)month, (unsigned)day) +
                 DAYS_1601_TO_1970;
  return (uint64_t)days * TICKS_PER_DAY +
         (uint64_t)(hour * 3600 + minute * 60 + second) * TICKS_PER_SECOND;
}

plat::FILETIME filetime(uint64_t t) {
  plat::FILETIME ft = {(DWORD)t, (DWORD)(t >> 32)};
  return ft;
}

uint64_t ticksof(const plat::FILETIME& ft) {
  return ((uint64_t)ft.dwHighDateTime << 32) | ft.dwLowDateTime;
}

static void totime(uint64_t t, SYSTEMTIME* st) { systemtimeofticks(t, st); }

// ---------------------------------------------------------------- the tree

static FS* current;

FS& fs() {
  if (!current) current = new FS();
  return *current;
}

void reset() {
  delete current;
  current = new FS();
}

FS::FS() {
  lasterror = 0;
  environment[U("BRIMLAKE_THREADS")] = U("1");
  root.kind = KDIR;
  root.id = nextid++;
  totime(NOW, &localnow);
}

static std::vector<wstr> split(const wstr& path) {
  std::vector<wstr> parts;
  wstr cur;
  for (WCHAR c : path) {
    if (c == SEP) {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  return parts;
}

static wstr joinparts(const std::vector<wstr>& parts, size_t n) {
  wstr r;
  for (size_t i = 0; i < n; i++) {
    r += SEP;
    r += parts[i];
  }
  return r;
}

bool Names::operator()(const wstr& a, const wstr& b) const {
  if (!blind) return a < b;
  auto low = [](WCHAR c) {
    return c >= 'A' && c <= 'Z' ? (WCHAR)(c - 'A' + 'a') : c;
  };
  return std::lexicographical_compare(
      a.begin(), a.end(), b.begin(), b.end(),
      [&](WCHAR x, WCHAR y) { return low(x) < low(y); });
}

void FS::caseblind(const Path& p) {
  mkdir(p);
  Node* n = find(p);
  n->children = Children(Names{true});
}

// A new folder node in dir: blind to case where dir is.
static void folderin(Node* dir, Node* n) {
  n->children = Children(Names{dir->children.key_comp().blind});
}

Node* FS::resolve(const wstr& path, DWORD* err, bool follow, int depth) {
  std::vector<wstr> parts = split(path);
  if (parts.empty() || depth > 40) {
    *err = depth > 40 ? ERROR_CANT_RESOLVE_FILENAME : ERROR_PATH_NOT_FOUND;
    return nullptr;
  }
  Node* cur = &root;
  for (size_t i = 0; i < parts.size(); i++) {
    bool last = i + 1 == parts.size();
    if (cur->kind != KDIR) {
      *err = ERROR_PATH_NOT_FOUND;
      return nullptr;
    }
    auto it = cur->children.find(parts[i]);
    if (it == cur->children.end()) {
      *err = last ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
      return nullptr;
    }
    Node* n = it->second.get();
    if (n->kind == KLINK && (follow || !last)) {
      n = resolve(n->target, err, true, depth + 1);
      if (!n) {
        if (!last) *err = ERROR_PATH_NOT_FOUND;
        return nullptr;
      }
    }
    cur = n;
  }
  return cur;
}

bool FS::belowguard(const wstr& path) const {
  return !guard.empty() && path.size() > guard.size() + 1 &&
         path.compare(0, guard.size(), guard) == 0 && path[guard.size()] == SEP;
}

bool FS::throughlink(const wstr& path) {
  if (!belowguard(path)) return false;
  for (size_t i = guard.size() + 1; i < path.size(); i++) {
    if (path[i] != SEP) continue;
    DWORD e;
    Node* n = resolve(path.substr(0, i), &e, false);
    if (!n) return false;
    if (n->kind == KLINK) return true;
  }
  return false;
}

Node* FS::parentof(const wstr& path, wstr* name, DWORD* err) {
  std::vector<wstr> parts = split(path);
  if (parts.empty()) {
    *err = ERROR_PATH_NOT_FOUND;
    return nullptr;
  }
  *name = parts.back();
  if (parts.size() == 1) return &root;
  Node* dir = resolve(joinparts(parts, parts.size() - 1), err);
  if (!dir || dir->kind != KDIR) {
    *err = ERROR_PATH_NOT_FOUND;
    return nullptr;
  }
  return dir;
}

// Makes the node at path, with the folders above it; replaces a node that
// is there already unless both are folders.
Node* FS::make(const wstr& path, Kind kind) {
  std::vector<wstr> parts = split(path);
  Node* cur = &root;
  for (size_t i = 0; i < parts.size(); i++) {
    bool last = i + 1 == parts.size();
    auto& slot = cur->children[parts[i]];
    if (last) {
      if (!slot || slot->kind != KDIR || kind != KDIR) {
        slot.reset(new Node());
        folderin(cur, slot.get());
        slot->kind = kind;
        slot->id = nextid++;
        slot->mtime = NOW;
      }
      return slot.get();
    }
    if (!slot) {
      slot.reset(new Node());
      folderin(cur, slot.get());
      slot->kind = KDIR;
      slot->id = nextid++;
      slot->mtime = NOW;
    }
    cur = slot.get();
    if (cur->kind == KLINK) {
      DWORD err;
      cur = resolve(cur->target, &err);
    }
  }
  return cur;
}

void FS::mkdir(const Path& p, uint64_t t) { make(p.w, KDIR)->mtime = t; }

void FS::file(const Path& p, const std::string& content, uint64_t t,
              DWORD attributes) {
  Node* n = make(p.w, KFILE);
  n->content = content;
  n->mtime = t;
  n->attributes = attributes;
}

void FS::link(const Path& p, const Path& target, uint64_t t) {
  Node* n = make(p.w, KLINK);
  n->target = target.w;
  n->mtime = t;
}

void FS::other(const Path& p, uint64_t t) { make(p.w, KOTHER)->mtime = t; }

static DWORD countid(const Node* n, uint64_t id) {
  DWORD k = n->kind == KFILE && n->id == id ? 1 : 0;
  for (const auto& c : n->children) k += countid(c.second.get(), id);
  return k;
}

DWORD FS::names(uint64_t id) const { return countid(&root, id); }

Node* FS::find(const Path& p) {
  DWORD err;
  return resolve(p.w, &err);
}

bool FS::isdir(const Path& p) {
  Node* n = find(p);
  return n && n->kind == KDIR;
}

std::string FS::content(const Path& p) {
  Node* n = find(p);
  return n ? n->content : std::string("<missing>");
}

uint64_t FS::mtime(const Path& p) {
  Node* n = find(p);
  return n ? n->mtime : 0;
}

static void listtree(const Node* n, const std::string& prefix,
                     std::vector<std::string>* out) {
  for (auto& kv : n->children) {
    const Node* c = kv.second.get();
    std::string name = prefix + show(kv.first);
    switch (c->kind) {
      case KDIR:
        out->push_back(name + "/ @" + std::to_string(c->mtime));
        listtree(c, name + "/", out);
        break;
      case KLINK:
        out->push_back(name + " -> " + show(c->target));
        break;
      case KOTHER:
        out->push_back(name + " (other)");
        break;
      case KFILE:
        out->push_back(name + " = " + c->content + " @" +
                       std::to_string(c->mtime) + " a" +
                       std::to_string(c->attributes));
        break;
    }
  }
}

std::vector<std::string> FS::tree(const Path& r) {
  std::vector<std::string> out;
  Node* n = find(r);
  if (n) listtree(n, "", &out);
  return out;
}

// ---------------------------------------------------------------- records

// Every operation the fake records, under the name it records it by, and
// whether a fault can be set on it (whether the operation asks faulted()).
// A fault on any other name would inject nothing and the test would pass
// all the same, so fail() refuses it loudly; record() and faulted() refuse
// names missing here, so that the list keeps up with the operations. An
// operation added to the fake is added here.
static const struct {
  const char* name;
  bool canfail;
} OPERATIONS[] = {
    {"FindFirstFileW", true},
    {"FindNextFileW", true},
    {"FindClose", false},
    {"GetFileAttributesW", true},
    {"GetFileAttributesExW", true},
    // CopyFileW and BlCopyFileFlushed alike: Call::arg tells them apart.
    {"CopyFileW", true},
    // CreateDirectoryW and BlCreateFolderLike alike: Call::like tells them
    // apart.
    {"CreateDirectoryW", true},
    {"GetLastError", false},
    {"SetLastError", false},
    {"GetStdHandle", false},
    {"SetConsoleTextAttribute", true},
    {"BlConsoleWrite", false},
    {"GetLocalTime", false},
    {"FileTimeToSystemTime", true},
    {"SystemTimeToTzSpecificLocalTime", true},
    {"MessageBoxW", false},
    {"BlGetFileIdentity", true},
    {"BlWidenArgument", false},
    {"BlOpenAppend", true},
    {"WriteFile", true},
    {"CloseHandle", false},
    {"BlSameName", false},
    {"BlUseRoot", false},
    {"BlGuardRoot", false},
    {"BlGuardAnotherRoot", false},
    {"CreateHardLinkW", true},
    {"DeleteFileW", true},
    {"SetFileAttributesW", true},
    {"BlIsRegularFile", true},
    {"BlSameContents", true},
    {"BlGetTimeResolution", true},
    {"BlGetTimeRange", true},
    {"BlLockFolder", true},
    {"BlPrefetchFolder", true},
    {"BlLinkForSave", true},
    {"BlLockOpenFile", true},
    {"BlErrorLine", false},
    {"BlGetOwnAttributes", true},
    {"BlGetChangeTime", true},
    {"BlDeleteFile", true},
    {"RemoveDirectoryW", true},
    {"BlOpenRead", true},
    {"ReadFile", true},
};

// 1: recorded and can fail; 0: recorded only; -1: not an operation here.
static int known(const std::string& op) {
  for (const auto& o : OPERATIONS)
    if (op == o.name) return o.canfail ? 1 : 0;
  return -1;
}

static std::string faultable() {
  std::string r;
  for (const auto& o : OPERATIONS)
    if (o.canfail) r += std::string(r.empty() ? "" : ", ") + o.name;
  return r;
}

void FS::fail(const std::string& op, DWORD code, const Path& path, int nth) {
  int k = known(op);
  if (k < 0) {
    ADD_FAILURE() << "fault on \"" << op << "\": the fake never records an "
                  << "operation of that name (a flushed copy is CopyFileW); "
                  << "faults can be set on " << faultable();
    return;
  }
  if (k == 0) {
    ADD_FAILURE() << "fault on \"" << op << "\": the fake records it but "
                  << "never fails it; faults can be set on " << faultable();
    return;
  }
  Fault f;
  f.op = op;
  f.path = path.w;
  f.nth = nth;
  f.code = code;
  faults.push_back(f);
}

static thread_local DWORD threaderror;

ThreadError::operator DWORD() const { return threaderror; }
ThreadError& ThreadError::operator=(DWORD code) {
  threaderror = code;
  return *this;
}

void FS::record(const std::string& op, const wstr& path, const wstr& path2,
                long arg) {
  if (known(op) < 0)
    ADD_FAILURE() << "the fake records \"" << op << "\", missing from its "
                  << "list of operations";
  Call c;
  c.op = op;
  c.path = path;
  c.path2 = path2;
  c.arg = arg;
  calls.push_back(c);
  if (hook) hook(c);
}

void FS::volume(const Path& r, DWORD ticks, bool links) {
  volumes.push_back({r.w, volumes.size() + 2, ticks, links});
}

void FS::volume(const Path& r, DWORD ticks, int64_t earliest,
                int64_t latest) {
  volumes.push_back({r.w, volumes.size() + 2, ticks, true, earliest, latest});
}

const FS::Volume& FS::volumeof(const wstr& path) const {
  static const Volume whole = {wstr(), 1, 1, true};
  const Volume* best = &whole;
  for (const Volume& v : volumes) {
    bool under = path.compare(0, v.root.size(), v.root) == 0 &&
                 (path.size() == v.root.size() || path[v.root.size()] == SEP);
    if (under && v.root.size() >= best->root.size()) best = &v;
  }
  return *best;
}

bool FS::faulted(const std::string& op, const wstr& path, const wstr& path2) {
  if (known(op) != 1)
    ADD_FAILURE() << "the fake fails \"" << op << "\", listed as an "
                  << "operation it never fails";
  for (Fault& f : faults) {
    if (f.op != op) continue;
    if (!f.path.empty() && f.path != path && f.path != path2) continue;
    f.seen++;
    if (f.nth == 0 || f.seen == f.nth) {
      lasterror = f.code;
      return true;
    }
  }
  return false;
}

std::vector<std::string> FS::ops() const {
  std::vector<std::string> r;
  for (const Call& c : calls) r.push_back(c.op);
  return r;
}

std::vector<std::string> FS::paths(const std::string& op) const {
  std::vector<std::string> r;
  for (const Call& c : calls)
    if (c.op == op) r.push_back(show(c.path));
  return r;
}

static std::string traced(const Call& c) {
  std::string s = c.op;
  if (!c.path.empty()) s += " " + show(c.path);
  if (!c.path2.empty()) s += " -> " + show(c.path2);
  return s;
}

static bool named(const std::vector<std::string>& names, const Call& c) {
  return std::find(names.begin(), names.end(), c.op) != names.end();
}

std::vector<std::string> FS::trace(
    const std::vector<std::string>& keep) const {
  std::vector<std::string> r;
  for (const Call& c : calls)
    if (keep.empty() || named(keep, c)) r.push_back(traced(c));
  return r;
}

std::vector<std::string> FS::traceexcept(
    const std::vector<std::string>& except) const {
  std::vector<std::string> r;
  for (const Call& c : calls)
    if (!named(except, c)) r.push_back(traced(c));
  return r;
}

int FS::count(const std::string& op) const {
  int n = 0;
  for (const Call& c : calls)
    if (c.op == op) n++;
  return n;
}

std::string FS::out() const {
  std::string r;
  for (const ConsoleLine& l : console) r += l.text;
  return r;
}

// ---------------------------------------------------------------- enumeration

static void fillinfo(const Node* n, WIN32_FIND_DATAW* fd) {
  DWORD a = n->attributes;
  if (n->kind == KDIR) a |= FILE_ATTRIBUTE_DIRECTORY;
  if (n->kind == KLINK) a |= FILE_ATTRIBUTE_DIRECTORY | 0x400;  // reparse
  if (a == 0) a = FILE_ATTRIBUTE_NORMAL;
  fd->dwFileAttributes = a;
  fd->ftCreationTime = filetime(n->mtime);
  fd->ftLastAccessTime = filetime(n->mtime);
  fd->ftLastWriteTime = filetime(n->mtime);
  fd->nFileSizeHigh = (DWORD)((uint64_t)n->content.size() >> 32);
  fd->nFileSizeLow = (DWORD)n->content.size();
}

static void setname(WIN32_FIND_DATAW* fd, const wstr& name) {
  size_t n = std::min(name.size(), (size_t)259);
  for (size_t i = 0; i < n; i++) fd->cFileName[i] = name[i];
  fd->cFileName[n] = 0;
  fd->cAlternateFileName[0] = 0;
}

// Entries come in name order and are looked up as they are asked for, so a
// folder made during the enumeration shows up if its name comes later.
bool FS::next(Enum& e, WIN32_FIND_DATAW* fd) {
  for (;;) {
    // Phases: ".", "..", the entries, done; or with dotslast the entries,
    // ".", "..", done.
    int dots = dotslast ? 1 : 0;  // the phase of "." (".." follows)
    int entries = dotslast ? 0 : 2;
    if (e.phase == dots || e.phase == dots + 1) {
      fillinfo(e.dir, fd);
      setname(fd, e.phase == dots ? U(".") : U(".."));
      e.phase++;
      return true;
    }
    if (e.phase == entries) {
      auto it = e.started ? e.dir->children.upper_bound(e.last)
                          : e.dir->children.begin();
      if (it != e.dir->children.end()) {
        e.started = true;
        e.last = it->first;
        fillinfo(it->second.get(), fd);
        setname(fd, it->first);
        return true;
      }
      e.phase = dotslast ? 1 : 3;
      continue;
    }
    return false;
  }
}

}  // namespace fake

// ---------------------------------------------------------------- plat

namespace plat {

using fake::fs;
using fake::wstr;

HANDLE const INVALID_HANDLE_VALUE = (HANDLE)(intptr_t)-1;

static HANDLE const CONSOLE = (HANDLE)(intptr_t)7;

static wstr str(const WCHAR* s) { return s ? wstr(s) : wstr(); }

// The opening every operation shares. begin records op on p (and p2,
// arg) and is false when a fault set on it fires, with the fault's code as
// the last error. found and holder look p up: the node it names, or the
// folder that would hold it with its name there; null with the lookup's
// code as the last error when there is none. lookup is begin, then found.
static bool begin(const char* op, const wstr& p, const wstr& p2 = wstr(),
                  long arg = 0) {
  fake::FS& f = fs();
  f.record(op, p, p2, arg);
  return !f.faulted(op, p, p2);
}

static fake::Node* found(const wstr& p, bool follow = true) {
  fake::FS& f = fs();
  DWORD err;
  fake::Node* n = f.resolve(p, &err, follow);
  if (!n) f.lasterror = err;
  return n;
}

static fake::Node* holder(const wstr& p, wstr* name) {
  fake::FS& f = fs();
  DWORD err;
  fake::Node* dir = f.parentof(p, name, &err);
  if (!dir) f.lasterror = err;
  return dir;
}

static fake::Node* lookup(const char* op, const wstr& p) {
  return begin(op, p) ? found(p) : nullptr;
}

// lookup for an attribute query: below the guarded root the name's own
// node (a link as a link), and no way through a link.
static fake::Node* ownlookup(const char* op, const wstr& p) {
  fake::FS& f = fs();
  if (!begin(op, p)) return nullptr;
  if (f.throughlink(p)) {
    f.lasterror = ERROR_CANT_RESOLVE_FILENAME;
    return nullptr;
  }
  return found(p, !f.belowguard(p));
}

HANDLE FindFirstFileW(const WCHAR* pattern, WIN32_FIND_DATAW* fd) {
  std::lock_guard<std::recursive_mutex> guard(fs().mu);
  fake::FS& f = fs();
  wstr p = str(pattern);
  if (!begin("FindFirstFileW", p)) return INVALID_HANDLE_VALUE;
  wstr tail = wstr(1, SEP) + fake::U("*.*");
  if (p.size() < tail.size() || p.compare(p.size() - 4, 4, tail) != 0) {
    f.lasterror = ERROR_INVALID_PARAMETER;
    return INVALID_HANDLE_VALUE;
  }
  DWORD err;
  fake::Node* dir = f.resolve(p.substr(0, p.size() - 4), &err);
  if (!dir || dir->kind != fake::KDIR) {
    f.lasterror = ERROR_PATH_NOT_FOUND;
    return INVALID_HANDLE_VALUE;
  }
  fake::FS::Enum e = {dir, p, 0, wstr(), false};
  if (!f.next(e, fd)) {
    f.lasterror = ERROR_FILE_NOT_FOUND;
    return INVALID_HANDLE_VALUE;
  }
  int h = f.nexthandle++;
  f.enums[h] = e;
  return (HANDLE)(intptr_t)h;
}

BOOL FindNextFileW(HANDLE h, WIN32_FIND_DATAW* fd) {
  std::lock_guard<std::recursive_mutex> guard(fs().mu);
  fake::FS& f = fs();
  auto it = f.enums.find((int)(intptr_t)h);
  wstr p = it == f.enums.end() ? wstr() : it->second.pattern;
  f.record("FindNextFileW", p);
  if (it == f.enums.end()) {
    f.lasterror = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  if (f.faulted("FindNextFileW", p)) return FALSE;
  if (!f.next(it->second, fd)) {
    f.lasterror = ERROR_NO_MORE_FILES;
    return FALSE;
  }
  return TRUE;
}

BOOL FindClose(HANDLE h) {
  std::lock_guard<std::recursive_mutex> guard(fs().mu);
  fake::FS& f = fs();
  auto it = f.enums.find((int)(intptr_t)h);
  f.record("FindClose", it == f.enums.end() ? wstr() : it->second.pattern);
  if (it == f.enums.end()) {
    f.lasterror = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  f.enums.erase(it);
  return TRUE;
}

DWORD GetFileAttributesW(const WCHAR* path) {
  std::lock_guard<std::recursive_mutex> guard(fs().mu);
  fake::Node* n = ownlookup("GetFileAttributesW", str(path));
  if (!n) return INVALID_FILE_ATTRIBUTES;
  WIN32_FIND_DATAW fd;
  fake::fillinfo(n, &fd);
  return fd.dwFileAttributes;
}

BOOL GetFileAttributesExW(const WCHAR* path, GET_FILEEX_INFO_LEVELS level,
                          void* info) {
  std::lock_guard<std::recursive_mutex> guard(fs().mu);
  fake::FS& f = fs();
  fake::Node* n = ownlookup("GetFileAttributesExW", str(path));
  if (level != GetFileExInfoStandard) {
    f.lasterror = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  if (!n) return FALSE;
  // Only the leading fields, as the real call fills them.
  WIN32_FIND_DATAW fd;
  fake::fillinfo(n, &fd);
  WIN32_FIND_DATAW* out = (WIN32_FIND_DATAW*)info;
  out->dwFileAttributes = fd.dwFileAttributes;
  out->ftCreationTime = fd.ftCreationTime;
  out->ftLastAccessTime = fd.ftLastAccessTime;
  out->ftLastWriteTime = fd.ftLastWriteTime;
  out->nFileSizeHigh = fd.nFileSizeHigh;
  out->nFileSizeLow = fd.nFileSizeLow;
  // The count of names, as the POSIX layer's stat gives it.
  out->dwReserved1 = n->kind == fake::KFILE ? f.names(n->id) : 0;
  return TRUE;
}

// Both copies are recorded as CopyFileW; arg tells them apart: 0 a plain
// copy, 1 fail-if-exists, 2 a flushed copy.
static BOOL copyfile(const WCHAR* src, const WCHAR* dst, BOOL failifexists,
                     long kind) {
  fake::FS& f = fs();
  wstr s = str(src), d = str(dst);
  if (!begin("CopyFileW", s, d, kind)) return FALSE;
  fake::Node* from = found(s);
  if (!from) return FALSE;
  if (from->kind != fake::KFILE) {
    f.lasterror = ERROR_ACCESS_DENIED;
    return FALSE;
  }
  wstr name;
  fake::Node* dir = holder(d, &name);
  if (!dir) return FALSE;
  DWORD err;
  auto it = dir->children.find(name);
  fake::Node* to = nullptr;
  if (it != dir->children.end()) {
    to = it->second.get();
    if (to->kind == fake::KLINK) to = f.resolve(d, &err);
    if (!to || to->kind != fake::KFILE) {
      f.lasterror = ERROR_ACCESS_DENIED;
      return FALSE;
    }
    if (failifexists) {
      f.lasterror = ERROR_FILE_EXISTS;
      return FALSE;
    }
  }
  if (to == from) return TRUE;
  std::string content = from->content;
  const fake::FS::Volume& vol = f.volumeof(d);
  DWORD step = vol.ticks;
  uint64_t t = from->mtime / step * step;
  if ((int64_t)from->mtime < vol.earliest) t = (uint64_t)vol.earliest;
  if ((int64_t)from->mtime > vol.latest) t = (uint64_t)vol.latest;
  DWORD a = from->attributes;
  // Replaced whole, as a new file under the old name.
  std::unique_ptr<fake::Node> n(new fake::Node());
  n->kind = fake::KFILE;
  n->content = content;
  n->mtime = t;
  n->attributes = a;
  n->id = f.nextid++;
  if (to && it->second->kind != fake::KLINK) {
    it->second = std::move(n);
  } else if (to) {
    *to = std::move(*n);
  } else {
    dir->children[name] = std::move(n);
  }
  return TRUE;
}

BOOL CopyFileW(const WCHAR* src, const WCHAR* dst, BOOL failifexists) {
  std::lock_guard<std::recursive_mutex> guard(fs().mu);
  return copyfile(src, dst, failifexists, failifexists ? 1 : 0);
}

BOOL BlCopyFileFlushed(const WCHAR* src, const WCHAR* dst) {
  std::lock_guard<std::recursive_mutex> guard(fs().mu);
  return copyfile(src, dst, FALSE, 2);
}

// CreateDirectoryW and BlCreateFolderLike alike, both traced as
// CreateDirectoryW: Call::like tells them apart.
static BOOL makefolder(const WCHAR* path, const WCHAR* like) {
  fake::FS& f = fs();
  wstr p = str(path);
  f.record("CreateDirectoryW", p);
  f.calls.back().like = str(like);
  if (f.faulted("CreateDirectoryW", p)) return FALSE;
  if (f.throughlink(p)) {
    f.lasterror = ERROR_CANT_RESOLVE_FILENAME;
    return FALSE;
  }
  wstr name;
  DWORD err;
  fake::Node* dir = f.parentof(p, &name, &err);
  if (!dir) {
    f.lasterror = err;
    return FALSE;
  }
  if (dir->children.count(name)) {
    f.lasterror = ERROR_ALREADY_EXISTS;
    return FALSE;
  }
  std::unique_ptr<fake::Node> n(new fake::Node());
  fake::folderin(dir, n.get());
  n->kind = fake::KDIR;
  n->mtime = fake::FS::NOW;
  n->id = f.nextid++;
  dir->children[name] = std::move(n);
  return TRUE;
}

BOOL CreateDirectoryW(const WCHAR* path, const void*) {
  std::lock_guard<std::recursive_mutex> guard(fs().mu);
  return makefolder(path, nullptr);
}

BOOL BlCreateFolderLike(const WCHAR* path, const WCHAR* model) {
  std::lock_guard<std::recursive_mutex> guard(fs().mu);
  return makefolder(path, model);
}

DWORD GetLastError() {
  std::lock_guard<std::recursive_mutex> guard(fs().mu);
  fake::FS& f = fs();
  f.record("GetLastError", wstr(), wstr(), (long)f.lasterror);
  return f.lasterror;
}

void SetLastError(DWORD code) {
  std::lock_guard<std::recursive_mutex> guard(fs().mu);
  fake::FS& f = fs();
  f.record("SetLastError", wstr(), wstr(), (long)code);
  f.lasterror = code;
}

DWORD GetEnvironmentVariableW(const WCHAR* name, WCHAR* buf, DWORD size) {
  std::lock_guard<std::recursive_mutex> guard(fs().mu);
  fake::FS& f = fs();
  auto it = f.environment.find(str(name));
  if (it == f.environment.end()) {
    f.lasterror = ERROR_ENVVAR_NOT_FOUND;
    return 0;
  }
  const wstr& v = it->second;
  if (v.size() + 1 > size) return (DWORD)v.size() + 1;
  for (size_t i = 0; i < v.size(); i++) buf[i] = v[i];
  buf[v.size()] = 0;
  return (DWORD)v.size();
}

HANDLE GetStdHandle(DWORD which) {
  std::lock_guard<std::recursive_mutex> guard(fs().mu);
  fake::FS& f = fs();
  f.record("GetStdHandle", wstr(), wstr(), (long)which);
  if (which != STD_OUTPUT_HANDLE) {
    f.lasterror = ERROR_INVALID_PARAMETER;
    return INVALID_HANDLE_VALUE;
  }
  return CONSOLE;
}

BOOL SetConsoleTextAttribute(HANDLE console, WORD attributes) {
  std::lock_guard<std::recursive_mutex> guard(fs().mu);
  fake::FS& f = fs();
  f.record("SetConsoleTextAttribute", wstr(), wstr(), attributes);
  if (console != CONSOLE || f.redirected) {
    f.lasterror = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  if (f.faulted("SetConsoleTextAttribute", wstr())) return FALSE;
  f.colour = attributes;
  return TRUE;
}

void BlConsoleWrite(const char* bytes, size_t n) {
  std::lock_guard<std::recursive_mutex> guard(fs().mu);
  fake::FS& f = fs();
  f.record("BlConsoleWrite", wstr(), wstr(), (long)n);
  f.console.push_back({f.colour, std::string(bytes, n)});
}

void GetLocalTime(SYSTEMTIME* st) {
  std::lock_guard<std::recursive_mutex> guard(fs().mu);
  fake::FS& f = fs();
  f.record("GetLocalTime");
  *st = f.localnow;
}

uint64_t GetTickCount64() {
  std::lock_guard<std::recursive_mutex> guard(fs().mu);
  return fs().tickms;
}

BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st) {
  std::lock_guard<std::recursive_mutex> guard(fs().mu);
  fake::FS& f = fs();
  f.record("FileTimeToSystemTime", wstr(), wstr(), 0);
  if (f.faulted("FileTimeToSystemTime", wstr())) return FALSE;
  uint64_t t = fake::ticksof(*ft);
  if (t >= 0x8000000000000000ull) {
    f.lasterror = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  fake::totime(t, st);
  return TRUE;
}

// The clock: NOW, the time given to what the fake creates.
void GetSystemTimeAsFileTime(FILETIME* ft) {
  *ft = fake::filetime(fake::FS::NOW);
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft) {
  if (st->wYear < 1601 || st->wYear > 30827 || st->wMonth < 1 ||
      st->wMonth > 12 || st->wDay < 1 ||
      st->wDay > daysinmonth(st->wYear, st->wMonth) || st->wHour > 23 ||
      st->wMinute > 59 || st->wSecond > 59 || st->wMilliseconds > 999) {
    fs().lasterror = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  *ft = fake::filetime(fake::ticks(st->wYear, st->wMonth, st->wDay,
                                   st->wHour, st->wMinute, st->wSecond) +
                       (uint64_t)st->wMilliseconds * 10000);
  return TRUE;
}

// Local to UTC by the fixed offset (a zone with a rule is not taken).
BOOL TzSpecificLocalTimeToSystemTime(const void* zone, const SYSTEMTIME* local,
                                     SYSTEMTIME* utc) {
  std::lock_guard<std::recursive_mutex> guard(fs().mu);
  fake::FS& f = fs();
  FILETIME ft;
  if (zone || !SystemTimeToFileTime(local, &ft)) {
    f.lasterror = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  int64_t t = (int64_t)fake::ticksof(ft) -
              (int64_t)f.offsetminutes * 60 * (int64_t)fake::TICKS_PER_SECOND;
  if (t < 0) {
    f.lasterror = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  fake::totime((uint64_t)t, utc);
  return TRUE;
}

BOOL SystemTimeToTzSpecificLocalTime(const void* zone, const SYSTEMTIME* utc,
                                     SYSTEMTIME* local) {
  std::lock_guard<std::recursive_mutex> guard(fs().mu);
  fake::FS& f = fs();
  f.record("SystemTimeToTzSpecificLocalTime");
  // What a failed conversion leaves in *local is not to be relied on: the
  // fake leaves nonsense there.
  if (f.faulted("SystemTimeToTzSpecificLocalTime", wstr())) {
    *local = SYSTEMTIME{9999, 99, 9, 99, 99, 99, 99, 999};
    return FALSE;
  }
  if (zone || utc->wYear < 1601 || utc->wYear > 30827 || utc->wMonth < 1 ||
      utc->wMonth > 12 || utc->wDay < 1 || utc->wDay > 31 ||
      utc->wHour > 23 || utc->wMinute > 59 || utc->wSecond > 59 ||
      utc->wMilliseconds > 999) {
    f.lasterror = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  int offset = f.zone ? f.zone(*utc) : f.offsetminutes;
  int64_t t = (int64_t)fake::ticks(utc->wYear, utc->wMonth, utc->wDay,
                                   utc->wHour, utc->wMinute, utc->wSecond) +
              (int64_t)utc->wMilliseconds * 10000 +
              (int64_t)offset * 60 * (int64_t)fake::TICKS_PER_SECOND;
  if (t < 0) {
    *local = SYSTEMTIME{9999, 99, 9, 99, 99, 99, 99, 999};
    f.lasterror = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  fake::totime((uint64_t)t, local);
  if (local->wYear > 30827) {
    f.lasterror = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  return TRUE;
}

int MessageBoxW(HANDLE, const WCHAR* text, const WCHAR* caption,
                unsigned type) {
  std::lock_guard<std::recursive_mutex> guard(fs().mu);
  fake::FS& f = fs();
  f.record("MessageBoxW", str(text), str(caption), (long)type);
  f.messages.push_back({str(text), str(caption), type});
  return 1;  // IDOK
}

BOOL BlGetFileIdentity(const WCHAR* path, FILEID* id) {
  std::lock_guard<std::recursive_mutex> guard(fs().mu);
  fake::FS& f = fs();
  wstr p = str(path);
  fake::Node* n = lookup("BlGetFileIdentity", p);
  if (!n) return FALSE;
  id->volume = f.volumeof(p).id;
  id->index = n->id;
  return TRUE;
}

int BlWidenArgument(WCHAR* buf, int cap, const ARGCHAR* arg) {
  std::lock_guard<std::recursive_mutex> guard(fs().mu);
  fake::FS& f = fs();
  int n = 0;
  while (arg[n]) n++;
  wstr w;
  for (int i = 0; i < n; i++) w += (WCHAR)(unsigned)(
      sizeof(ARGCHAR) == 1 ? (unsigned char)arg[i] : (unsigned)arg[i]);
  f.record("BlWidenArgument", w);
  if (n + 1 > cap) {
    f.lasterror = ERROR_FILENAME_EXCED_RANGE;
    return -1;
  }
  for (int i = 0; i < n; i++) buf[i] = w[i];
  buf[n] = 0;
  return n;
}

WCHAR BlForbiddenChar(const WCHAR* path) {
  std::lock_guard<std::recursive_mutex> guard(fs().mu);
  if (!fs().windowsnames) return 0;
  for (const WCHAR* p = path; *p; p++)
    if (*p < 0x20 || (*p < 0x80 && strchr("\"<>|?*:", (char)*p)))
      return *p;
  return 0;
}

BOOL BlSameName(const WCHAR* a, const WCHAR* b) {
  std::lock_guard<std::recursive_mutex> guard(fs().mu);
  fake::FS& f = fs();
  wstr x = str(a), y = str(b);
  f.record("BlSameName", x, y);
  if (x.size() != y.size()) return FALSE;
  for (size_t i = 0; i < x.size(); i++) {
    WCHAR c = x[i], d = y[i];
    if (f.ignorecase) {
      if (c >= 'a' && c <= 'z') c = (WCHAR)(c - 'a' + 'A');
      if (d >= 'a' && d <= 'z') d = (WCHAR)(d - 'a' + 'A');
    }
    if (c != d) return FALSE;
  }
  return TRUE;
}

void BlUseRoot(const WCHAR* root) {
  std::lock_guard<std::recursive_mutex> guard(fs().mu);
  fake::FS& f = fs();
  f.record("BlUseRoot", str(root));
  f.roots.push_back(str(root));
}

void BlGuardRoot(const WCHAR* root) {
  std::lock_guard<std::recursive_mutex> guard(fs().mu);
  fake::FS& f = fs();
  f.record("BlGuardRoot", str(root));
  f.guard = str(root);
}

// Recorded only: the fake guards the destination alone.
void BlGuardAnotherRoot(const WCHAR* root) {
  std::lock_guard<std::recursive_mutex> guard(fs().mu);
  fs().record("BlGuardAnotherRoot", str(root));
}


HANDLE BlOpenAppend(const WCHAR* path) {
  std::lock_guard<std::recursive_mutex> guard(fs().mu);
  fake::FS& f = fs();
  wstr p = str(path);
  if (!begin("BlOpenAppend", p)) return INVALID_HANDLE_VALUE;
  wstr name;
  fake::Node* dir = holder(p, &name);
  if (!dir) return INVALID_HANDLE_VALUE;
  DWORD err;
  fake::Node* n = f.resolve(p, &err);
  if (n && (n->kind != fake::KFILE ||
            (n->attributes & FILE_ATTRIBUTE_READONLY))) {
    f.lasterror = ERROR_ACCESS_DENIED;
    return INVALID_HANDLE_VALUE;
  }
  if (!n) {
    std::unique_ptr<fake::Node> made(new fake::Node());
    made->kind = fake::KFILE;
    made->mtime = fake::FS::NOW;
    made->id = f.nextid++;
    dir->children[name] = std::move(made);
  }
  int h = f.nexthandle++;
  f.files[h] = {p};
  f.opens++;
  return (HANDLE)(intptr_t)h;
}

BOOL WriteFile(HANDLE h, const void* data, DWORD n, DWORD* written, void*) {
  std::lock_guard<std::recursive_mutex> guard(fs().mu);
  fake::FS& f = fs();
  auto it = f.files.find((int)(intptr_t)h);
  wstr p = it == f.files.end() ? wstr() : it->second.path;
  f.record("WriteFile", p, wstr(), (long)n);
  f.writes.push_back(n);
  if (written) *written = 0;
  if (it == f.files.end()) {
    f.lasterror = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  if (f.faulted("WriteFile", p)) return FALSE;
  DWORD err;
  fake::Node* node = f.resolve(p, &err);
  if (!node || node->kind != fake::KFILE) {
    f.lasterror = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  node->content.append((const char*)data, n);
  if (written) *written = n;
  return TRUE;
}

HANDLE BlOpenRead(const WCHAR* path) {
  std::lock_guard<std::recursive_mutex> guard(fs().mu);
  fake::FS& f = fs();
  wstr p = str(path);
  fake::Node* n = begin("BlOpenRead", p) ? found(p, false) : nullptr;
  if (!n) return INVALID_HANDLE_VALUE;
  if (n->kind != fake::KFILE) {
    f.lasterror = n->kind == fake::KLINK ? ERROR_CANT_RESOLVE_FILENAME
                                         : ERROR_ACCESS_DENIED;
    return INVALID_HANDLE_VALUE;
  }
  int h = f.nexthandle++;
  f.files[h] = {p};
  return (HANDLE)(intptr_t)h;
}

BOOL ReadFile(HANDLE h, void* data, DWORD n, DWORD* got, void*) {
  std::lock_guard<std::recursive_mutex> guard(fs().mu);
  fake::FS& f = fs();
  auto it = f.files.find((int)(intptr_t)h);
  wstr p = it == f.files.end() ? wstr() : it->second.path;
  f.record("ReadFile", p, wstr(), (long)n);
  *got = 0;
  if (it == f.files.end()) {
    f.lasterror = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  if (f.faulted("ReadFile", p)) return FALSE;
  DWORD err;
  fake::Node* node = f.resolve(p, &err);
  if (!node || node->kind != fake::KFILE) {
    f.lasterror = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  size_t at = it->second.at;
  size_t take = at < node->content.size()
                    ? std::min((size_t)n, node->content.size() - at)
                    : 0;
  memcpy(data, node->content.data() + at, take);
  it->second.at += take;
  *got = (DWORD)take;
  return TRUE;
}

BOOL CloseHandle(HANDLE h) {
  std::lock_guard<std::recursive_mutex> guard(fs().mu);
  fake::FS& f = fs();
  auto lock = f.locks.find((int)(intptr_t)h);
  if (lock != f.locks.end()) {
    f.record("CloseHandle", lock->second);
    f.locks.erase(lock);
    return TRUE;
  }
  auto it = f.files.find((int)(intptr_t)h);
  f.record("CloseHandle", it == f.files.end() ? wstr() : it->second.path);
  if (it == f.files.end()) {
    f.lasterror = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  f.files.erase(it);
  f.closes++;
  return TRUE;
}

// The second name newname for the file existing names.
static BOOL hardlink(fake::FS& f, const wstr& n, const wstr& e) {
  fake::Node* from = found(e, false);
  if (!from) return FALSE;
  if (from->kind != fake::KFILE) {
    f.lasterror = ERROR_ACCESS_DENIED;
    return FALSE;
  }
  const fake::FS::Volume& vn = f.volumeof(n);
  if (vn.id != f.volumeof(e).id) {
    f.lasterror = ERROR_NOT_SAME_DEVICE;
    return FALSE;
  }
  if (!vn.links) {
    f.lasterror = ERROR_INVALID_FUNCTION;
    return FALSE;
  }
  wstr name;
  fake::Node* dir = holder(n, &name);
  if (!dir) return FALSE;
  if (dir->children.count(name)) {
    f.lasterror = ERROR_ALREADY_EXISTS;
    return FALSE;
  }
  // The fake never changes a file in place (a copy replaces it whole), so
  // a second node with the same identity is the same file.
  std::unique_ptr<fake::Node> made(new fake::Node());
  made->kind = fake::KFILE;
  made->content = from->content;
  made->mtime = from->mtime;
  made->attributes = from->attributes;
  made->id = from->id;
  dir->children[name] = std::move(made);
  return TRUE;
}

BOOL CreateHardLinkW(const WCHAR* newname, const WCHAR* existing, void*) {
  std::lock_guard<std::recursive_mutex> guard(fs().mu);
  wstr n = str(newname), e = str(existing);
  if (!begin("CreateHardLinkW", n, e)) return FALSE;
  return hardlink(fs(), n, e);
}

BOOL BlLinkForSave(const WCHAR* newname, const WCHAR* existing, DWORD links) {
  std::lock_guard<std::recursive_mutex> guard(fs().mu);
  fake::FS& f = fs();
  wstr n = str(newname), e = str(existing);
  if (!begin("BlLinkForSave", n, e, (long)links)) return FALSE;
  DWORD err;
  fake::Node* from = f.resolve(e, &err, false);
  if (links > 1 || (from && from->kind == fake::KFILE && links == 0 &&
                    f.names(from->id) > 1)) {
    f.lasterror = ERROR_TOO_MANY_LINKS;
    return FALSE;
  }
  if (f.writing.count(e)) {
    f.lasterror = ERROR_SHARING_VIOLATION;
    return FALSE;
  }
  return hardlink(f, n, e);
}

// Removes the file at path as the call named op: never a folder, and a
// read-only file only where readonlytoo.
static BOOL removefile(const char* op, const WCHAR* path, bool readonlytoo) {
  std::lock_guard<std::recursive_mutex> guard(fs().mu);
  fake::FS& f = fs();
  if (!begin(op, str(path))) return FALSE;
  wstr name;
  fake::Node* dir = holder(str(path), &name);
  if (!dir) return FALSE;
  auto it = dir->children.find(name);
  if (it == dir->children.end()) {
    f.lasterror = ERROR_FILE_NOT_FOUND;
    return FALSE;
  }
  if (it->second->kind == fake::KDIR ||
      (!readonlytoo && (it->second->attributes & FILE_ATTRIBUTE_READONLY))) {
    f.lasterror = ERROR_ACCESS_DENIED;
    return FALSE;
  }
  dir->children.erase(it);
  return TRUE;
}

BOOL DeleteFileW(const WCHAR* path) {
  return removefile("DeleteFileW", path, false);
}

// For brimlake-versions' prune: read-only or not, never a folder.
BOOL BlDeleteFile(const WCHAR* path) {
  return removefile("BlDeleteFile", path, true);
}

BOOL RemoveDirectoryW(const WCHAR* path) {
  std::lock_guard<std::recursive_mutex> guard(fs().mu);
  fake::FS& f = fs();
  if (!begin("RemoveDirectoryW", str(path))) return FALSE;
  wstr name;
  fake::Node* dir = holder(str(path), &name);
  if (!dir) return FALSE;
  auto it = dir->children.find(name);
  if (it == dir->children.end() || it->second->kind != fake::KDIR) {
    f.lasterror = it == dir->children.end() ? ERROR_FILE_NOT_FOUND
                                            : ERROR_INVALID_NAME;
    return FALSE;
  }
  if (!it->second->children.empty()) {
    f.lasterror = ERROR_DIR_NOT_EMPTY;
    return FALSE;
  }
  dir->children.erase(it);
  return TRUE;
}

BOOL SetFileAttributesW(const WCHAR* path, DWORD attributes) {
  std::lock_guard<std::recursive_mutex> guard(fs().mu);
  wstr p = str(path);
  if (!begin("SetFileAttributesW", p, wstr(), (long)attributes)) return FALSE;
  fake::Node* n = found(p);
  if (!n) return FALSE;
  n->attributes = attributes == FILE_ATTRIBUTE_NORMAL ? 0 : attributes;
  return TRUE;
}

BOOL BlIsRegularFile(const WCHAR* path) {
  std::lock_guard<std::recursive_mutex> guard(fs().mu);
  fake::FS& f = fs();
  fake::Node* n = lookup("BlIsRegularFile", str(path));
  if (!n) return FALSE;
  if (n->kind != fake::KFILE) {
    f.lasterror = ERROR_ACCESS_DENIED;
    return FALSE;
  }
  return TRUE;
}

BOOL BlSameContents(const WCHAR* a, const WCHAR* b, BOOL* same) {
  std::lock_guard<std::recursive_mutex> guard(fs().mu);
  fake::FS& f = fs();
  wstr pa = str(a), pb = str(b);
  if (!begin("BlSameContents", pa, pb)) return FALSE;
  fake::Node* na = found(pa);
  fake::Node* nb = na ? found(pb) : nullptr;
  if (!na || !nb) return FALSE;
  if (na->kind != fake::KFILE || nb->kind != fake::KFILE) {
    f.lasterror = ERROR_ACCESS_DENIED;
    return FALSE;
  }
  *same = na->content == nb->content;
  return TRUE;
}

BOOL BlGetTimeResolution(const WCHAR* folder, DWORD* ticks) {
  std::lock_guard<std::recursive_mutex> guard(fs().mu);
  fake::FS& f = fs();
  wstr p = str(folder);
  fake::Node* n = lookup("BlGetTimeResolution", p);
  if (!n) return FALSE;
  if (n->kind != fake::KDIR) {
    f.lasterror = ERROR_PATH_NOT_FOUND;
    return FALSE;
  }
  *ticks = f.volumeof(p).ticks;
  return TRUE;
}

BOOL BlLockOpenFile(HANDLE h) {
  std::lock_guard<std::recursive_mutex> guard(fs().mu);
  fake::FS& f = fs();
  auto it = f.files.find((int)(intptr_t)h);
  wstr p = it == f.files.end() ? wstr() : it->second.path;
  if (!begin("BlLockOpenFile", p)) return FALSE;
  if (it == f.files.end()) {
    f.lasterror = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  if (f.lockedbyother.count(p)) {
    f.lasterror = ERROR_LOCK_VIOLATION;
    return FALSE;
  }
  return TRUE;
}

void BlErrorLine(const WCHAR* text) {
  std::lock_guard<std::recursive_mutex> guard(fs().mu);
  fake::FS& f = fs();
  f.record("BlErrorLine", str(text));
  f.errors.push_back(str(text));
}

BOOL BlGetTimeRange(const WCHAR* folder, int64_t* earliest, int64_t* latest) {
  std::lock_guard<std::recursive_mutex> guard(fs().mu);
  fake::FS& f = fs();
  wstr p = str(folder);
  fake::Node* n = lookup("BlGetTimeRange", p);
  if (!n) return FALSE;
  if (n->kind != fake::KDIR) {
    f.lasterror = ERROR_PATH_NOT_FOUND;
    return FALSE;
  }
  const fake::FS::Volume& v = f.volumeof(p);
  *earliest = v.earliest;
  *latest = v.latest;
  return TRUE;
}

HANDLE BlLockFolder(const WCHAR* path) {
  std::lock_guard<std::recursive_mutex> guard(fs().mu);
  fake::FS& f = fs();
  wstr p = str(path);
  fake::Node* n = lookup("BlLockFolder", p);
  if (!n) return INVALID_HANDLE_VALUE;
  if (n->kind != fake::KDIR) {
    f.lasterror = ERROR_PATH_NOT_FOUND;
    return INVALID_HANDLE_VALUE;
  }
  if (f.lockedbyother.count(p)) {
    f.lasterror = ERROR_LOCK_VIOLATION;
    return INVALID_HANDLE_VALUE;
  }
  int h = f.nexthandle++;
  f.locks[h] = p;
  return (HANDLE)(intptr_t)h;
}

// A folder link reports itself, as Win32 reports a junction.
BOOL BlGetOwnAttributes(const WCHAR* path, WIN32_FIND_DATAW* fd) {
  std::lock_guard<std::recursive_mutex> guard(fs().mu);
  wstr p = str(path);
  fake::Node* n = begin("BlGetOwnAttributes", p) ? found(p, false) : nullptr;
  if (!n) return FALSE;
  fake::fillinfo(n, fd);
  return TRUE;
}

BOOL BlGetChangeTime(const WCHAR* path, FILETIME* ft) {
  std::lock_guard<std::recursive_mutex> guard(fs().mu);
  wstr p = str(path);
  fake::Node* n = begin("BlGetChangeTime", p) ? found(p, false) : nullptr;
  if (!n) return FALSE;
  *ft = fake::filetime(n->changed ? n->changed : n->mtime);
  return TRUE;
}

BOOL BlPrefetchFolder(const WCHAR* path) {
  std::lock_guard<std::recursive_mutex> guard(fs().mu);
  fake::Node* n = lookup("BlPrefetchFolder", str(path));
  if (!n) return FALSE;
  if (n->kind != fake::KDIR) {
    fs().lasterror = ERROR_PATH_NOT_FOUND;
    return FALSE;
  }
  return TRUE;
}

}  // namespace plat
