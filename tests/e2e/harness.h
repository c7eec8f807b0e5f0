// End-to-end harness: runs a built brimlake on real temporary trees.
//
// The program under test and the way to spell paths for it come from the
// environment, so that one native test binary can drive any build:
//
//   BRIMLAKE_PROGRAM  the command, one or more words separated by spaces,
//                     e.g. "/usr/lib/wine/wine64 /path/to/brimlake.exe".
//                     Default: the brimlake of this build tree.
//   BRIMLAKE_PATHS    "posix" (default) or "windows". With "windows" a path
//                     /tmp/x/y is passed as Z:\tmp\x\y, and console lines
//                     are expected with backslashes, as Latin-1 bytes, and
//                     with every UTF-16 unit above U+00FF shown as '?'.
//   BRIMLAKE_VERSIONS_PROGRAM  the same for the companion program,
//                     brimlake-versions. Default: the one of this build tree.
//   BRIMLAKE_TIMEOUT  seconds one program run may take before it is killed
//                     and the test fails (default 60).
//
// Paths handed to the helpers are native absolute paths or paths relative
// to the test's fresh temporary folder (root()).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

enum class Spelling { Posix, Windows };

// The program and spelling in use for this test binary.
const std::vector<std::string>& program();
const std::vector<std::string>& versionsprogram();
Spelling spelling();
inline bool onwindows() { return spelling() == Spelling::Windows; }

// Cases that cannot apply to the Windows build: non-UTF-8 bytes in names,
// backslashes in names, FIFOs and sockets, permission bits.
#define E2E_SKIP_ON_WINDOWS(reason)                                 \
  do {                                                              \
    if (::e2e::onwindows())                                         \
      GTEST_SKIP() << "does not apply to the Windows build: " << reason; \
  } while (0)

// Cases that only the POSIX build can run for another reason.
#define E2E_SKIP_UNLESS_ROOT(reason)                        \
  do {                                                      \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: " << reason; \
  } while (0)

struct RunResult {
  int code = -1;         // exit code; -1 when killed by a signal
  int signal = 0;        // the signal that ended it, or 0
  bool timedout = false;  // killed after the timeout
  std::string out;       // standard output, bytes as written
  std::string err;       // standard error
  // Standard output split into lines, without the line ends (a CR before
  // the LF is dropped for the Windows build, whose C runtime writes CR LF).
  std::vector<std::string> lines() const;
};

struct RunOptions {
  std::vector<std::pair<std::string, std::string>> env;  // added or replaced
  std::vector<std::string> unset;  // variables removed
  std::string cwd;        // working folder; empty: the test's root
  int uid = -1, gid = -1;  // run as this user/group (needs root)
  bool terminal = false;  // standard output is a terminal (raw mode)
  bool discard = false;   // standard output and error go to /dev/null
  long stacklimit = 0;    // bytes of stack (ulimit -s) the program gets;
                          // 0: this process's
};

// A program started and not yet waited for.
struct Process {
  pid_t pid = -1;
  int out = -1, err = -1;  // the read ends of its output, -1 when discarded
};

// v in order: for comparing lines whose order the walk does not fix.
std::vector<std::string> sorted(std::vector<std::string> v);

// One entry of a tree read back from disk.
struct Entry {
  char kind = '?';      // 'f' file, 'd' folder, 'l' symlink, 'p' FIFO, 's' other
  std::string content;  // files: the bytes; links: the target
  int64_t mtime = 0;    // last-write time, ns since 1970
  unsigned mode = 0;    // permission bits
  bool operator==(const Entry& o) const {
    return kind == o.kind && content == o.content && mtime == o.mtime;
  }
};
// Relative path (with '/') -> entry; folders included.
using Tree = std::map<std::string, Entry>;
std::ostream& operator<<(std::ostream& os, const Entry& e);

// A fixed time to give files: 2021-03-04 05:06:07.1234567 UTC (a multiple
// of 100 ns, the precision the program keeps).
constexpr int64_t T0 = 1614834367123456700LL;
constexpr int64_t SEC = 1000000000LL;

// A file system of its own on a loop device: an image file made at img,
// the file system made on it by the shell command make and mounted at the
// folder at by mount (both with $DEV and $AT set), until unmount() or the
// end of the object. at and img are native paths; at is made here.
struct LoopMount {
  std::string dev;
  bool mounted = false;
  std::string at;
  // Empty when mounted; else why it is not, for a skip. tool is the
  // program that makes the file system; fuse: it mounts through FUSE.
  std::string mount(const std::string& img, const std::string& at,
                    const std::string& tool, const std::string& make,
                    const std::string& mountcmd, bool fuse);
  void unmount();
  ~LoopMount() { unmount(); }
};

class Test : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The fresh temporary folder of this test (native, no trailing '/').
  const std::string& root() const { return root_; }
  // rel under root(); an absolute path is returned as it is.
  std::string at(const std::string& rel) const;

  // Building trees. Parent folders are made as needed.
  void mkdir(const std::string& rel);
  void write(const std::string& rel, const std::string& content,
             int64_t mtime = T0);
  void settime(const std::string& rel, int64_t mtime);
  void symlink(const std::string& target, const std::string& rel);
  void mkfifo(const std::string& rel);
  void chmod(const std::string& rel, unsigned mode);
  // Makes a folder below base whose path, as spelled for the program, is
  // exactly n units long, and returns it.
  std::string folderof(const std::string& base, int n);

  // Reading back.
  bool exists(const std::string& rel) const;  // lstat succeeds
  std::string read(const std::string& rel) const;
  // Whether the file holds exactly content: read a piece at a time, for
  // files too large to read whole again and again.
  bool holds(const std::string& rel, const std::string& content) const;
  int64_t filesize(const std::string& rel) const;  // -1 if lstat fails
  int64_t mtime(const std::string& rel) const;
  // Every entry below rel (not rel itself), without following links.
  Tree tree(const std::string& rel) const;
  // Same, leaving out the top-level entry named skip (e.g. "_BRIMLAKE_").
  Tree tree(const std::string& rel, const std::string& skip) const;

  // Running the program. args are passed as they are.
  RunResult run(const std::vector<std::string>& args,
                const RunOptions& opts = RunOptions());
  // The same in two steps: start it, then wait for it to end and collect
  // what it wrote (killed after the timeout). A discarded run's pid may
  // also be waited for directly.
  Process start(const std::vector<std::string>& args,
                const RunOptions& opts = RunOptions());
  RunResult wait(Process& p);
  // Runs the program with src and dst spelled for it.
  RunResult sync(const std::string& src, const std::string& dst,
                 const RunOptions& opts = RunOptions());
  // Runs brimlake-versions with args as they are.
  RunResult versions(const std::vector<std::string>& args,
                     const RunOptions& opts = RunOptions());
  // Starts brimlake-versions with args as they are, to be waited for.
  Process startversions(const std::vector<std::string>& args,
                        const RunOptions& opts = RunOptions());

 private:
  Process startwith(const std::vector<std::string>& prog,
                    const std::vector<std::string>& args,
                    const RunOptions& opts);
  std::string root_;
};

// How a native path is spelled as an argument for the program.
std::string arg(const std::string& nativepath);
// How the program shows a path on the console (no line end): control
// characters and bytes that are not UTF-8 as \\xNN, and on POSIX a
// backslash as two.
std::string shown(const std::string& nativepath);
// How the run log shows a path: escaped for HTML, with control characters,
// bytes that are not UTF-8 and backslashes as on the console.
std::string logged(const std::string& nativepath);
// The length in UTF-16 code units of a native path as the program holds it
// (spelled as for arg(); a byte that is not UTF-8 counts as one unit).
int units(const std::string& nativepath);
// The program's separator in its own spelling.
char sep();

// Expected console lines, without line ends.
std::string synced(const std::string& srcpath);
std::string failedcopy(int code, const std::string& srcpath);
std::string failedbackup(int code, const std::string& dstpath);

// One run log line: the font element in colour with the stamp and text,
// the break tag and CR LF. text is e.g. "synced: " + logged(path).
std::string logline(const std::string& colour, const std::string& stamp,
                    const std::string& text);  // ends in "\r\n"

// The text of a run's finished line, "sync finished: N synced, M failed",
// and whether line is such a line (in the start line's colour, with any
// stamp).
std::string finished(int synced, int failed);
bool isfinished(const std::string& line, int synced, int failed);

// Splits a log into lines, each keeping its "\r\n".
std::vector<std::string> loglines(const std::string& log);

// Time stamp ("YYYYMMDDTHHMMSS") of mtime in time zone tz, as the version
// store names its folders.
std::string stamp(int64_t mtime, const std::string& tz);

// The run log's time stamp ("H:MM D/MM/YYYY") of time t in zone tz.
std::string logtime(int64_t t, const std::string& tz);
// Options that run the programs in the time zone tz (TZ set to it), and
// in UTC.
RunOptions zoned(const std::string& tz);
inline RunOptions utc() { return zoned("UTC"); }

// A time in UTC to the second, "YYYY-MM-DDTHH:MM:SS": as brimlake-versions
// takes it ("as of") and as its list shows when a version was saved.
std::string utctext(int64_t t);
// The current time, ns since 1970.
int64_t now();

// Truncates a time to the 100 ns the program keeps.
inline int64_t hundredns(int64_t t) { return t - ((t % 100) + 100) % 100; }

// The rounds of a repeated trial (kills at moments spread over a run,
// stress rounds), bounded by wall time instead of by a count that a slow,
// busy or sanitized build could not finish before a timeout: at least
// `least` rounds however slow the machine, at most `most`, and in between
// as many as fit in `seconds` from the making of this object, judged by
// the mean round so far. BRIMLAKE_BUDGET scales `seconds` (e.g. 10 for a
// soak); `least` stays.
class Rounds {
 public:
  Rounds(int least, int most, double seconds);
  // Whether round `done` (the count of rounds finished) is to be run.
  bool more(int done) const;
  double elapsed() const;  // seconds since the making

 private:
  int least_, most_;
  double seconds_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace e2e
