// brimlake-versions against another program that swaps folders of the
// destination for links to an outside folder while it works, and against
// a run of brimlake that holds the destination.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <iostream>
#include <thread>

#include "harness.h"
#include "swapper.h"

namespace e2e {
namespace {

const int FILES = 120;
// The saved versions' time, the mirror's, and one between them.
const int64_t TSAVED = T0;
const int64_t TMIRROR = T0 + 86400 * SEC;
const char* const BETWEEN = "2021-03-04 12:00";
// How long the swaps go on against one command, over all its rounds, and
// the most rounds: the assertions hold however the race falls.
const auto BUDGET = std::chrono::seconds(3);
const int ROUNDS = 30;

std::string num(int i) {
  char b[8];
  snprintf(b, sizeof b, "%03d", i);
  return b;
}

class Guard : public Test {
 protected:
  Swapper swapper;
  Tree outside;
  std::string why;

  static std::string inside(int i) { return "in " + num(i); }
  static std::string foreign(int i) { return "OUTSIDE CONTENT " + num(i); }
  // The store's folder d: one saved version of each file.
  void store() {
    for (int i = 0; i < FILES; i++) {
      std::string f = "f" + num(i) + ".txt";
      write("dst/_BRIMLAKE_/d/" + f + "/" + stamp(TSAVED, "UTC") + "/" + f,
            inside(i), TSAVED);
    }
  }
  // The destination (mirror d and its store), outside/ shaped like the
  // store's d and outside-mirror/ like the mirror's, and the two links to
  // them parked beside the destination.
  void SetUp() override {
    Test::SetUp();
    // On Windows the folders the layer holds cannot be swapped; under Wine
    // a swap from the Linux side is not stopped by that, and its listings
    // and renames go by path (see docs/reliability.md).
    if (onwindows())
      GTEST_SKIP() << "under Wine a Linux-side swap of a held folder is not "
                      "refused, and Wine lists and renames by path";
    store();
    for (int i = 0; i < FILES; i++) {
      std::string f = "f" + num(i) + ".txt";
      write("dst/d/" + f, "current " + num(i), TMIRROR);
      write("outside/" + f + "/" + stamp(TSAVED, "UTC") + "/" + f, foreign(i),
            TSAVED);
      write("outside-mirror/" + f, foreign(i), TMIRROR);
    }
    symlink(at("outside"), "parked");
    symlink(at("outside-mirror"), "parked-mirror");
    swapper.add(at("dst/_BRIMLAKE_/d"), at("parked"));
    swapper.add(at("dst/d"), at("parked-mirror"));
    why = swapper.usable();
    outside = tree("outside");
    EXPECT_EQ(tree("outside-mirror").size(), (size_t)FILES);
  }
  // Runs fn in rounds while the swapper works, up to the budget.
  template <class F>
  void rounds(F fn) {
    auto end = std::chrono::steady_clock::now() + BUDGET;
    int round = 0;
    while (round < ROUNDS) {
      swapper.start();
      fn(round++);
      swapper.stop();
      if (std::chrono::steady_clock::now() > end) break;
    }
    std::cout << round << " rounds, " << swapper.swaps() << " swaps\n";
  }
  void untouched() {
    EXPECT_EQ(tree("outside"), outside);
    Tree m = tree("outside-mirror");
    EXPECT_EQ(m.size(), (size_t)FILES);
    for (int i = 0; i < FILES; i++)
      EXPECT_EQ(m["f" + num(i) + ".txt"].content, foreign(i));
  }
};

TEST_F(Guard, ListNeverShowsWhatLiesBehindASwappedInLink) {
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string size = "\t" + std::to_string(foreign(0).size()) + "\t";
  int seen = 0;
  rounds([&](int) {
    RunResult r = versions({"list", arg(at("dst"))}, utc());
    EXPECT_TRUE(r.code == 0 || r.code == 3) << r.err;
    for (const std::string& l : r.lines())
      if (l.find(size) != std::string::npos) seen++;
  });
  EXPECT_EQ(seen, 0) << "lines of outside copies listed";
  untouched();
}

TEST_F(Guard, RestoreNeverBringsOutsideContentIn) {
  if (!why.empty()) GTEST_SKIP() << why;
  int foreignfiles = 0;
  rounds([&](int round) {
    for (const char* when : {BETWEEN, "2030-01-01"}) {
      std::string t = "t" + std::to_string(round) + (when == BETWEEN ? "a" : "b");
      RunResult r = versions({"restore", arg(at("dst")), "d", arg(at(t)),
                              "--as-of", when}, utc());
      // 2 where both folders were links when it looked: no copies.
      EXPECT_TRUE(r.code == 0 || r.code == 2 || r.code == 3) << r.out << r.err;
      for (auto& e : tree(t)) {
        if (e.second.kind != 'f') continue;
        if (e.second.content.rfind("OUTSIDE", 0) == 0) foreignfiles++;
        EXPECT_EQ(e.second.content.find("OUTSIDE"), std::string::npos) << e.first;
      }
    }
  });
  EXPECT_EQ(foreignfiles, 0) << "restored files with outside content";
  untouched();
}

TEST_F(Guard, PruneNeverRemovesAnythingOutside) {
  if (!why.empty()) GTEST_SKIP() << why;
  size_t lost = 0;
  rounds([&](int) {
    size_t before = tree("outside").size();
    RunResult r = versions({"prune", arg(at("dst")), "--keep-last", "0",
                            "--apply"}, utc());
    EXPECT_TRUE(r.code == 0 || r.code == 3) << r.out << r.err;
    swapper.stop();
    lost += before - std::min(before, tree("outside").size());
    untouched();
    store();  // for the next round
  });
  EXPECT_EQ(lost, 0u) << "entries removed outside";
  untouched();
}

// What restore makes below its target is reached the same way: a folder
// it made there, swapped for a link to an outside folder as it restores
// into it, receives nothing through the link.
TEST_F(Guard, RestoreNeverWritesThroughALinkSwappedInBelowItsTarget) {
  if (!why.empty()) GTEST_SKIP() << why;
  for (int i = 0; i < FILES; i++)
    write("dst/d/sub/g" + num(i) + ".txt", "g " + num(i), TMIRROR);
  mkdir("elsewhere");
  size_t written = 0;
  int round = 0;
  auto end = std::chrono::steady_clock::now() + BUDGET;
  while (round < ROUNDS) {
    std::string t = "target" + std::to_string(round++);
    symlink(at("elsewhere"), "parked-" + t);
    Swapper s;  // swaps once restore has made t/sub
    s.add(at(t + "/sub"), at("parked-" + t));
    s.start();
    RunResult r = versions({"restore", arg(at("dst")), "d", arg(at(t)),
                            "--as-of", "2030-01-01"}, utc());
    s.stop();
    EXPECT_TRUE(r.code == 0 || r.code == 3) << r.out << r.err;
    written += tree("elsewhere").size();
    if (std::chrono::steady_clock::now() > end) break;
  }
  std::cout << round << " rounds\n";
  EXPECT_EQ(written, 0u) << "files written outside through the link";
  untouched();
}

// <dst> as typed is the user's: given as a link to the destination, it is
// followed, and the whole tree's mirror copies are listed and restored as
// through its own path.
class TypedRoot : public Test {};
TEST_F(TypedRoot, ADestinationGivenAsALinkIsFollowed) {
  RunOptions o;
  o.env.push_back({"TZ", "UTC"});
  write("src/a.txt", "one", T0);
  ASSERT_EQ(sync("src", "real", o).code, 0);
  write("src/a.txt", "two", T0 + SEC);
  ASSERT_EQ(sync("src", "real", o).code, 0);
  symlink(at("real"), "dst");
  RunResult r = versions({"list", arg(at("dst"))}, o);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(r.lines().size(), 2u) << r.out;
  EXPECT_EQ(r.lines()[0], "current\t3\tcurrent\ta.txt");
  // The saved version, with the time it was saved away.
  EXPECT_EQ(r.lines()[1].substr(0, 18), stamp(T0, "UTC") + "\t3\t");
  EXPECT_EQ(r.lines()[1].substr(r.lines()[1].size() - 6), "\ta.txt");
  r = versions({"restore", arg(at("dst")), ".", arg(at("back")), "--as-of",
                "2030-01-01"}, o);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(read("back/a.txt"), "two");
}

// ------------------------------------------------- the destination's lock

// prune --apply and a run of brimlake on one destination: whichever holds
// its lock, the other stops at once with exit code 4 and one line, and
// changes nothing. Each program is kept holding the lock without any
// timing: its standard output is a pipe that is not read until the other
// has been tried, and it prints more than the pipe holds, so it cannot end
// before; its first line comes after it took the lock.
class DestinationLock : public Test {
 protected:
  // n saved versions of files in dst/old, and their mirror copies.
  void store(int n) {
    for (int i = 0; i < n; i++) {
      std::string f = "f" + std::to_string(10000 + i) + ".txt";
      write("dst/_BRIMLAKE_/old/" + f + "/" + stamp(T0, "UTC") + "/" + f,
            "old", T0);
      write("dst/old/" + f, "current", T0 + SEC);
    }
  }
  // Waits (60 s at most) for the program's first output: it holds the lock
  // from then on until it is read.
  static bool holding(Process& p) {
    fcntl(p.out, F_SETPIPE_SZ, 4096);  // less to print; fine if refused
    struct pollfd fd = {p.out, POLLIN, 0};
    if (poll(&fd, 1, 60000) != 1 || !(fd.revents & POLLIN)) return false;
    int n = 0;
    return ioctl(p.out, FIONREAD, &n) == 0 && n > 0;
  }
  std::vector<std::string> prunelines(int n) {
    std::vector<std::string> v;
    for (int i = 0; i < n; i++) {
      std::string f = "f" + std::to_string(10000 + i) + ".txt";
      v.push_back("removed: " + shown(at("dst/_BRIMLAKE_/old/" + f + "/" +
                                         stamp(T0, "UTC") + "/" + f)));
    }
    v.push_back(std::to_string(n) + " versions, " + std::to_string(3 * n) +
                " bytes removed");
    return v;
  }
};

TEST_F(DestinationLock, PruneDuringARunStopsAtOnceAndRemovesNothing) {
  store(10);
  // Enough new files that the run's lines fill the pipe many times over.
  for (int i = 0; i < 3000; i++)
    write("src/new/f" + std::to_string(10000 + i) + ".txt", "n", T0);
  Process run = start({arg(at("src")), arg(at("dst"))}, utc());
  ASSERT_TRUE(holding(run)) << "the run printed nothing";
  Tree before = tree("dst/_BRIMLAKE_/old");
  RunResult r = versions({"prune", arg(at("dst")), "--keep-last", "0",
                          "--apply"}, utc());
  EXPECT_EQ(r.code, 4) << r.out << r.err;
  EXPECT_EQ(r.lines(),
            std::vector<std::string>{"33: failed to prune " + shown(at("dst"))});
  EXPECT_EQ(tree("dst/_BRIMLAKE_/old"), before);
  // list and a dry run take no lock.
  EXPECT_EQ(versions({"list", arg(at("dst")), "old"}, utc()).code, 0);
  EXPECT_EQ(versions({"prune", arg(at("dst")), "--keep-last", "0"}, utc()).code, 0);
  RunResult done = wait(run);
  EXPECT_EQ(done.code, 0) << done.err;
  EXPECT_EQ(done.lines().size(), 3000u);
  r = versions({"prune", arg(at("dst")), "--keep-last", "0", "--apply"}, utc());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.lines(), prunelines(10));
}

TEST_F(DestinationLock, ARunDuringPruneGetsExitFourAndChangesNothing) {
  const int N = 1500;  // removal lines: more than a pipe holds
  store(N);
  write("src/old/f10000.txt", "newer", T0 + 2 * SEC);
  write("src/other.txt", "new", T0);
  Process prune = startversions({"prune", arg(at("dst")), "--keep-last", "0",
                                 "--apply"}, utc());
  ASSERT_TRUE(holding(prune)) << "prune printed nothing";
  RunResult r = sync("src", "dst", utc());
  EXPECT_EQ(r.code, 4) << r.out << r.err;
  EXPECT_EQ(r.lines(), std::vector<std::string>{failedcopy(33, at("dst"))});
  EXPECT_FALSE(exists("dst/other.txt"));
  EXPECT_EQ(read("dst/old/f10000.txt"), "current");
  EXPECT_FALSE(exists("dst/_BRIMLAKE_/log.htm"));
  RunResult done = wait(prune);
  EXPECT_EQ(done.code, 0) << done.err;
  EXPECT_EQ(done.lines(), prunelines(N));
}

// The locks a run takes, held by this process as the POSIX build takes
// them: the destination folder's, or only the run log's (where a run
// cannot lock the folder).
TEST_F(DestinationLock, PruneHonoursEitherOfTheRunsLocks) {
  E2E_SKIP_ON_WINDOWS("the Windows build's locks are Windows objects that "
                      "a Linux process cannot take");
  store(3);
  write("dst/_BRIMLAKE_/log.htm", "", T0);
  for (const char* held : {"dst", "dst/_BRIMLAKE_/log.htm"}) {
    SCOPED_TRACE(held);
    int fd = open(at(held).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    RunResult r = versions({"prune", arg(at("dst")), "--keep-last", "0",
                            "--apply"}, utc());
    EXPECT_EQ(r.code, 4) << r.out << r.err;
    EXPECT_EQ(r.lines(), std::vector<std::string>{"33: failed to prune " +
                                                  shown(at("dst"))});
    EXPECT_EQ(r.err, "");
    close(fd);
  }
  EXPECT_EQ(read("dst/_BRIMLAKE_/log.htm"), "");
  RunResult r = versions({"prune", arg(at("dst")), "--keep-last", "0",
                          "--apply"}, utc());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.lines(), prunelines(3));
}

}  // namespace
}  // namespace e2e
