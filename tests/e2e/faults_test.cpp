// Real faults and hostile input on real file systems: a full disk, a
// read-only file system, a process killed mid-copy, sources it may not
// read, a tree that changes while it is walked, odd file types, hostile
// destination entries and hostile names. Whatever happens, no copy in the
// destination or in the version store may be lost or left partly written,
// the run must end, and nothing may be written outside the destination.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "../blob.h"
#include "harness.h"
#include "tempname.h"

namespace e2e {
namespace {

// Paths of every entry of t (relative, '/'-separated) named as the build
// under test names its temporary files.
std::vector<std::string> temporaries(const Tree& t) {
  const char lead = onwindows() ? plat::TEMPLEAD_WINDOWS : plat::TEMPLEAD_POSIX;
  std::vector<std::string> v;
  for (auto& e : t) {
    std::string name = e.first.substr(e.first.rfind('/') + 1);
    if (plat::istempname(name.data(), name.size(), lead)) v.push_back(e.first);
  }
  return v;
}

// Whether a console output holds a byte a terminal would act on (the line
// ends aside).
bool hasterminalcontrol(const std::string& s) {
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = (unsigned char)s[i];
    if (c == '\n') continue;
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < s.size() && (unsigned char)s[i + 1] >= 0x80 &&
        (unsigned char)s[i + 1] <= 0x9f)
      return true;
  }
  return false;
}

// The k-th point of the van der Corput sequence in base 2 (0, 1/2, 1/4,
// 3/4, 1/8, 5/8, ...): the first n points, whatever n, lie evenly over
// [0, 1).
double spread(unsigned k) {
  double x = 0, f = 0.5;
  for (; k; k >>= 1, f /= 2)
    if (k & 1) x += f;
  return x;
}

class Faults : public Test {
 protected:
  // Version stamps are in the program's local time: make it UTC.
  void SetUp() override {
    const char* tz = getenv("TZ");
    oldtz_ = tz ? tz : "";
    hadtz_ = tz != nullptr;
    setenv("TZ", "UTC0", 1);
    Test::SetUp();
  }
  void TearDown() override {
    if (hadtz_) setenv("TZ", oldtz_.c_str(), 1);
    else unsetenv("TZ");
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it)
      umount2(it->c_str(), MNT_DETACH);
    Test::TearDown();
  }

  // Mounts a tmpfs of the given options at rel (made if missing). Returns
  // an empty string, or why it could not be done.
  std::string mounttmpfs(const std::string& rel, const std::string& opts) {
    if (geteuid() != 0) return "mounting a tmpfs needs root";
    mkdir(rel);
    if (mount("tmpfs", at(rel).c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
              opts.c_str()) != 0)
      return std::string("cannot mount a tmpfs here: ") + strerror(errno);
    mounts_.push_back(at(rel));
    return "";
  }
  bool remount(const std::string& rel, unsigned long flags,
               const std::string& opts) {
    return mount(nullptr, at(rel).c_str(), nullptr,
                 MS_REMOUNT | MS_NOSUID | MS_NODEV | flags, opts.c_str()) == 0;
  }

  // Starts the program on src and dst without waiting for it; its output
  // goes nowhere.
  pid_t start(const std::string& src, const std::string& dst) {
    RunOptions quiet;
    quiet.discard = true;
    return Test::start({arg(at(src)), arg(at(dst))}, quiet).pid;
  }

  std::vector<std::string> mounts_;
  std::string oldtz_;
  bool hadtz_ = false;
};

#define SKIP_IF(why)                            \
  do {                                          \
    std::string why_ = (why);                   \
    if (!why_.empty()) GTEST_SKIP() << why_;    \
  } while (0)

// ---------------------------------------------------------------- full disk

// A copy that does not fit fails with 112, leaves the old copy as it was
// and nothing half-written behind; the next run with room catches up.
TEST_F(Faults, FullDiskDuringACopyKeepsTheOldCopyAndCatchesUpLater) {
  SKIP_IF(mounttmpfs("dst", "size=1m"));
  std::string oldbig = blob(300 * 1024, 1), newbig = blob(900 * 1024, 2);
  // No saving in this folder: the copy itself is what runs out of room.
  write("src/_brimlake_noversioncontrol_", "", T0);
  write("src/big", newbig, T0 + SEC);
  write("src/small", "small", T0);
  write("dst/big", oldbig, T0);
  Tree before = tree("dst");

  RunResult r = sync("src", "dst");
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(sorted(r.lines()),
            sorted({failedcopy(112, at("src/big")), synced(at("src/small")),
                    synced(at("src/_brimlake_noversioncontrol_"))}));
  Tree after = tree("dst");
  EXPECT_EQ(after["big"], before["big"]) << "the old copy is intact";
  EXPECT_EQ(after["small"].content, "small");
  EXPECT_EQ(temporaries(after), std::vector<std::string>{});

  ASSERT_TRUE(remount("dst", 0, "size=4m")) << strerror(errno);
  r = sync("src", "dst");
  EXPECT_EQ(r.lines(), std::vector<std::string>{synced(at("src/big"))});
  EXPECT_TRUE(read("dst/big") == newbig);
  EXPECT_EQ(mtime("dst/big"), T0 + SEC);
}

// A save that does not fit fails with 112 and the file is then not
// overwritten: the old copy stays the destination's, and the next run with
// room saves it and copies.
TEST_F(Faults, FullDiskDuringASaveLeavesTheDestinationAndCatchesUpLater) {
  SKIP_IF(mounttmpfs("dst", "size=1m"));
  std::string oldbig = blob(600 * 1024, 3), newbig = blob(50 * 1024, 4);
  write("src/big", newbig, T0 + SEC);
  write("dst/big", oldbig, T0);
  // A read-only old copy is saved by a copy, not by a link (which would
  // need no room).
  chmod("dst/big", 0444);

  RunResult r = sync("src", "dst");
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.lines(),
            std::vector<std::string>{failedbackup(112, at("dst/big"))});
  EXPECT_TRUE(read("dst/big") == oldbig);
  EXPECT_EQ(mtime("dst/big"), T0);
  Tree store = tree("dst/_BRIMLAKE_");
  for (auto& e : store)
    EXPECT_EQ(e.second.kind, 'd') << e.first << ": nothing partial is kept";

  ASSERT_TRUE(remount("dst", 0, "size=4m")) << strerror(errno);
  r = sync("src", "dst");
  EXPECT_EQ(r.lines(), std::vector<std::string>{synced(at("src/big"))});
  EXPECT_TRUE(read("dst/big") == newbig);
  // The one saved copy: the old one, with its time.
  std::vector<std::string> files;
  for (auto& e : tree("dst/_BRIMLAKE_"))
    if (e.second.kind == 'f' && e.first != "log.htm") files.push_back(e.first);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(read("dst/_BRIMLAKE_/" + files[0]) == oldbig);
  EXPECT_EQ(mtime("dst/_BRIMLAKE_/" + files[0]), T0);
}

// A file system with no inode left: the save's stamp folder cannot be
// made, and the save is reported with that folder's code (112), never a
// later "not found"; the destination stays.
TEST_F(Faults, NoInodeForTheStampFolderIsAFullDisk) {
  SKIP_IF(mounttmpfs("dst", "size=4m,nr_inodes=64"));
  write("src/f", "new", T0 + SEC);
  write("dst/f", "old", T0);
  mkdir("dst/_BRIMLAKE_/f");  // all but the stamp folder
  mkdir("dst/fill");
  for (int i = 0;; i++) {
    int fd = ::open(at("dst/fill/" + std::to_string(i)).c_str(),
                    O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) {
      ASSERT_EQ(errno, ENOSPC) << strerror(errno);
      break;
    }
    ::close(fd);
  }
  RunResult r = sync("src", "dst");
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.lines(),
            std::vector<std::string>{failedbackup(112, at("dst/f"))});
  EXPECT_EQ(read("dst/f"), "old");
  EXPECT_EQ(mtime("dst/f"), T0);
}

// ------------------------------------------------------- read-only target

// The lines without their codes.
std::vector<std::string> uncoded(std::vector<std::string> v) {
  for (auto& l : v) l = l.substr(l.find(':'));
  return sorted(v);
}

// On a file system mounted read-only every write fails with 19: copies,
// new files in new folders, saves. Nothing changes, and the run ends
// normally. (Wine reports such a file system as access denied, 5, or the
// folder that could not be made as missing, 3: under Wine the codes are not
// compared, the rest is.)
TEST_F(Faults, ReadOnlyDestinationGivesCode19AndChangesNothing) {
  SKIP_IF(mounttmpfs("dst", "size=4m"));
  write("src/a", "a", T0);
  write("src/sub/b", "b", T0);
  ASSERT_EQ(sync("src", "dst").code, 0);
  write("dst/_BRIMLAKE_/log.htm", "", T0);  // a log that cannot be opened
  write("src/a", "a, newer", T0 + SEC);         // a save, then a copy
  write("src/sub/b", "b, older", T0 - SEC);     // the same, one level down
  write("src/new", "new", T0);                  // a new file
  write("src/sub2/deep/c", "c", T0);            // new folders
  Tree before = tree("dst");
  ASSERT_TRUE(remount("dst", MS_RDONLY, "")) << strerror(errno);

  RunResult r = sync("src", "dst");
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err, "");
  std::vector<std::string> want = {failedbackup(19, at("dst/a")),
                                   failedbackup(19, at("dst/sub/b")),
                                   failedcopy(19, at("src/new")),
                                   failedcopy(19, at("src/sub2/deep/c"))};
  if (onwindows()) {
    EXPECT_EQ(uncoded(r.lines()), uncoded(want));
  } else {
    EXPECT_EQ(sorted(r.lines()), sorted(want));
  }
  EXPECT_EQ(tree("dst"), before);
}

// ------------------------------------------------------------ killed runs

// The process is killed at many points while it saves and copies a large
// file. After every kill the destination holds the whole old or the whole
// new file with that file's time, every saved version is whole, and no
// temporary file is left.
TEST_F(Faults, KilledAtAnyPointLeavesOldOrNewWholeAndSavesWhole) {
  E2E_SKIP_ON_WINDOWS(
      "a kill of the Wine loader is not a kill of a Windows process");
  const size_t size = 48u << 20;
  const std::string content[2] = {blob(size, 10), blob(size, 11)};
  write("dst/big", content[0], T0);

  // How long one undisturbed run takes (a save and a copy of the file),
  // measured again every fourth round, which runs to its end.
  auto timedrun = [&]() {
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = start("src", "dst");
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
        .count();
  };
  write("src/big", content[1], T0 + SEC);
  double full = timedrun();
  ASSERT_TRUE(holds("dst/big", content[1]));

  // Each round gives the source the other content and a new time, so that
  // every round saves and copies. Every fourth round runs to its end; the
  // others are killed, the k-th at full * (0.02 + 1.2 * spread(k)): the
  // kills of any number of rounds lie evenly from the start of the run to
  // past its end, so that a machine with time for the least number of
  // rounds only still kills early, midway and late. The rounds: 16 (12
  // kills) at least, 32 (24 kills) at most, as many as fit in 30 seconds.
  Rounds rounds(16, 32, 30);
  int i = 0, kills = 0, killedmidrun = 0, becamenew = 0;
  int64_t dsttime = T0 + SEC;
  int dstis = 1;
  std::set<std::string> checked;
  for (; rounds.more(i); i++) {
    int want = dstis ^ 1;
    int64_t srctime = T0 + (i + 2) * SEC;
    write("src/big", content[want], srctime);
    if (i % 4 == 3) {
      full = timedrun();
    } else {
      double delay = full * (0.02 + 1.2 * spread(kills++));
      pid_t pid = start("src", "dst");
      ASSERT_GT(pid, 0);
      struct timespec ts = {(time_t)delay,
                            (long)((delay - (time_t)delay) * 1e9)};
      nanosleep(&ts, nullptr);
      kill(pid, SIGKILL);
      int status;
      waitpid(pid, &status, 0);
      if (WIFSIGNALED(status)) killedmidrun++;
    }

    bool isold = holds("dst/big", content[dstis]);
    bool isnew = !isold && holds("dst/big", content[want]);
    ASSERT_TRUE(isold || isnew)
        << "round " << i << ": the destination is neither the old nor the "
        << "new file (" << filesize("dst/big") << " bytes)";
    if (isnew) {
      EXPECT_EQ(mtime("dst/big"), srctime) << "round " << i;
      dstis = want;
      dsttime = srctime;
      if (i % 4 != 3) becamenew++;
    } else {
      EXPECT_EQ(mtime("dst/big"), dsttime) << "round " << i;
    }
    // Every version saved so far is a whole copy of one of the two files
    // (each checked again whenever it is a new file).
    std::vector<std::string> stack = {"dst/_BRIMLAKE_"};
    while (!stack.empty()) {
      std::string dir = stack.back();
      stack.pop_back();
      DIR* d = opendir(at(dir).c_str());
      if (!d) continue;
      while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        std::string p = dir + "/" + n;
        struct stat st;
        if (lstat(at(p).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
          stack.push_back(p);
        } else if (n != "log.htm" &&
                   checked.insert(p + ":" + std::to_string(st.st_ino)).second) {
          EXPECT_TRUE(holds(p, content[0]) || holds(p, content[1]))
              << "round " << i << ": " << p << " is not whole ("
              << filesize(p) << " bytes)";
        }
      }
      closedir(d);
    }
    // A kill can leave a copy's temporary behind (a limit the reliability
    // notes state); a run that finished leaves none in the destination
    // folder or the store. Leftovers are removed, so that each round is
    // judged on its own.
    std::vector<std::string> left;
    for (const char* dir : {"dst", "dst/_BRIMLAKE_/big"}) {
      DIR* d = opendir(at(dir).c_str());
      if (!d) continue;
      while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n.compare(0, 3, ".bl") == 0) left.push_back(std::string(dir) + "/" + n);
      }
      closedir(d);
    }
    if (i % 4 == 3) EXPECT_EQ(left, std::vector<std::string>{}) << "round " << i;
    for (const std::string& p : left) unlink(at(p).c_str());
  }
  EXPECT_GT(killedmidrun, 0) << "no kill landed while the program ran";
  std::cerr << "[ info ] " << i << " rounds in " << rounds.elapsed()
            << " s: " << killedmidrun << " of " << kills
            << " kills landed mid-run; after " << becamenew
            << " of them the new copy was in place (an undisturbed run takes "
            << full * 1e3 << " ms)\n";
}

// ------------------------------------------------------ unreadable sources

// Run as an unprivileged user: what it may not read is reported with code
// 5 (a folder it may enter but not list with one line of its own, its
// destination folder left empty); everything else is mirrored.
TEST_F(Faults, UnreadableSourcesAreCode5AndTheRestIsMirrored) {
  E2E_SKIP_ON_WINDOWS("permission bits");
  E2E_SKIP_UNLESS_ROOT("runs the program as nobody");
  write("src/plain", "plain", T0);
  write("src/secret", "secret", T0);
  chmod("src/secret", 0600);                 // nobody may not read it
  write("src/nolist/f", "f", T0);
  chmod("src/nolist", 0733);                 // may enter, may not list
  write("src/nosearch/f", "f", T0);
  chmod("src/nosearch", 0744);               // may list, may not enter
  write("src/ok/deeper/f", "f", T0);
  // A changed file whose new source is unreadable: the old copy is saved,
  // the copy fails, the destination keeps its copy.
  write("src/locked", "new", T0 + SEC);
  chmod("src/locked", 0600);
  write("dst/locked", "old", T0);
  // A changed file whose destination copy is unreadable: the save fails,
  // so no copy is made.
  write("src/guarded", "new", T0 + SEC);
  write("dst/guarded", "old", T0);
  chmod("dst/guarded", 0600);
  mkdir("dst/_BRIMLAKE_");
  for (const char* p : {"dst", "dst/locked", "dst/_BRIMLAKE_"})
    ASSERT_EQ(chown(at(p).c_str(), 65534, 65534), 0);

  RunOptions nobody;
  nobody.uid = nobody.gid = 65534;
  RunResult r = sync("src", "dst", nobody);
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(sorted(r.lines()),
            sorted({synced(at("src/plain")), failedcopy(5, at("src/secret")),
                    failedcopy(5, at("src/nolist")),
                    failedcopy(5, at("src/nosearch/f")),
                    synced(at("src/ok/deeper/f")),
                    failedcopy(5, at("src/locked")),
                    failedbackup(5, at("dst/guarded"))}));
  EXPECT_EQ(read("dst/plain"), "plain");
  EXPECT_EQ(read("dst/ok/deeper/f"), "f");
  EXPECT_FALSE(exists("dst/secret"));
  EXPECT_EQ(tree("dst/nolist"), Tree{});
  EXPECT_EQ(read("dst/locked"), "old");
  EXPECT_EQ(mtime("dst/locked"), T0);
  EXPECT_EQ(read("dst/guarded"), "old");
  EXPECT_EQ(mtime("dst/guarded"), T0);
  EXPECT_EQ(temporaries(tree("dst")), std::vector<std::string>{});
}

// A destination root that can be written but not read (mode 0333) cannot
// be opened for its lock: the run locks its run log instead (making the
// folder for it), and a run that finds that lock held changes nothing.
TEST_F(Faults, AnUnreadableDestinationIsLockedByItsRunLog) {
  E2E_SKIP_ON_WINDOWS("permission bits and flock");
  E2E_SKIP_UNLESS_ROOT("runs the program as nobody");
  write("src/f", "new", T0 + SEC);
  write("dst/f", "old", T0);
  chmod("dst", 0333);
  RunOptions nobody;
  nobody.uid = nobody.gid = 65534;
  RunResult r = sync("src", "dst", nobody);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.lines(), std::vector<std::string>{synced(at("src/f"))});
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(exists("dst/_BRIMLAKE_/log.htm"));
  EXPECT_EQ(read("dst/_BRIMLAKE_/f/" + stamp(T0, "UTC0") + "/f"), "old");

  write("src/f", "newer", T0 + 2 * SEC);
  std::string log = read("dst/_BRIMLAKE_/log.htm");
  int fd = ::open(at("dst/_BRIMLAKE_/log.htm").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);  // as another run would hold it
  r = sync("src", "dst", nobody);
  ::close(fd);
  EXPECT_EQ(r.code, 4) << r.out;
  EXPECT_EQ(r.lines(), std::vector<std::string>{failedcopy(33, at("dst"))});
  EXPECT_EQ(read("dst/f"), "new");
  EXPECT_EQ(read("dst/_BRIMLAKE_/log.htm"), log);
}

// ------------------------------------------------- a tree that changes

// A second party deletes, replaces and grows source files while runs go
// on. Every run ends with code 0; every file a run reports as synced is in
// the destination whole, as the source held it at some moment, with the
// time the source had then; every saved version is such a copy too; and a
// last run on the settled tree brings the destination level with it.
TEST_F(Faults, SourceChangingDuringTheRunNeverGivesAPartialCopy) {
  const int folders = 30, perfolder = 60, growing = 12;
  // Every state each file has had: its bytes and last-write time.
  std::mutex m;
  std::map<std::string, std::vector<std::pair<std::string, int64_t>>> states;
  std::map<std::string, std::string> finalgrowing;
  auto record = [&](const std::string& rel, const std::string& bytes,
                    int64_t t) {
    std::lock_guard<std::mutex> g(m);
    states[rel].push_back({bytes, t});
  };
  auto content = [](const std::string& rel, int gen) {
    std::string s = rel + " generation " + std::to_string(gen) + "\n";
    std::string out;
    while (out.size() < 3000 + (size_t)(gen % 7) * 500) out += s;
    return out;
  };
  std::vector<std::string> files;
  for (int f = 0; f < folders; f++)
    for (int i = 0; i < perfolder; i++) {
      std::string rel = "f" + std::to_string(f) + "/n" + std::to_string(i);
      files.push_back(rel);
      write("src/" + rel, content(rel, 0), T0);
      record(rel, content(rel, 0), T0);
    }
  std::vector<std::string> grow;
  for (int g = 0; g < growing; g++) {
    std::string rel = "grow/g" + std::to_string(g);
    grow.push_back(rel);
    finalgrowing[rel] = blob(256 * 1024, 100 + g);
    write("src/" + rel, finalgrowing[rel], T0);
  }
  mkdir("scratch");

  std::atomic<bool> stop(false);
  int64_t clock = T0 + SEC;  // each new state gets its own time
  std::thread mutator([&] {
    std::mt19937 rng(12345);
    std::map<std::string, int> gen;
    while (!stop.load()) {
      std::string rel = files[rng() % files.size()];
      std::string path = at("src/" + rel);
      int what = (int)(rng() % 4);
      if (what == 0) {
        unlink(path.c_str());  // deleted (recreated by a later replace)
      } else if (what <= 2) {
        // Replaced: written whole elsewhere, timed, renamed into place.
        int g = ++gen[rel];
        std::string bytes = content(rel, g);
        std::string tmp = at("scratch/t");
        int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) !=
                          (ssize_t)bytes.size())
          break;
        int64_t t = (clock += 100);
        struct timespec ts[2] = {{(time_t)(t / SEC), (long)(t % SEC)},
                                 {(time_t)(t / SEC), (long)(t % SEC)}};
        futimens(fd, ts);
        close(fd);
        record(rel, bytes, t);
        rename(tmp.c_str(), path.c_str());
      } else {
        // Grown: appended to, then given a time of its own. Between the
        // two it has the kernel's time; both are recorded.
        std::string g = grow[rng() % grow.size()];
        std::string gp = at("src/" + g);
        std::string more = blob(16 * 1024, (unsigned)rng());
        int fd = open(gp.c_str(), O_WRONLY | O_APPEND);
        if (fd < 0) break;
        ssize_t n = ::write(fd, more.data(), more.size());
        struct stat st;
        fstat(fd, &st);
        record(g, "", (int64_t)st.st_mtim.tv_sec * SEC + st.st_mtim.tv_nsec);
        int64_t t = (clock += 100);
        struct timespec ts[2] = {{(time_t)(t / SEC), (long)(t % SEC)},
                                 {(time_t)(t / SEC), (long)(t % SEC)}};
        futimens(fd, ts);
        close(fd);
        record(g, "", t);
        std::lock_guard<std::mutex> l(m);
        if (n > 0) finalgrowing[g] += more.substr(0, (size_t)n);
      }
    }
  });

  // A copy keeps the time to the nanosecond here, to the 100 ns of a
  // FILETIME on Windows.
  auto sametime = [](int64_t source, int64_t copy) {
    return copy == source || (onwindows() && copy == hundredns(source));
  };
  std::set<std::string> reported;
  for (int run = 0; run < 3; run++) {
    RunResult r = sync("src", "dst");
    // 3 exactly when a file was gone meanwhile (a red line).
    bool red = false;
    for (const std::string& line : r.lines())
      if (line.compare(0, 7, "synced:") != 0) red = true;
    EXPECT_EQ(r.code, red ? 3 : 0) << "run " << run;
    EXPECT_EQ(r.err, "");
    for (const std::string& line : r.lines()) {
      std::string ok = synced(at("src")) + sep();
      std::string gone = failedcopy(2, at("src")) + sep();
      if (line.compare(0, ok.size(), ok) == 0) {
        std::string rel = line.substr(ok.size());
        std::replace(rel.begin(), rel.end(), sep(), '/');
        reported.insert(rel);
      } else {
        // The only failure a vanished file can cause.
        EXPECT_EQ(line.compare(0, gone.size(), gone), 0) << line;
      }
    }
    // Check this run's copies before the next run replaces them.
    for (const std::string& rel : reported) {
      std::string bytes = read("dst/" + rel);
      int64_t t = mtime("dst/" + rel);
      std::lock_guard<std::mutex> g(m);
      bool ok = false;
      if (rel.compare(0, 5, "grow/") == 0) {
        const std::string& all = finalgrowing[rel];
        bool prefix = bytes.size() >= 256 * 1024 && bytes.size() <= all.size() &&
                      all.compare(0, bytes.size(), bytes) == 0;
        bool known = t == T0;
        for (auto& s : states[rel]) known = known || sametime(s.second, t);
        ok = prefix && known;
      } else {
        for (auto& s : states[rel])
          ok = ok || (s.first == bytes && sametime(s.second, t));
      }
      EXPECT_TRUE(ok) << "run " << run << ": dst/" << rel << " ("
                      << bytes.size() << " bytes, time " << t
                      << ") is no state the source ever had";
    }
    reported.clear();
  }
  stop = true;
  mutator.join();

  // The saved versions are whole states too.
  for (auto& e : tree("dst/_BRIMLAKE_")) {
    if (e.second.kind != 'f' || e.first == "log.htm") continue;
    std::string rel = e.first.substr(0, e.first.find('/', e.first.find('/') + 1));
    if (rel.compare(0, 5, "grow/") == 0) continue;
    bool ok = false;
    for (auto& s : states[rel])
      ok = ok || (s.first == e.second.content && s.second == e.second.mtime);
    EXPECT_TRUE(ok) << "saved " << e.first << " is no state of " << rel;
  }

  // Settled: one more run makes the destination level with the source.
  RunResult r = sync("src", "dst");
  EXPECT_EQ(r.code, 0);
  Tree s = tree("src"), d = tree("dst", "_BRIMLAKE_");
  for (auto& e : s)
    EXPECT_EQ(d[e.first], e.second) << e.first;
  EXPECT_EQ(temporaries(tree("dst")), std::vector<std::string>{});
}

// ------------------------------------------------------------- odd types

// Device nodes are never opened: /dev/zero's like would read without end.
// A FIFO or device where the destination copy should be is not read for a
// save (code 5) and not replaced; with saving off it is replaced by the
// copy, never written into.
TEST_F(Faults, DeviceNodesAndFifosAreNeverOpened) {
  E2E_SKIP_ON_WINDOWS("device nodes and FIFOs");
  E2E_SKIP_UNLESS_ROOT("makes device nodes");
  mkdir("src");
  if (mknod(at("src/zero").c_str(), S_IFCHR | 0666, makedev(1, 5)) != 0)
    GTEST_SKIP() << "cannot make a device node here: " << strerror(errno);
  ASSERT_EQ(mknod(at("src/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  write("src/ontopipe", "file", T0);
  mkfifo("dst/ontopipe");
  write("src/ontodev", "file", T0);
  mkdir("dst");
  ASSERT_EQ(mknod(at("dst/ontodev").c_str(), S_IFCHR | 0666, makedev(1, 5)), 0);
  write("src/nosave/_brimlake_noversioncontrol_", "", T0);
  write("src/nosave/ontopipe", "file", T0);
  mkfifo("dst/nosave/ontopipe");

  RunResult r = sync("src", "dst");
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(sorted(r.lines()),
            sorted({failedcopy(5, at("src/zero")), failedcopy(5, at("src/null")),
                    failedbackup(5, at("dst/ontopipe")),
                    failedbackup(5, at("dst/ontodev")),
                    synced(at("src/nosave/_brimlake_noversioncontrol_")),
                    synced(at("src/nosave/ontopipe"))}));
  Tree t = tree("dst");
  EXPECT_EQ(t["ontopipe"].kind, 'p');
  EXPECT_EQ(t["ontodev"].kind, 's');
  EXPECT_FALSE(exists("dst/zero"));
  EXPECT_EQ(t["nosave/ontopipe"].kind, 'f');
  EXPECT_EQ(t["nosave/ontopipe"].content, "file");
}

// --------------------------------------------- hostile destination links

// Links planted in the destination have a suite of their own:
// links_test.cpp.

// Two folders that link to each other: each is walked once through the
// other, never round and round.
TEST_F(Faults, MutualFolderLinksEnd) {
  E2E_SKIP_ON_WINDOWS("symbolic links to folders");
  write("src/x/fx", "x", T0);
  write("src/y/fy", "y", T0);
  symlink("../y", "src/x/toy");
  symlink("../x", "src/y/tox");
  RunResult r = sync("src", "dst");
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(r.timedout);
  EXPECT_EQ(sorted(r.lines()),
            sorted({synced(at("src/x/fx")), synced(at("src/y/fy")),
                    synced(at("src/x/toy/fy")), synced(at("src/y/tox/fx"))}));
  EXPECT_FALSE(exists("dst/x/toy/tox"));
  EXPECT_FALSE(exists("dst/y/tox/toy"));
}

// The same folder as source and destination: every file is its own copy,
// so nothing is done.
TEST_F(Faults, SourceIsTheDestination) {
  write("same/a", "a", T0);
  write("same/sub/b", "b", T0);
  Tree before = tree("same");
  RunResult r = sync("same", "same");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(tree("same"), before);
}

// ------------------------------------------------------- the path limit

// Paths right at the limit, as the program spells them: 778 and 779 units
// are used, 780 is refused with 206 and touches nothing. Checked for the
// destination path (a destination root longer than the source root) and
// for the version path, which holds the name twice.
typedef Faults Limits;

TEST_F(Limits, DestinationPathsAt778To780Units) {
  std::string dst = folderof("d", 700);
  int base = units(dst) + 1;  // the root and a separator
  std::vector<std::string> want;
  for (int len : {778, 779, 780}) {
    std::string name = std::string((size_t)(len - base - 1), 'a') +
                       (char)('0' + len % 10);
    write("src/" + name, std::to_string(len), T0);
    want.push_back(len <= 779 ? synced(at("src/" + name))
                              : failedcopy(206, at("src/" + name)));
  }
  RunResult r = sync("src", dst);
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(sorted(r.lines()), sorted(want));
  for (int len : {778, 779, 780}) {
    std::string name = std::string((size_t)(len - base - 1), 'a') +
                       (char)('0' + len % 10);
    EXPECT_EQ(units(dst + "/" + name), len);
    EXPECT_EQ(exists(dst + "/" + name), len <= 779) << len;
  }
}

TEST_F(Limits, VersionPathsAt778To780Units) {
  // root/_BRIMLAKE_/name/stamp/name, the stamp 15 units this century: the
  // name comes twice, so each length gets a root of the parity it needs.
  for (int len : {778, 779, 780}) {
    std::string tag = std::to_string(len);
    int rootlen = 500 + (len - 500 - 29) % 2;
    std::string dst = folderof("d" + tag, rootlen);
    int namelen = (len - rootlen - 11 - 18) / 2;
    std::string name(namelen, 'v');
    ASSERT_EQ(units(dst + "/_BRIMLAKE_/" + name + "/" + stamp(T0, "UTC0") +
                    "/" + name),
              len);
    write("src" + tag + "/" + name, "new", T0 + SEC);
    write(dst + "/" + name, "old", T0);
    RunResult r = sync("src" + tag, dst);
    EXPECT_EQ(r.code, len <= 779 ? 0 : 3);
    if (len <= 779) {
      EXPECT_EQ(r.lines(),
                std::vector<std::string>{synced(at("src" + tag + "/" + name))});
      EXPECT_EQ(read(dst + "/_BRIMLAKE_/" + name + "/" + stamp(T0, "UTC0") +
                     "/" + name),
                "old");
      EXPECT_EQ(read(dst + "/" + name), "new");
    } else {
      EXPECT_EQ(r.lines(), std::vector<std::string>{
                               failedbackup(206, dst + "/" + name)});
      EXPECT_EQ(read(dst + "/" + name), "old");
      EXPECT_EQ(mtime(dst + "/" + name), T0);
    }
  }
}

// ------------------------------------------------------------ hostile names

// Names that try to drive the terminal, inject markup into the log, break
// the console line, or sit at the name limit. Each is copied, overwritten
// (so it is saved, and so its version path holds it twice) and logged: the
// destination and the store hold the exact bytes, the console carries no
// control byte, the log no markup from a name.
TEST_F(Faults, HostileNamesAreCopiedSavedAndShownHarmlessly) {
  E2E_SKIP_ON_WINDOWS("these bytes are not allowed in Windows names");
  const std::vector<std::string> names = {
      "\x1b]0;owned\x07title",           // retitles a terminal
      "\x1b[2J\x1b[Hclear",              // clears the screen
      "\x1b[31mred\x9b""1m",             // colour, with an 8-bit CSI byte
      "<img src=x onerror=alert(1)>",    // markup in the log
      "a&amp;b\"c'd<>",                  // entity and quotes
      "line\r\nbreak",                   // a console line of its own
      "\xff\xfe\xc0\xafnot utf-8",       // invalid and overlong UTF-8
      "\xed\xa0\x80surrogate",           // an encoded surrogate
      std::string(255, 'n'),             // the longest name in bytes
      [] {                               // 255 bytes of 3-byte characters
        std::string s;
        for (int i = 0; i < 85; i++) s += "\xe2\x82\xac";
        return s;
      }(),
  };
  mkdir("dst/_BRIMLAKE_");
  write("dst/_BRIMLAKE_/log.htm", "", T0);
  std::vector<std::string> want;
  for (size_t i = 0; i < names.size(); i++) {
    write("src/" + names[i], "new " + std::to_string(i), T0 + SEC);
    write("dst/" + names[i], "old " + std::to_string(i), T0);
    want.push_back(synced(at("src/" + names[i])));
  }
  RunResult r = sync("src", "dst");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(sorted(r.lines()), sorted(want));
  EXPECT_FALSE(hasterminalcontrol(r.out)) << r.out;

  std::string st = stamp(T0, "UTC0");
  for (size_t i = 0; i < names.size(); i++) {
    EXPECT_EQ(read("dst/" + names[i]), "new " + std::to_string(i)) << i;
    EXPECT_EQ(read("dst/_BRIMLAKE_/" + names[i] + "/" + st + "/" + names[i]),
              "old " + std::to_string(i))
        << i;
  }

  // The log: a start line, one synced line per name, the name escaped, and
  // the finished line; the only markup is the program's own.
  std::string log = read("dst/_BRIMLAKE_/log.htm");
  EXPECT_EQ(log.find("<img"), std::string::npos);
  for (size_t i = 0; i < names.size(); i++) {
    std::string text = "synced: " + logged(at("src/" + names[i])) +
                       "</font></br>\r\n";
    EXPECT_NE(log.find(text), std::string::npos) << "name " << i;
  }
  size_t tags = 0;
  for (size_t p = log.find('<'); p != std::string::npos; p = log.find('<', p + 1))
    tags++;
  EXPECT_EQ(tags, 3 * (names.size() + 2)) << "markup only from the program";

  RunResult again = sync("src", "dst");
  EXPECT_EQ(again.out, "");
}

// Names that differ only in letter case are different files here, each
// with its own copy and its own saves.
TEST_F(Faults, NamesDifferingOnlyInCaseStayApart) {
  E2E_SKIP_ON_WINDOWS("Windows names are case-insensitive");
  // "_brimlake_" differs from the version-control folder only in case.
  const std::vector<std::string> names = {"readme.txt", "README.TXT",
                                          "ReadMe.txt", "_brimlake_"};
  for (size_t i = 0; i < names.size(); i++) {
    write("src/" + names[i], "new " + names[i], T0 + SEC);
    write("dst/" + names[i], "old " + names[i], T0);
  }
  write("src/Sub/f", "upper", T0);
  write("src/sub/f", "lower", T0);
  RunResult r = sync("src", "dst");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.lines().size(), names.size() + 2);
  for (auto& n : names) {
    EXPECT_EQ(read("dst/" + n), "new " + n);
    EXPECT_EQ(read("dst/_BRIMLAKE_/" + n + "/" + stamp(T0, "UTC0") + "/" + n),
              "old " + n);
  }
  EXPECT_EQ(read("dst/Sub/f"), "upper");
  EXPECT_EQ(read("dst/sub/f"), "lower");
}

}  // namespace
}  // namespace e2e
