/*
 * Runs the programs under test inside a temporary folder made for one test, collects what they
 * print, and builds the text that their output and log are compared with. SetUp makes the folder,
 * the file helpers resolve their names against it through at(), and TearDown removes it. A run
 * goes through startwith(), which forks and executes the program, and then wait(), which drains
 * its output, reaps it and fills a RunResult; a test that must act while the program runs calls
 * the two halves itself. Expected paths pass through composed() for the platform's spelling and
 * decode() for their characters before shown() or logged() escapes them.
 */
#include "harness.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

#ifndef BRIMLAKE_DEFAULT_PROGRAM
#define BRIMLAKE_DEFAULT_PROGRAM "brimlake"
#endif
#ifndef BRIMLAKE_DEFAULT_VERSIONS_PROGRAM
#define BRIMLAKE_DEFAULT_VERSIONS_PROGRAM "brimlake-versions"
#endif

namespace e2e {

namespace {

// Splits at white space alone, without quoting, so "wine brimlake.exe" is a command and its first
// argument, and a path with a space in it becomes two words.
std::vector<std::string> splitwords(const std::string& s) {
  std::vector<std::string> words;
  std::istringstream in(s);
  std::string w;
  while (in >> w) words.push_back(w);
  return words;
}

// Unset, zero, negative or non-numeric values all fall back to 60 seconds.
int timeoutseconds() {
  const char* t = getenv("BRIMLAKE_TIMEOUT");
  int v = t ? atoi(t) : 0;
  return v > 0 ? v : 60;
}

// Reads errno, so call it before anything else can change that. The failure it records is not
// fatal: the caller goes on unless it returns itself.
void fail(const std::string& what) {
  ADD_FAILURE() << what << ": " << strerror(errno);
}

// One Unicode scalar (or a byte that is not UTF-8) of a native name.
struct Unit {
  bool byte;      // a byte that is not part of valid UTF-8
  unsigned cp;    // the code point, or the byte
  std::string raw;  // the bytes it came from
};

// Strict UTF-8: no overlongs, no encoded surrogates, nothing above
// U+10FFFF; every byte of an invalid sequence stands alone.
std::vector<Unit> decode(const std::string& s) {
  std::vector<Unit> out;
  const unsigned char* p = (const unsigned char*)s.data();
  size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned c = p[i];
    // Stays 0 for a byte that cannot start a sequence, 0x80 to 0xC1 or 0xF5 to 0xFF, which makes
    // it invalid below.
    int k = 0;
    // The range allowed for the second byte, narrowed after four lead bytes. E0 80 80 fails as an
    // overlong because 0x80 is below 0xA0, and ED A0 80, which would be the surrogate U+D800,
    // fails because 0xA0 is above 0x9F.
    unsigned lo = 0x80, hi = 0xBF;
    if (c < 0x80) k = 1;
    else if (c >= 0xC2 && c <= 0xDF) k = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
      k = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      k = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // The length test comes first: the checks after it read p[i + 1] and beyond only while ok
    // still holds.
    bool ok = k > 0 && i + k <= n;
    if (ok && k > 1 && (p[i + 1] < lo || p[i + 1] > hi)) ok = false;
    for (int j = 2; ok && j < k; j++)
      if ((p[i + j] & 0xC0) != 0x80) ok = false;
    if (!ok) {
      out.push_back({true, c, s.substr(i, 1)});
      // Moves on by one byte, so decoding resumes inside the broken sequence: E2 82 41 gives the
      // bytes E2 and 82 and then the character A.
      i++;
      continue;
    }
    // The payload bits are joined six at a time. E2 82 AC is 0x2000 | 0x80 | 0x2C, which is
    // U+20AC.
    unsigned cp;
    if (k == 1) cp = c;
    else if (k == 2) cp = ((c & 0x1Fu) << 6) | (p[i + 1] & 0x3Fu);
    else if (k == 3)
      cp = ((c & 0x0Fu) << 12) | ((p[i + 1] & 0x3Fu) << 6) | (p[i + 2] & 0x3Fu);
    else
      cp = ((c & 0x07u) << 18) | ((p[i + 1] & 0x3Fu) << 12) |
           ((p[i + 2] & 0x3Fu) << 6) | (p[i + 3] & 0x3Fu);
    out.push_back({false, cp, s.substr(i, k)});
    i += k;
  }
  return out;
}

std::string hexbyte(unsigned v) {
  static const char hex[] = "0123456789abcdef";
  std::string s = "\\x";
  s += hex[(v >> 4) & 15];
  s += hex[v & 15];
  return s;
}

// Takes a code point, not a raw byte: 0x80 to 0x9F are the C1 controls, while a stray byte of that
// value is marked by Unit::byte. NUL is left out, as a native path cannot contain it.
bool iscontrol(unsigned u) {
  return (u >= 0x01 && u <= 0x1F) || (u >= 0x7F && u <= 0x9F);
}

// The path as the program composes it, still native bytes: on Windows
// "Z:" and backslashes.
std::string composed(const std::string& nativepath) {
  // On Windows "/tmp/x/a" becomes "Z:\tmp\x\a" and "sub/a" becomes "sub\a".
  if (!onwindows()) return nativepath;
  // Absolute paths are on the drive that maps the root folder; relative
  // ones stay relative.
  std::string s = (!nativepath.empty() && nativepath[0] == '/' ? "Z:" : "") +
                  nativepath;
  for (char& c : s)
    if (c == '/') c = '\\';
  return s;
}

// A file time in ns since 1970; times beyond the range of that count (before
// 1678 or after 2262) are pinned to its ends.
int64_t nanos(const struct timespec& t) {
  // One second short of the full range, so that adding tv_nsec below cannot overflow.
  const int64_t lim = INT64_MAX / SEC - 1;
  if (t.tv_sec > lim) return INT64_MAX;
  if (t.tv_sec < -lim) return INT64_MIN;
  return (int64_t)t.tv_sec * SEC + t.tv_nsec;
}

// Makes each folder above the last name: for "/a/b/c" it makes /a and /a/b. Results are ignored
// because a parent that exists already fails with EEXIST; a real failure surfaces in the caller's
// own call on the full path.
void makeparents(const std::string& path) {
  for (size_t i = 1; i < path.size(); i++)
    if (path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0777);
}

// Adds everything below base to t, keyed by the path relative to base. A folder that cannot be
// opened still has its own entry from the level above, but nothing below it. Links below base are
// recorded and not entered, whereas base itself may be a link, since opendir follows it.
void readinto(Tree& t, const std::string& base, const std::string& rel,
              const std::string& skip) {
  std::string dir = rel.empty() ? base : base + "/" + rel;
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // Applies at the top level only; a deeper entry of the same name is kept.
    if (rel.empty() && !skip.empty() && name == skip) continue;
    std::string r = rel.empty() ? name : rel + "/" + name;
    std::string full = base + "/" + r;
    struct stat st;
    // An entry can vanish between readdir and lstat while another program works in the folder; it
    // is then left out.
    if (lstat(full.c_str(), &st) != 0) continue;
    Entry en;
    en.mtime = nanos(st.st_mtim);
    en.mode = st.st_mode & 07777;
    if (S_ISREG(st.st_mode)) {
      en.kind = 'f';
      // A file that cannot be opened is recorded with empty content, without a test failure.
      std::ifstream in(full, std::ios::binary);
      std::ostringstream ss;
      ss << in.rdbuf();
      en.content = ss.str();
    } else if (S_ISDIR(st.st_mode)) {
      en.kind = 'd';
      en.mtime = 0;  // folders' times change as entries are added
    } else if (S_ISLNK(st.st_mode)) {
      en.kind = 'l';
      char buf[4096];
      ssize_t n = readlink(full.c_str(), buf, sizeof buf);
      // A link's content is its target text. readlink adds no terminating NUL, so the returned
      // length is what bounds it.
      if (n > 0) en.content.assign(buf, (size_t)n);
    } else if (S_ISFIFO(st.st_mode)) {
      en.kind = 'p';
    } else {
      en.kind = 's';
    }
    t[r] = en;
    if (en.kind == 'd') readinto(t, base, r, skip);
  }
  closedir(d);
}

}  // namespace

const std::vector<std::string>& program() {
  // Read from the environment once, at the first call; later changes to the variable have no
  // effect. The first word is the executable and any others are arguments that go before the
  // test's own.
  static const std::vector<std::string> words = [] {
    const char* p = getenv("BRIMLAKE_PROGRAM");
    std::vector<std::string> w = splitwords(p && *p ? p : "");
    if (w.empty()) w.push_back(BRIMLAKE_DEFAULT_PROGRAM);
    return w;
  }();
  return words;
}

const std::vector<std::string>& versionsprogram() {
  static const std::vector<std::string> words = [] {
    const char* p = getenv("BRIMLAKE_VERSIONS_PROGRAM");
    std::vector<std::string> w = splitwords(p && *p ? p : "");
    if (w.empty()) w.push_back(BRIMLAKE_DEFAULT_VERSIONS_PROGRAM);
    return w;
  }();
  return words;
}

Spelling spelling() {
  static const Spelling s = [] {
    const char* p = getenv("BRIMLAKE_PATHS");
    return p && std::string(p) == "windows" ? Spelling::Windows
                                            : Spelling::Posix;
  }();
  return s;
}

// A final newline does not start another line: "a\nb\n" and "a\nb" both give two lines, and empty
// output gives none. Empty lines in between are kept.
std::vector<std::string> RunResult::lines() const {
  std::vector<std::string> v;
  size_t start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    std::string line = out.substr(start, nl == std::string::npos
                                             ? std::string::npos
                                             : nl - start);
    // Only under Windows spelling and only one per line, so an unexpected carriage return
    // elsewhere still shows up in a comparison.
    if (onwindows() && !line.empty() && line.back() == '\r') line.pop_back();
    v.push_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return v;
}

std::ostream& operator<<(std::ostream& os, const Entry& e) {
  // Content is cut to 64 bytes to keep failure messages readable. The stream is put back to
  // decimal because std::oct would otherwise stay in force for later output.
  os << "{" << e.kind << " mtime=" << e.mtime << " mode=" << std::oct << e.mode
     << std::dec << " content=\"" << e.content.substr(0, 64)
     << (e.content.size() > 64 ? "...\"" : "\"") << "}";
  return os;
}

void Test::SetUp() {
  const char* tmp = getenv("TMPDIR");
  std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/brimlake-e2e-XXXXXX";
  // mkdtemp writes the final name over the X characters, so it needs a writable buffer that ends
  // in NUL.
  std::vector<char> buf(t.begin(), t.end());
  buf.push_back(0);
  if (!mkdtemp(buf.data())) {
    fail("mkdtemp " + t);
    return;
  }
  // Set only on success; TearDown takes an empty root_ to mean there is nothing to remove. mkdtemp
  // makes the folder with mode 0700, and the wider mode set next lets a program started under
  // another user id enter it.
  root_ = buf.data();
  ::chmod(root_.c_str(), 0755);
}

namespace {
// Runs a shell command quietly; its exit status.
int quiet(const std::string& cmd) {
  // The parentheses make the redirection cover every command in cmd. Test the result against 0
  // only: system returns a wait status, in which exit code 1 is 256.
  return system(("(" + cmd + ") >/dev/null 2>&1").c_str());
}
}  // namespace

// Returns an empty string on success, otherwise the reason as text. The command strings refer to
// the loop device as $DEV and to the mount point as $AT. Paths are put into the shell commands
// unquoted, so they must hold no spaces or shell characters. After a failure that follows losetup,
// dev stays set, so unmount() still detaches the device.
std::string LoopMount::mount(const std::string& img, const std::string& where,
                             const std::string& tool, const std::string& make,
                             const std::string& mountcmd, bool fuse) {
  if (geteuid() != 0) return "needs root to make loop devices and mount";
  if (access("/dev/loop-control", F_OK) != 0) return "no loop devices here";
  if (quiet("command -v " + tool) != 0) return tool + " is not installed";
  if (fuse && access("/dev/fuse", F_OK) != 0) return "no /dev/fuse here";
  if (quiet("truncate -s 64M " + img) != 0) return "cannot make an image";
  FILE* p = popen(("losetup -f --show " + img + " 2>/dev/null").c_str(), "r");
  char buf[128] = {0};
  if (p) {
    if (!fgets(buf, sizeof buf, p)) buf[0] = 0;
    pclose(p);
  }
  dev = buf;
  while (!dev.empty() && (dev.back() == '\n' || dev.back() == ' '))
    dev.pop_back();
  if (dev.empty()) return "no free loop device";
  ::mkdir(where.c_str(), 0755);
  // Ended with a semicolon so that the variables are set before the shell expands $DEV and $AT in
  // the command that follows.
  std::string env = "DEV=" + dev + " AT=" + where + "; ";
  if (quiet(env + make) != 0) return "could not run " + make;
  if (quiet(env + mountcmd) != 0) return "could not run " + mountcmd;
  at = where;
  mounted = true;
  return "";
}

void LoopMount::unmount() {
  if (mounted) {
    // umount fails while something still uses the mount, so it is tried up to 50 times, 0.1 s
    // apart, about 5 s in all. The device is detached after this, as the mounted file system uses
    // it.
    for (int i = 0; i < 50 && quiet("umount " + at) != 0; i++) usleep(100000);
    mounted = false;
  }
  if (!dev.empty()) quiet("losetup -d " + dev);
  // Cleared so that a second call does nothing.
  dev.clear();
}

void Test::TearDown() {
  if (root_.empty()) return;
  // The variable only has to exist; even an empty value keeps the folder.
  if (getenv("BRIMLAKE_KEEP")) {
    std::cerr << "kept " << root_ << "\n";
    return;
  }
  // Links are removed, never followed; folders made unreadable are opened
  // up first.
  pid_t pid = fork();
  if (pid == 0) {
    // Executed without a shell, so the path needs no quoting. --one-file-system keeps rm out of
    // anything still mounted below the root.
    execlp("rm", "rm", "-rf", "--one-file-system", root_.c_str(), (char*)0);
    _exit(127);
  }
  int status;
  waitpid(pid, &status, 0);
}

// An absolute path is returned unchanged, so helpers accept results of at() and folderof() as well
// as names relative to the root.
std::string Test::at(const std::string& rel) const {
  if (!rel.empty() && rel[0] == '/') return rel;
  return rel.empty() ? root_ : root_ + "/" + rel;
}

void Test::mkdir(const std::string& rel) {
  std::string p = at(rel);
  makeparents(p);
  if (::mkdir(p.c_str(), 0777) != 0 && errno != EEXIST) fail("mkdir " + p);
}

void Test::write(const std::string& rel, const std::string& content,
                 int64_t t) {
  std::string p = at(rel);
  makeparents(p);
  // O_NOFOLLOW makes the open fail if the last name is a link, so a test cannot write through one
  // by mistake; links among the parent folders are still followed.
  int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    fail("open " + p);
    return;
  }
  size_t done = 0;
  // write may take only part of the data, so it is repeated from where it stopped.
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n <= 0) {
      fail("write " + p);
      break;
    }
    done += (size_t)n;
  }
  close(fd);
  // Has to come after the writes, which set the modification time themselves.
  settime(rel, t);
}

void Test::settime(const std::string& rel, int64_t t) {
  std::string p = at(rel);
  struct timespec ts[2];
  int64_t s = t / SEC, ns = t % SEC;
  // Division truncates towards zero, but tv_nsec must not be negative. For t = -1 this turns 0 s
  // and -1 ns into -1 s and 999999999 ns.
  if (ns < 0) {
    ns += SEC;
    s--;
  }
  ts[0].tv_sec = ts[1].tv_sec = (time_t)s;
  ts[0].tv_nsec = ts[1].tv_nsec = (long)ns;
  // Sets the time of a link itself, not of its target.
  if (utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0)
    fail("utimensat " + p);
}

// target is stored as given, so a relative one is resolved from the link's own folder, not from
// the root; pass at(...) to point at something by its full path.
void Test::symlink(const std::string& target, const std::string& rel) {
  std::string p = at(rel);
  makeparents(p);
  if (::symlink(target.c_str(), p.c_str()) != 0) fail("symlink " + p);
}

void Test::mkfifo(const std::string& rel) {
  std::string p = at(rel);
  makeparents(p);
  if (::mkfifo(p.c_str(), 0644) != 0) fail("mkfifo " + p);
}

void Test::chmod(const std::string& rel, unsigned mode) {
  std::string p = at(rel);
  if (::chmod(p.c_str(), mode) != 0) fail("chmod " + p);
}

// Uses lstat, so a link whose target is missing still counts as existing.
bool Test::exists(const std::string& rel) const {
  struct stat st;
  return lstat(at(rel).c_str(), &st) == 0;
}

// Read with the file's size known up front: one buffer, filled in place
// (a large file read through a stream is copied several times over, which
// costs seconds under a sanitizer).
std::string Test::read(const std::string& rel) const {
  std::string s;
  int fd = open(at(rel).c_str(), O_RDONLY | O_CLOEXEC);
  // A missing file and an empty one both read as ""; exists() tells them apart.
  if (fd < 0) return s;
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_size > 0) s.reserve((size_t)st.st_size);
  char buf[1 << 16];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, (size_t)n);
  close(fd);
  return s;
}

// Compares block by block, so a large file is never held in memory whole.
bool Test::holds(const std::string& rel, const std::string& content) const {
  int fd = open(at(rel).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<char> buf(1 << 20);
  size_t done = 0;
  bool same = true;
  ssize_t n;
  while (same && (n = ::read(fd, buf.data(), buf.size())) > 0) {
    // The length test guards memcmp, which would otherwise read past the end of content when the
    // file is longer.
    same = done + (size_t)n <= content.size() &&
           memcmp(buf.data(), content.data() + done, (size_t)n) == 0;
    done += (size_t)n;
  }
  close(fd);
  // The total catches a file that matches so far but ends early.
  return same && done == content.size();
}

int64_t Test::filesize(const std::string& rel) const {
  struct stat st;
  if (lstat(at(rel).c_str(), &st) != 0) return -1;
  return (int64_t)st.st_size;
}

int64_t Test::mtime(const std::string& rel) const {
  struct stat st;
  if (lstat(at(rel).c_str(), &st) != 0) return -1;
  return nanos(st.st_mtim);
}

Tree Test::tree(const std::string& rel) const { return tree(rel, ""); }

Tree Test::tree(const std::string& rel, const std::string& skip) const {
  Tree t;
  readinto(t, at(rel), "", skip);
  return t;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

RunResult Test::run(const std::vector<std::string>& args,
                    const RunOptions& opts) {
  Process p = start(args, opts);
  return wait(p);
}

RunResult Test::versions(const std::vector<std::string>& args,
                         const RunOptions& opts) {
  Process p = startwith(versionsprogram(), args, opts);
  return wait(p);
}

Process Test::startversions(const std::vector<std::string>& args,
                            const RunOptions& opts) {
  return startwith(versionsprogram(), args, opts);
}

Process Test::start(const std::vector<std::string>& args,
                    const RunOptions& opts) {
  return startwith(program(), args, opts);
}

// Starts prog with args and returns at once. The result must be handed to wait(), which closes its
// descriptors and reaps the process. On a failure up to the fork it records the failure and
// returns p as constructed.
Process Test::startwith(const std::vector<std::string>& prog,
                        const std::vector<std::string>& args,
                        const RunOptions& opts) {
  Process p;
  std::vector<std::string> argv = prog;
  argv.insert(argv.end(), args.begin(), args.end());

  // The environment: ours, with the options' variables replaced or added.
  std::vector<std::string> env;
  // Inherited entries that the options set or unset are dropped first, so that no name appears
  // twice with two values.
  for (char** e = environ; *e; e++) {
    std::string kv = *e;
    std::string k = kv.substr(0, kv.find('='));
    bool replaced = false;
    for (auto& o : opts.env)
      if (o.first == k) replaced = true;
    for (auto& u : opts.unset)
      if (u == k) replaced = true;
    if (!replaced) env.push_back(kv);
  }
  for (auto& o : opts.env) env.push_back(o.first + "=" + o.second);

  // These arrays point into the strings of argv and env, which must not change from here until the
  // exec.
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  std::string cwd = opts.cwd.empty() ? root_ : opts.cwd;

  int outp[2] = {-1, -1}, errp[2] = {-1, -1};
  if (opts.discard) {
    // Both streams share one descriptor and the read ends stay -1, which tells wait() to watch
    // only for the exit.
    outp[1] = errp[1] = open("/dev/null", O_WRONLY | O_CLOEXEC);
  } else if (pipe2(outp, O_CLOEXEC) != 0 || pipe2(errp, O_CLOEXEC) != 0) {
    fail("pipe");
    return p;
  }
  if (opts.terminal && !opts.discard) {
    // A terminal in raw mode, so that its output is the bytes written.
    struct termios raw;
    // Zeroed first, because cfmakeraw changes only some of the fields.
    memset(&raw, 0, sizeof raw);
    cfmakeraw(&raw);
    int master, slave;
    if (openpty(&master, &slave, nullptr, &raw, nullptr) != 0) {
      fail("openpty");
      return p;
    }
    // Marked by hand as the pipes were: a copy inherited by another child could keep the stream
    // open and delay its end of file. Standard error stays on its pipe.
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    close(outp[0]);
    close(outp[1]);
    outp[0] = master;
    outp[1] = slave;
  }
  pid_t pid = fork();
  if (pid < 0) {
    fail("fork");
    return p;
  }
  if (pid == 0) {
    // Called here and in the parent, so the group exists whichever runs first. The kill of the
    // whole group in wait() relies on it.
    setpgid(0, 0);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(outp[1], 1);
    dup2(errp[1], 2);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    if (opts.stacklimit > 0) {
      struct rlimit rl;
      getrlimit(RLIMIT_STACK, &rl);
      rl.rlim_cur = (rlim_t)opts.stacklimit;
      if (setrlimit(RLIMIT_STACK, &rl) != 0) _exit(126);
    }
    // The group changes come before setuid: once root is given up, the process may no longer make
    // them.
    if (opts.gid >= 0 && setgid((gid_t)opts.gid) != 0) _exit(126);
    if (opts.gid >= 0 && setgroups(0, nullptr) != 0) _exit(126);
    if (opts.uid >= 0 && setuid((uid_t)opts.uid) != 0) _exit(126);
    execvpe(cargv[0], cargv.data(), cenv.data());
    // 127 means the program could not be executed and 126 that preparing the child failed, so both
    // appear as ordinary exit codes in RunResult.
    _exit(127);
  }
  setpgid(pid, pid);
  close(outp[1]);
  // With discard both are the same descriptor, which must be closed once only. The parent has to
  // drop its write ends, or the pipes would never report end of file.
  if (errp[1] != outp[1]) close(errp[1]);
  p.pid = pid;
  p.out = outp[0];
  p.err = errp[0];
  return p;
}

RunResult Test::wait(Process& p) {
  RunResult r;
  // A process that was never started, or was waited for already, gives an empty result, as pid is
  // set to -1 at the end.
  if (p.pid < 0) return r;
  pid_t pid = p.pid;
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::seconds(timeoutseconds());
  bool outopen = p.out >= 0, erropen = p.err >= 0, exited = false;
  int status = 0;
  char buf[65536];
  // Reads until both pipes close. Once the program has exited, what is
  // still buffered is drained, but a pipe held open by a helper process of
  // its own (wine's server) is not waited for. A discarded run is polled
  // for its end alone.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      r.timedout = true;
      // The group takes helper processes with it; the second kill reaches the program itself if
      // the group was not set up. Output read so far stays in the result.
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      break;
    }
    // Once reaped, the pid must not be waited for again, so exited guards both waitpid calls.
    if (!exited && waitpid(pid, &status, WNOHANG) == pid) exited = true;
    if (!outopen && !erropen) {
      if (exited) break;
      struct timespec ts = {0, 10 * 1000 * 1000};
      nanosleep(&ts, nullptr);
      continue;
    }
    struct pollfd fds[2] = {{p.out, POLLIN, 0}, {p.err, POLLIN, 0}};
    // poll ignores a negative descriptor, so a closed stream no longer wakes the loop.
    if (!outopen) fds[0].fd = -1;
    if (!erropen) fds[1].fd = -1;
    // Short waits let the loop notice an exit even when a silent pipe stays open. After the exit,
    // 100 ms without output ends the draining.
    int wait = exited ? 100 : (int)(left < 50 ? left : 50);
    int n = poll(fds, 2, wait);
    if (n < 0 && errno != EINTR) break;
    if (n == 0 && exited) break;
    for (int i = 0; i < 2; i++) {
      // A hang-up can be reported without POLLIN; the read that follows then returns 0 and closes
      // that stream.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
        continue;
      ssize_t k = ::read(fds[i].fd, buf, sizeof buf);
      if (k > 0) {
        (i == 0 ? r.out : r.err).append(buf, (size_t)k);
      } else if (k < 0 && errno == EINTR) {
        continue;
      } else {  // end of file, or EIO once a terminal's last user is gone
        (i == 0 ? outopen : erropen) = false;
      }
    }
  }
  if (p.out >= 0) close(p.out);
  if (p.err >= 0) close(p.err);
  p.out = p.err = -1;
  if (!exited) waitpid(pid, &status, 0);
  p.pid = -1;
  if (WIFEXITED(status)) r.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  EXPECT_FALSE(r.timedout) << "the program did not finish within "
                           << timeoutseconds() << " s";
  return r;
}

RunResult Test::sync(const std::string& src, const std::string& dst,
                     const RunOptions& opts) {
  return run({arg(at(src)), arg(at(dst))}, opts);
}

std::string arg(const std::string& nativepath) { return composed(nativepath); }

// The length in UTF-16 code units of the path as the program sees it: U+00E9 counts 1, U+1F600
// counts 2, a stray byte 1, and on Windows the drive prefix counts too.
int units(const std::string& nativepath) {
  int n = 0;
  for (const Unit& u : decode(composed(nativepath)))
    n += !u.byte && u.cp >= 0x10000 ? 2 : 1;
  return n;
}

char sep() { return onwindows() ? '\\' : '/'; }

std::string shown(const std::string& nativepath) {
  std::string out;
  for (const Unit& u : decode(composed(nativepath))) {
    if (u.byte) {
      out += hexbyte(u.cp);
    } else if (iscontrol(u.cp)) {
      out += hexbyte(u.cp);
    } else if (u.cp == '\\' && !onwindows()) {
      out += "\\\\";  // a name's own backslash, shown as two
    } else if (u.cp < 0x80) {
      out += (char)u.cp;
    } else if (onwindows()) {
      if (u.cp <= 0xFF) out += (char)u.cp;
      else out += u.cp >= 0x10000 ? "??" : "?";
    } else {
      out += u.raw;
    }
  }
  return out;
}

// Unlike shown(), this escapes HTML characters and uses one encoding on both platforms: Latin-1
// bytes up to U+00FF and decimal references above, so U+20AC becomes "&#8364;".
std::string logged(const std::string& nativepath) {
  std::string out;
  for (const Unit& u : decode(composed(nativepath))) {
    // Bytes that are not UTF-8 and control characters as on the console.
    if (u.byte || iscontrol(u.cp)) {
      out += hexbyte(u.cp);
      continue;
    }
    unsigned cp = u.cp;
    if (cp == '\\' && !onwindows()) out += "\\\\";
    else if (cp == '&') out += "&amp;";
    else if (cp == '<') out += "&lt;";
    else if (cp == '>') out += "&gt;";
    else if (cp == '"') out += "&quot;";
    else if (cp <= 0xFF) out += (char)cp;
    else out += "&#" + std::to_string(cp) + ";";
  }
  return out;
}

std::string synced(const std::string& srcpath) {
  return "synced: " + shown(srcpath);
}

std::string failedcopy(int code, const std::string& srcpath) {
  return std::to_string(code) + ": failed to copy " + shown(srcpath);
}

std::string failedbackup(int code, const std::string& dstpath) {
  return std::to_string(code) + ": failed to backup: " + shown(dstpath);
}

// text is inserted as it is, so a path in it has to be escaped with logged() beforehand.
std::string logline(const std::string& colour, const std::string& stampstr,
                    const std::string& text) {
  return "<font color=\"" + colour + "\">" + stampstr + " " + text +
         "</font></br>\r\n";
}

std::string finished(int synced, int failed) {
  return "sync finished: " + std::to_string(synced) + " synced, " +
         std::to_string(failed) + " failed";
}

bool isfinished(const std::string& line, int synced, int failed) {
  const std::string head = "<font color=\"#000080\">";
  const std::string tail = " " + finished(synced, failed) + "</font></br>\r\n";
  // Strictly longer, so some text must stand where the time goes, though its form is not checked.
  // The test also keeps the subtraction below from wrapping on a short line.
  return line.size() > head.size() + tail.size() &&
         line.compare(0, head.size(), head) == 0 &&
         line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
}

// Keeps the line endings, unlike RunResult::lines(), so entries compare directly with logline().
// An unfinished last line is kept too.
std::vector<std::string> loglines(const std::string& log) {
  std::vector<std::string> v;
  size_t start = 0;
  while (start < log.size()) {
    size_t nl = log.find('\n', start);
    if (nl == std::string::npos) {
      v.push_back(log.substr(start));
      break;
    }
    v.push_back(log.substr(start, nl + 1 - start));
    start = nl + 1;
  }
  return v;
}

// Makes a folder whose full path is exactly n units long. From 50 units to 300, the first name
// takes 200 letters and reaches 251, and the second takes 48. The starting path should be n units
// already or at least two shorter, as a slash and one letter are the least that can be added.
std::string Test::folderof(const std::string& base, int n) {
  std::string p = at(base);
  while (units(p) < n) {
    int room = n - units(p) - 1;
    int take = std::min(room, 200);
    // With room for 201, taking 200 would leave one unit, enough for a slash but no name; taking
    // 199 leaves two.
    if (room - take == 1) take--;  // never leave room for an empty name
    p += "/" + std::string(take, 'd');
  }
  mkdir(p);
  return p;
}

// t (nanoseconds since 1970) as a calendar time in the zone tz.
static struct tm inzone(int64_t t, const std::string& tz) {
  // Changes TZ for the whole process while it converts, so no other thread should be using the
  // environment or local time meanwhile.
  const char* old = getenv("TZ");
  // Copied because the setenv below may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  setenv("TZ", tz.c_str(), 1);
  tzset();
  // Rounds down for negative times as well: t = -1 gives second -1, not 0.
  time_t s = (time_t)(t >= 0 ? t / SEC : (t - SEC + 1) / SEC);
  struct tm tm;
  localtime_r(&s, &tm);
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
  return tm;
}

std::string stamp(int64_t t, const std::string& tz) {
  struct tm tm = inzone(t, tz);
  char buf[32];
  // The start of 1970 in UTC gives "19700101T000000"; fractions of a second are dropped.
  snprintf(buf, sizeof buf, "%d%02d%02dT%02d%02d%02d", tm.tm_year + 1900,
           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string logtime(int64_t t, const std::string& tz) {
  struct tm tm = inzone(t, tz);
  char buf[48];
  // Day before month, with the hour and day unpadded: the start of 1970 in UTC gives "0:00
  // 1/01/1970".
  snprintf(buf, sizeof buf, "%d:%02d %d/%02d/%d", tm.tm_hour, tm.tm_min,
           tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);
  return buf;
}

RunOptions zoned(const std::string& tz) {
  RunOptions o;
  o.env.push_back({"TZ", tz});
  return o;
}

std::string utctext(int64_t t) {
  struct tm tm;
  time_t secs = (time_t)(t / SEC);
  gmtime_r(&secs, &tm);
  char buf[40];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

int64_t now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (int64_t)ts.tv_sec * SEC + ts.tv_nsec;
}

Rounds::Rounds(int least, int most, double seconds)
    : least_(least), most_(most), seconds_(seconds),
      start_(std::chrono::steady_clock::now()) {
  // Scales the time alone; the least and most counts stay as given. Unreadable, zero or negative
  // values are ignored.
  const char* scale = getenv("BRIMLAKE_BUDGET");
  if (scale && atof(scale) > 0) seconds_ *= atof(scale);
}

double Rounds::elapsed() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                       start_)
      .count();
}

// The least count is met whatever the time spent. With least_ at 1 or more, done is above 0 by the
// time it divides.
bool Rounds::more(int done) const {
  if (done < least_) return true;
  if (done >= most_) return false;
  double spent = elapsed();
  // Expects the next round to take the average so far: after 4 rounds in 8 s it needs a budget of
  // 10 s to go on, so it stops before overrunning rather than after.
  return spent + spent / done <= seconds_;
}

}  // namespace e2e
