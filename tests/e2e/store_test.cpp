// Old copies on the destinations people really use: file systems with
// coarse clocks (exFAT through FUSE, ext4 with 128-byte inodes), two runs
// started together on one destination, and sources that are no files.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <thread>

#include "harness.h"

namespace e2e {
namespace {

// Runs a shell command quietly; its exit status.
int sh(const std::string& cmd) {
  return system(("(" + cmd + ") >/dev/null 2>&1").c_str());
}

bool have(const std::string& tool) {
  return sh("command -v " + tool) == 0;
}

struct CoarseCase {
  const char* name;
  const char* tool;   // what makes it
  const char* make;   // shell: make the file system on $DEV
  const char* mount;  // shell: mount $DEV on $AT
};

// A file system of its own on a loop device, mounted at root()/fs for the
// test and taken away again at its end.
class Coarse : public Test, public ::testing::WithParamInterface<CoarseCase> {
 protected:
  LoopMount fs;

  // Empty when mounted; else why not.
  std::string mountfs() {
    const CoarseCase& c = GetParam();
    return fs.mount(at("fs.img"), at("fs"), c.tool, c.make, c.mount,
                    std::string(c.name) == "exfat_fuse");
  }
  void TearDown() override {
    fs.unmount();
    Test::TearDown();
  }
};

// The saved versions below a destination (the run log aside).
std::vector<std::string> saves(const Tree& store) {
  std::vector<std::string> v;
  for (auto& e : store)
    if (e.second.kind == 'f' && e.first != "log.htm") v.push_back(e.first);
  return v;
}

TEST_P(Coarse, SecondRunsCopyAndSaveNothingAndARealChangeIsCopiedOnce) {
  std::string why = mountfs();
  if (!why.empty()) GTEST_SKIP() << why;
  // Times with fractions of a second, and one on an odd whole second.
  write("src/a.txt", "a", T0);
  write("src/sub/b.txt", "b", T0 + 3 * SEC / 2);
  write("src/c.txt", "c", (T0 / SEC + 1) * SEC);
  RunResult r = sync("src", "fs/dst", RunOptions());
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.lines().size(), 3u);
  ASSERT_NE(mtime("fs/dst/a.txt"), hundredns(T0))
      << "this file system keeps exact times";
  for (int run = 2; run <= 3; run++) {
    r = sync("src", "fs/dst");
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(r.lines().empty()) << "run " << run << ": " << r.out;
    EXPECT_TRUE(saves(tree("fs/dst/_BRIMLAKE_")).empty()) << "run " << run;
  }
  int64_t old = mtime("fs/dst/a.txt");
  write("src/a.txt", "a, changed", T0 + 10 * SEC + SEC / 3);
  r = sync("src", "fs/dst", RunOptions{{{"TZ", "UTC"}}, {}, "", -1, -1, false});
  EXPECT_EQ(r.lines(), std::vector<std::string>{synced(at("src/a.txt"))});
  EXPECT_EQ(read("fs/dst/a.txt"), "a, changed");
  std::vector<std::string> want = {"a.txt/" + stamp(old, "UTC") + "/a.txt"};
  EXPECT_EQ(saves(tree("fs/dst/_BRIMLAKE_")), want);
  EXPECT_EQ(read("fs/dst/_BRIMLAKE_/" + want[0]), "a");
  r = sync("src", "fs/dst");
  EXPECT_TRUE(r.lines().empty()) << r.out;
  EXPECT_EQ(saves(tree("fs/dst/_BRIMLAKE_")), want);
  // Nothing of ours is left behind by the clock's probe.
  for (auto& e : tree("fs/dst"))
    EXPECT_EQ(e.first.find(".bl"), std::string::npos) << e.first;
}

// An edit within the second the destination's clock keeps (the same
// stored time on a whole-second file system) that changes the size is seen.
TEST_P(Coarse, AnEditWithinOneClockStepIsSeenByItsSize) {
  std::string why = mountfs();
  if (!why.empty()) GTEST_SKIP() << why;
  const int64_t t = (T0 / SEC) * SEC + SEC / 10;  // x.1 s
  write("src/a.txt", "first", t);
  RunOptions utc{{{"TZ", "UTC"}}, {}, "", -1, -1, false};
  RunResult r = sync("src", "fs/dst", utc);
  ASSERT_EQ(r.code, 0) << r.out;
  int64_t stored = mtime("fs/dst/a.txt");
  write("src/a.txt", "second, longer", t + SEC / 100);  // the same second
  r = sync("src", "fs/dst", utc);
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.lines(), std::vector<std::string>{synced(at("src/a.txt"))});
  EXPECT_EQ(read("fs/dst/a.txt"), "second, longer");
  std::vector<std::string> want = {"a.txt/" + stamp(stored, "UTC") + "/a.txt"};
  EXPECT_EQ(saves(tree("fs/dst/_BRIMLAKE_")), want);
  EXPECT_EQ(read("fs/dst/_BRIMLAKE_/" + want[0]), "first");
  r = sync("src", "fs/dst", utc);
  EXPECT_TRUE(r.lines().empty()) << r.out;
}

// brimlake-versions restores onto it: every file named, none replaced,
// each with its copy's bytes and time, though exFAT has no hard links to
// name a finished file with.
TEST_P(Coarse, RestoreOntoItMakesEveryFile) {
  std::string why = mountfs();
  if (!why.empty()) GTEST_SKIP() << why;
  RunOptions utc{{{"TZ", "UTC"}}, {}, "", -1, -1, false};
  for (int i = 0; i < 20; i++)
    write("src/sub/f" + std::to_string(i) + ".txt", "v1 " + std::to_string(i), T0);
  write("src/top.txt", "top v1", T0);
  ASSERT_EQ(sync("src", "fs/dst", utc).code, 0);
  write("src/top.txt", "top v2", T0 + 100 * SEC);
  ASSERT_EQ(sync("src", "fs/dst", utc).code, 0);
  RunResult r = versions({"restore", arg(at("fs/dst")), ".", arg(at("fs/back")),
                          "--as-of", "2030-01-01"}, utc);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.lines().size(), 21u) << r.out;
  EXPECT_EQ(tree("fs/back"), tree("fs/dst", "_BRIMLAKE_"));
  // A file as it was before the second run, onto a name of its own.
  r = versions({"restore", arg(at("fs/dst")), "top.txt", arg(at("fs/top.txt")),
                "--as-of", "2021-03-04 05:07"}, utc);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(read("fs/top.txt"), "top v1");
  EXPECT_EQ(mtime("fs/top.txt"),
            mtime("fs/dst/_BRIMLAKE_/top.txt/" + stamp(mtime("fs/top.txt"), "UTC") +
                  "/top.txt"));
  for (auto& e : tree("fs"))
    EXPECT_EQ(e.first.find(".bl"), std::string::npos) << e.first;
}

INSTANTIATE_TEST_SUITE_P(
    FileSystems, Coarse,
    ::testing::Values(
        CoarseCase{"exfat_fuse", "mkfs.exfat", "mkfs.exfat $DEV",
                   "mount.exfat-fuse $DEV $AT"},
        CoarseCase{"ext4_128_byte_inodes", "mkfs.ext4",
                   "mkfs.ext4 -q -F -I 128 $DEV", "mount $DEV $AT"}),
    [](const ::testing::TestParamInfo<CoarseCase>& i) {
      return std::string(i.param.name);
    });

// The same file systems, and those that keep exact times, for the range
// of times each keeps.
class Ranges : public Coarse {
 protected:
  bool srcmounted = false;
  // The source on a tmpfs, which keeps every time: empty when mounted.
  std::string mountsource() {
    mkdir("srcfs");
    if (mount("tmpfs", at("srcfs").c_str(), "tmpfs", 0, "size=4m") != 0)
      return std::string("cannot mount a tmpfs: ") + strerror(errno);
    srcmounted = true;
    return "";
  }
  void TearDown() override {
    if (srcmounted) umount2(at("srcfs").c_str(), MNT_DETACH);
    Coarse::TearDown();
  }
};

// Last-write times a file system cannot hold (ext4 keeps 1901 to 2446,
// exFAT 1980 to 2107; tmpfs every one) are stored as the nearest it can:
// such a file is copied once, and the next runs copy and save nothing, as
// for any other file; a real change of it is still copied, once. Times
// before 1970 are no different. Under Wine only the times a Windows file
// time can hold (1601 on) are given.
TEST_P(Ranges, TimesTheDestinationCannotHoldAreCopiedOnce) {
  std::string why = mountfs();
  if (why.empty()) why = mountsource();
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string src = "srcfs/src";
  struct When {
    const char* name;
    int64_t secs;  // since 1970
    bool windows;  // a Windows file time holds it
  } whens[] = {
      {"y1600", -11676096000LL, false}, {"y1601", -11644473600LL, false},
      {"y1969", -14182940LL, true},     {"y1979", 300000000LL, true},
      {"y2108", 4354819200LL, true},    {"y2500", 16725225600LL, true},
  };
  std::vector<std::string> want;
  for (const When& w : whens) {
    if (onwindows() && !w.windows) continue;
    write((src + "/") + w.name, w.name, T0);
    struct timespec ts[2] = {{(time_t)w.secs, 500000000},
                             {(time_t)w.secs, 500000000}};
    ASSERT_EQ(utimensat(AT_FDCWD, at((src + "/") + w.name).c_str(), ts,
                        0), 0) << w.name;
    struct stat st;
    ASSERT_EQ(::stat(at((src + "/") + w.name).c_str(), &st), 0);
    ASSERT_EQ(st.st_mtim.tv_sec, (time_t)w.secs) << "the source keeps it";
    want.push_back(synced(at((src + "/") + w.name)));
  }
  RunOptions utc{{{"TZ", "UTC"}}, {}, "", -1, -1, false};
  RunResult r = sync(src, "fs/dst", utc);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(sorted(r.lines()), sorted(want));
  for (int run = 2; run <= 3; run++) {
    r = sync(src, "fs/dst", utc);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(r.lines().empty()) << "run " << run << ": " << r.out;
    EXPECT_TRUE(saves(tree("fs/dst/_BRIMLAKE_")).empty()) << "run " << run;
  }
  // A real change of such a file is copied, and its old copy saved, once.
  struct stat st;
  ASSERT_EQ(::stat(at(src + "/y2500").c_str(), &st), 0);
  write(src + "/y2500", "y2500, changed", T0);
  struct timespec ts[2] = {st.st_mtim, st.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, at(src + "/y2500").c_str(), ts, 0), 0);
  r = sync(src, "fs/dst", utc);
  EXPECT_EQ(r.lines(), std::vector<std::string>{synced(at(src + "/y2500"))});
  EXPECT_EQ(read("fs/dst/y2500"), "y2500, changed");
  EXPECT_EQ(saves(tree("fs/dst/_BRIMLAKE_")).size(), 1u);
  r = sync(src, "fs/dst", utc);
  EXPECT_TRUE(r.lines().empty()) << r.out;
  EXPECT_EQ(saves(tree("fs/dst/_BRIMLAKE_")).size(), 1u);
  for (auto& e : tree("fs/dst"))
    EXPECT_EQ(e.first.find(".bl"), std::string::npos) << e.first;
}

INSTANTIATE_TEST_SUITE_P(
    FileSystems, Ranges,
    ::testing::Values(
        CoarseCase{"exfat_fuse", "mkfs.exfat", "mkfs.exfat $DEV",
                   "mount.exfat-fuse $DEV $AT"},
        CoarseCase{"ext4", "mkfs.ext4", "mkfs.ext4 -q -F $DEV",
                   "mount $DEV $AT"},
        CoarseCase{"ext4_128_byte_inodes", "mkfs.ext4",
                   "mkfs.ext4 -q -F -I 128 $DEV", "mount $DEV $AT"},
        CoarseCase{"tmpfs", "mount", "true", "mount -t tmpfs tmpfs $AT"}),
    [](const ::testing::TestParamInfo<CoarseCase>& i) {
      return std::string(i.param.name);
    });

class Together : public Test {};

// Two runs started together on one destination: one does the work, the
// other refuses with one line and exit code 4 and changes nothing. Every
// saved version is an old copy, saved once, and the log has no torn line.
TEST_F(Together, OneRunCompletesTheOtherRefuses) {
  // The two runs are started at once; should one still end before the
  // other has begun (a loaded machine), the case is tried again on a fresh
  // tree twice the size.
  int N = onwindows() ? 1500 : 3000;
  for (int attempt = 0;; attempt++, N *= 2) {
    const std::string top = "t" + std::to_string(attempt) + "/";
    for (int i = 0; i < N; i++) {
      std::string rel = "d" + std::to_string(i % 30) + "/f" + std::to_string(i);
      write(top + "dst/" + rel, "old " + std::to_string(i), T0);
      write(top + "src/" + rel, "new " + std::to_string(i), T0 + SEC);
    }
    mkdir(top + "dst/_BRIMLAKE_");  // for the log
    RunResult r[2];
    std::atomic<int> ready{0};
    auto go = [&](int k) {
      ready++;
      while (ready < 2) std::this_thread::yield();
      r[k] = sync(top + "src", top + "dst",
                  RunOptions{{{"TZ", "UTC"}}, {}, "", -1, -1, false});
    };
    std::thread a(go, 0), b(go, 1);
    a.join();
    b.join();
    if (r[0].code == 0 && r[1].code == 0 && attempt < 2) {
      std::cout << "the runs did not overlap with " << N
                << " files; again with twice as many\n";
      continue;
    }
    int done = r[0].code == 0 ? 0 : 1, refused = 1 - done;
    ASSERT_EQ(r[done].code, 0);
    ASSERT_EQ(r[refused].code, 4) << "the runs did not overlap";
    EXPECT_EQ(r[refused].lines(),
              std::vector<std::string>{failedcopy(33, at(top + "dst"))});
    EXPECT_EQ(r[done].lines().size(), (size_t)N);
    Tree store = tree(top + "dst/_BRIMLAKE_");
    int saved = 0;
    for (auto& e : store) {
      if (e.second.kind != 'f' || e.first == "log.htm") continue;
      saved++;
      std::string name = e.first.substr(e.first.rfind('/') + 1);
      EXPECT_EQ(e.second.content, "old " + name.substr(1)) << e.first;
      EXPECT_EQ(e.second.mtime, T0) << e.first;
      EXPECT_EQ(e.first.find("-2"), std::string::npos) << e.first;
    }
    EXPECT_EQ(saved, N);
    std::vector<std::string> log =
        loglines(read(top + "dst/_BRIMLAKE_/log.htm"));
    // Only the run that mirrored wrote to it, and finished.
    ASSERT_EQ(log.size(), (size_t)N + 2);
    EXPECT_TRUE(isfinished(log.back(), N, 0)) << log.back();
    for (const std::string& l : log) {
      ASSERT_EQ(l.compare(0, 13, "<font color=\""), 0) << l;
      ASSERT_GE(l.size(), 14u);
      ASSERT_EQ(l.substr(l.size() - 14), "</font></br>\r\n") << l;
    }
    return;
  }
}

class Sources : public Test {};

// A FIFO where the destination has a copy: nothing is saved, and its line
// is the failed copy.
TEST_F(Sources, AFifoOverAnExistingCopyIsAFailedCopyAndNothingIsSaved) {
  E2E_SKIP_ON_WINDOWS("FIFOs and sockets");
  mkfifo("src/pipe");
  write("dst/pipe", "old copy", T0);
  RunResult r = sync("src", "dst");
  EXPECT_EQ(r.lines(), std::vector<std::string>{failedcopy(5, at("src/pipe"))});
  EXPECT_FALSE(exists("dst/_BRIMLAKE_"));
  EXPECT_EQ(read("dst/pipe"), "old copy");
}

}  // namespace
}  // namespace e2e
