// brimlake-versions: lists, restores and prunes the versions that brimlake
// saves under <dst>/_BRIMLAKE_/<folders>/<name>/<stamp>/<name>. A tool of
// its own beside the program: it uses the platform layer and the mirror's
// names and console forms, and nothing below it uses it. Unlike the core it
// keeps its paths in strings and its findings in containers.
#ifndef BRIMLAKE_VERSIONS_H
#define BRIMLAKE_VERSIONS_H

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "civil.h"
#include "names.h"

typedef std::basic_string<WCHAR> wstr;

// The exit codes.
const int EXIT_OK = 0;
const int EXIT_USAGE = 2;   // bad usage, a bad time, a target refused
const int EXIT_FAILED = 3;  // some file could not be listed, restored or removed
const int EXIT_HELD = 4;    // a run of brimlake holds the destination
const int EXIT_CUTSHORT = 5;  // runs: the last run was cut short

// --- The process entry of this platform (start-<platform>.cpp) ---

// One argument, as the entry handed it to versionsmain, back in wide form.
// False when it does not fit cap units (the terminator included).
bool widenarg(WCHAR* buf, int cap, const char* arg);

// The program. argv holds the arguments as bytes: on POSIX as they came, on
// Windows the wide command line's in UTF-8 (a lone surrogate as its own
// three bytes), so that widenarg gives back every unit as typed.
int versionsmain(int argc, const char* const* argv);

// --- Console (output.cpp) ---

// A line on standard output, in the console form of brimlake's own lines.
// The colour is a console attribute (7 plain, 10 green, 12 red).
void say(plat::WORD colour, const std::string& text);
// Back to the plain colour, if a line changed it.
void endcolour();
// The console form of a path.
std::string shown(const wstr& path);
// A message on standard error: "brimlake-versions: " and text.
void complain(const std::string& text);

// --- Paths (store.cpp) ---

// a, the separator, b; a alone when b is empty, b alone when a is.
wstr joined(const wstr& a, const wstr& b);
// The last part of a relative path.
wstr basename(const wstr& rel);

// Orders relative paths part by part: a folder's own path before everything
// in it, and "a" SEP "b" before "a-b".
struct pathorder {
  bool operator()(const wstr& a, const wstr& b) const;
};

// --- The store (store.cpp) ---

// One copy of a file: a saved version or the mirror's copy. Times are
// 100 ns ticks since 1601 UTC.
struct copyinfo {
  wstr stamp;       // the stamp folder's name; empty for the mirror's copy
  wstr path;        // the copy itself, composed from <dst> as given
  uint64_t mtime;   // the copy's own last-write time
  uint64_t size;
  // A saved version: when it was saved away, the last-write time of its
  // stamp folder, which the save made (its own last-write time where the
  // folder's is not known). The mirror's copy: 0.
  uint64_t saved;
  // The mirror's copy of a file with no saved version: when it reached the
  // destination (its change time), where restore needs it; else 0.
  uint64_t arrived;
  bool current() const { return stamp.empty(); }
};

// The copies of each file, by the file's path relative to <dst>.
typedef std::map<wstr, std::vector<copyinfo>, pathorder> copymap;

struct store {
  wstr dst;  // the destination root as given, one trailing separator off
  wstr vc;   // dst, the separator and _BRIMLAKE_
  // Set when a folder could not be read: each got its red line.
  bool failed = false;
};

// Whether name is a stamp folder's: YYYYMMDD "T" HHMMSS (five or more
// digits before the T, six after), and optionally "-" and a number.
bool isstamp(const wstr& name);

// Where the store keeps the saved versions of rel, a path relative to
// <dst>, as a path relative to the store's folder: rel itself, but for the
// root entry named like the run log (file or folder, and what is below it),
// which is kept one folder down, in a folder _BRIMLAKE_, so that the run
// log keeps its path. No mirrored name lands there: the name _BRIMLAKE_ is
// never mirrored at the root.
wstr storerel(const wstr& rel);

// One entry of a folder, as it is itself: a link is not followed.
struct entry {
  wstr name;
  bool link;    // a symbolic link, junction or other reparse point
  bool folder;  // a folder, not a link to one
  uint64_t mtime, size;
};
// The entries of folder dir but "." and "..". What cannot be read gets a
// red line and sets s->failed.
std::vector<entry> entries(store* s, const wstr& dir);

// Whether a part of path after its first from units (a separator there)
// is a link, each part looked at itself; the first such part in *link. A
// part that is missing, or cannot be looked at, ends the look. Below <dst>
// this only names a link that the layer met: every operation there is
// refused by the layer itself (ERROR_CANT_RESOLVE_FILENAME) where it would
// pass through one, with no moment between a look and a use.
bool throughlink(const wstr& path, size_t from, wstr* link);
// The message for a link that is passed over, on standard error.
void passedlink(const wstr& path);
// The same for an operation on path that the layer refused because of a
// link: names the first link of path after from units (path itself where
// none is found any more).
void linkfound(const wstr& path, size_t from);
// Whether a failure's code is the layer's refusal to pass through a link.
bool islinked(plat::DWORD code);

// Whether name is one the platform layer gives its temporary files (a copy
// in the making), which a run cut short can leave behind.
bool istemporary(const wstr& name);

// Adds to out the copies of everything at rel (a file, or a folder and all
// below it): the mirror's copies when mirror is set, the saved versions
// when saved is. An empty rel is the whole tree. Links are never followed:
// one met is passed over with a message. Returns whether anything of that
// path is in the mirror or the store, a copy or not.
bool collect(store* s, const wstr& rel, bool mirror, bool saved,
             copymap* out);

// Adds to each file of m its mirror's copy, where there is one.
void addcurrent(store* s, copymap* m);

// Sorts each file's copies in save order, newest first: the mirror's copy,
// then the saved versions by the time they were saved away, later ones
// first (saves of the same moment by stamp, later ones first).
void newestfirst(copymap* m);

// --- Holding the destination (hold.cpp) ---

// From now on every operation below s->dst is reached as brimlake's are:
// through the layer's guarded root, never following a link below it.
void guarddst(store* s);

// The same for what restore makes: below target, the folder restored into,
// or, for a file (asfile), below the folder that holds it. The root itself
// is the user's, followed as typed; a target with no folder of its own
// (a name alone, or one directly in the file system's root) is not
// guarded, and each part below it is looked at before it is used.
void guardtarget(const wstr& target, bool asfile);

// The destination's lock, as a run of brimlake takes it (the folder's, and
// the run log's where the log is there), held until unlockdst.
struct dstlock {
  plat::HANDLE folder = plat::INVALID_HANDLE_VALUE;
  plat::HANDLE log = plat::INVALID_HANDLE_VALUE;
};
// EXIT_OK with the lock held, or EXIT_HELD when a run holds it, after one
// red line. Where no lock can be had at all, EXIT_OK, unlocked, as a run
// goes on then too.
int lockdst(store* s, dstlock* held);
void unlockdst(dstlock* held);

// Which of one file's copies (in save order, newest first) was current at
// asof: each saved version from the save of the one before it until its own
// save, the mirror's copy from the newest save on. The oldest copy is
// current from when it arrived: the mirror's copy from arrived; a saved
// version, whose arrival the store does not keep, from its own last-write
// time (or its save, where that is earlier), as no copy arrives before it
// was written. The index, or -1 when none was (the file had not arrived,
// or its last copy was saved away and the mirror's copy is gone).
int currentat(const std::vector<copyinfo>& copies, uint64_t asof);

// --- Times (when.cpp) ---

const uint64_t TICKS_PER_SECOND = 10000000;
const uint64_t TICKS_PER_DAY = TICKS_PER_SECOND * 86400;

// A time as given: the last tick it covers, or the present.
struct moment {
  uint64_t last;  // a calendar time stands for its whole second
  bool now;       // "now": the mirror as it is
};

// The forms parsetime takes, for messages.
extern const char TIMEFORMS[];

// Reads a time in one of the forms of TIMEFORMS, calendar times as local
// time (TZ on POSIX): YYYY-MM-DD, then " " or "T" and HH:MM, then :SS;
// YYYYMMDDTHHMMSS (a stamp's form); "now"; "yesterday" (its 00:00); -Nd,
// -Nh, -Nm (N days, hours or minutes before now). now is the present, UTC.
// False when text is no such time.
bool parsetime(const std::string& text, uint64_t now, moment* out);

// The current time, UTC.
uint64_t nowticks();

// A time as local YYYY-MM-DDTHH:MM:SS, a form parsetime takes.
std::string localtext(uint64_t ticks);

// --- The commands (commands.cpp) ---

// Each returns the exit code. rel is already a relative path in the
// platform's separator, nothing of it "." or "..".
// With saved set, only the files that have saved versions.
int listcmd(store* s, const wstr& rel, bool saved);
// asof is the time given; when is that time as typed.
int restorecmd(store* s, const wstr& rel, const wstr& target,
               const moment& asof, const std::string& when);
// keeplast and keepwithin are -1 where not given; keepwithin in days.
int prunecmd(store* s, int64_t keeplast, int64_t keepwithin, bool apply);
// One line per run of the run log; with last, the last run's red lines.
int runscmd(store* s, bool last);

#endif
