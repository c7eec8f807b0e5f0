// An in-memory platform for the core's unit tests. It implements every
// operation of platform.h over a tree of folders, files and folder links
// held in memory, records each call in order, and fails any operation with
// a chosen Win32 code on request.
//
// Paths in this API are written with '/' (P() turns it into plat::SEP), so
// one test reads the same on POSIX and on Windows; rendered paths (show(),
// paths(), trace()) turn SEP back into '/'.
#ifndef BRIMLAKE_FAKEPLATFORM_H
#define BRIMLAKE_FAKEPLATFORM_H

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform.h"

namespace fake {

using plat::DWORD;
using plat::WCHAR;
using plat::WORD;
typedef std::basic_string<WCHAR> wstr;
typedef std::basic_string<plat::ARGCHAR> argstr;

// s with every '/' replaced by plat::SEP, each byte one code unit.
wstr P(const std::string& s);
// s exactly as written, each byte one code unit.
wstr U(const std::string& s);
// s with every '/' replaced by the separator, as a command-line argument.
argstr A(const std::string& s);
// A readable form of a wide string: SEP as '/', ASCII as is, anything else
// as \u{XXXX}.
std::string show(const wstr& s);

// A path given either way: a narrow string with '/' or a wide string.
struct Path {
  wstr w;
  Path(const char* s) : w(P(s)) {}
  Path(const std::string& s) : w(P(s)) {}
  Path(const wstr& s) : w(s) {}
  Path(const WCHAR* s) : w(s) {}
};

// 100 ns ticks since 1601-01-01 UTC of a calendar time in UTC.
uint64_t ticks(int year, int month, int day, int hour = 0, int minute = 0,
               int second = 0);
plat::FILETIME filetime(uint64_t t);
uint64_t ticksof(const plat::FILETIME& ft);

enum Kind { KFILE, KDIR, KLINK, KOTHER };

// How a folder orders and finds its names: exactly, or (a folder blind to
// case, FS::caseblind) without regard to ASCII case, keeping each entry
// under the name it was made with.
struct Names {
  bool blind = false;
  bool operator()(const wstr& a, const wstr& b) const;
};

struct Node;
typedef std::map<wstr, std::unique_ptr<Node>, Names> Children;

struct Node {
  Kind kind = KFILE;
  std::string content;
  uint64_t mtime = 0;
  uint64_t changed = 0;  // BlGetChangeTime's answer; 0: the last-write time
  DWORD attributes = 0;
  uint64_t id = 0;
  wstr target;  // KLINK: the folder it leads to
  Children children;  // KDIR
};

struct Call {
  std::string op;
  wstr path;   // the path, pattern or the enumeration's pattern
  wstr path2;  // CopyFileW's destination
  long arg = 0;  // a number the call carries (colour, byte count; for
                 // CopyFileW 1 fail-if-exists, 2 a flushed copy)
  wstr like;     // BlCreateFolderLike: the folder given as its model
};

struct ConsoleLine {
  int colour;  // the colour in effect, -1 before any was set
  std::string text;
};

struct Message {
  wstr text, caption;
  unsigned type;
};

struct Fault {
  std::string op;
  wstr path;  // empty: any path; else the call's path or path2
  int nth;    // 0: every matching call; N: only the Nth matching call
  DWORD code;
  int seen = 0;
};

// The last error: each thread's own, as on the real platforms.
struct ThreadError {
  operator DWORD() const;
  ThreadError& operator=(DWORD code);
};

// Every platform function takes the fake's one lock for as long as it
// runs, so that a run's workers may call them at once; a hook runs under
// it too.
class FS {
 public:
  FS();

  // Building the tree. Missing folders above are made, with time NOW.
  void mkdir(const Path& p, uint64_t mtime = NOW);
  void file(const Path& p, const std::string& content, uint64_t mtime,
            DWORD attributes = 0);
  // A folder link at p leading to the folder target.
  void link(const Path& p, const Path& target, uint64_t mtime = NOW);
  // Something that is neither a regular file nor a folder (a FIFO).
  void other(const Path& p, uint64_t mtime = NOW);

  // Makes the folder p (if missing) one whose names, and those of every
  // folder made in it later, are found without regard to ASCII case, as on
  // NTFS or exFAT. It must hold nothing yet.
  void caseblind(const Path& p);

  // Looking at it (links followed).
  Node* find(const Path& p);
  bool exists(const Path& p) { return find(p) != nullptr; }
  bool isdir(const Path& p);
  std::string content(const Path& p);
  uint64_t mtime(const Path& p);
  // Every path below root, sorted, folders ending in '/', with its file
  // contents and times: a snapshot to compare before and after.
  std::vector<std::string> tree(const Path& root);

  // Failing operations: op is the platform function's name, as the fake
  // records it (a flushed copy is CopyFileW). A name the fake never records
  // or never fails is refused with a test failure.
  void fail(const std::string& op, DWORD code, const Path& path = wstr(),
            int nth = 0);

  // Volumes. Everything below root (and root itself) lies on a volume of
  // its own, whose identities carry its number, whose file system keeps
  // last-write times in steps of ticks (copies and links into it are given
  // their time rounded down to a step) and which refuses links when links
  // is false. Everything else is volume 1, exact, with links.
  struct Volume {
    wstr root;
    uint64_t id;
    DWORD ticks;
    bool links;
    // The times it keeps (signed ticks since 1601): a copy's time outside
    // is stored as the nearer end, and BlGetTimeRange tells them.
    int64_t earliest = INT64_MIN, latest = INT64_MAX;
  };
  void volume(const Path& root, DWORD ticks, bool links = true);
  // The same, keeping only times from earliest to latest.
  void volume(const Path& root, DWORD ticks, int64_t earliest,
              int64_t latest);
  const Volume& volumeof(const wstr& path) const;
  // Folders, and files opened by BlOpenAppend, that another run holds
  // locked: BlLockFolder and BlLockOpenFile fail on them.
  std::set<wstr> lockedbyother;
  // Files that another program holds open for writing, by path:
  // BlLinkForSave refuses them.
  std::set<wstr> writing;
  // How many names (nodes of that identity) the file with identity id has.
  DWORD names(uint64_t id) const;
  // Called with each call as it is recorded, before it acts: a test can
  // change the tree at that moment, as another program would.
  std::function<void(const Call&)> hook;

  // What happened.
  std::vector<Call> calls;
  std::vector<std::string> ops() const;  // names in order
  std::vector<std::string> paths(const std::string& op) const;
  // "Op path" or "Op path -> path2" of the calls named in keep, in order;
  // of every call when keep is empty.
  std::vector<std::string> trace(
      const std::vector<std::string>& keep = {}) const;
  // The same of every call but those named: for comparing two whole runs
  // that should differ in those calls alone.
  std::vector<std::string> traceexcept(
      const std::vector<std::string>& except) const;
  int count(const std::string& op) const;
  std::vector<ConsoleLine> console;
  std::string out() const;  // every console byte
  std::vector<Message> messages;
  std::vector<wstr> errors;  // the lines of BlErrorLine
  std::vector<size_t> writes;  // the byte count of each WriteFile
  int opens = 0, closes = 0;   // of the log file
  int openfinds() const { return (int)enums.size(); }

  // Settings.
  static const uint64_t NOW;     // time given to what the fake creates
  plat::SYSTEMTIME localnow;     // what GetLocalTime returns
  // What GetTickCount64 returns (not recorded): it stands still unless a
  // test moves it, so the log's own thread never writes in a test that does
  // not.
  uint64_t tickms = 0;
  int offsetminutes = 0;         // local time minus UTC
  // When set, the offset for a given UTC time (a zone with a rule).
  std::function<int(const plat::SYSTEMTIME& utc)> zone;
  bool redirected = false;  // colour changes fail, as with no console
  bool dotslast = false;    // "." and ".." after the other entries
  bool ignorecase = false;  // BlSameName ignores ASCII case, as on Windows
  // BlForbiddenChar finds what no Windows name may hold ('"', '<', '>',
  // '|', '?', '*', ':', control characters; not recorded), as on Windows.
  bool windowsnames = false;
  std::vector<wstr> roots;  // what BlUseRoot was told, in order
  // What GetEnvironmentVariableW finds (not recorded: no file operation).
  // Runs take one worker unless a test asks for more, so that the order of
  // every call stays the walk's own.
  std::map<wstr, wstr> environment;
  // What BlGuardRoot was told. Below it, as the real layers do, the
  // attribute queries report a link's own attributes, and a query or a
  // folder creation whose way leads through a link fails with
  // ERROR_CANT_RESOLVE_FILENAME.
  wstr guard;

  // The platform functions' side.
  struct Enum {
    Node* dir;
    wstr pattern;
    int phase;  // 0: ".", 1: "..", 2: entries, 3: done
    wstr last;
    bool started;
  };
  struct Open {
    wstr path;
    size_t at = 0;  // BlOpenRead: where the next ReadFile reads
  };
  Node root;
  uint64_t nextid = 1;
  int nexthandle = 100;
  std::map<int, Enum> enums;
  std::map<int, Open> files;
  std::map<int, wstr> locks;  // held by this run: handle -> folder
  std::vector<Volume> volumes;
  std::vector<Fault> faults;
  ThreadError lasterror;
  std::recursive_mutex mu;
  int colour = -1;

  void record(const std::string& op, const wstr& path = wstr(),
              const wstr& path2 = wstr(), long arg = 0);
  // True, with the last error set, when a fault applies to this call.
  bool faulted(const std::string& op, const wstr& path,
               const wstr& path2 = wstr());
  // The node a path names, links followed (the last one only if follow);
  // null with *err set to 2 or 3 when there is none.
  Node* resolve(const wstr& path, DWORD* err, bool follow = true,
                int depth = 0);
  // The folder that would hold path and the last name, or null.
  Node* parentof(const wstr& path, wstr* name, DWORD* err);
  // Whether path lies below the guarded root, and whether a folder between
  // that root and its last name is a link.
  bool belowguard(const wstr& path) const;
  bool throughlink(const wstr& path);
  Node* make(const wstr& path, Kind kind);
  bool next(Enum& e, plat::WIN32_FIND_DATAW* fd);
};

// The fake every platform function works on.
FS& fs();
// Starts afresh: an empty tree, no calls, no faults, default settings.
void reset();

}  // namespace fake

#endif
