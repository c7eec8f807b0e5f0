// brimlake-versions against another program that swaps folders of the
// destination for links to an outside folder while it works, and against
// a run of brimlake that holds the destination.
#include <errno.h>
#include <fcntl.h>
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

// Another program, as a thread: exchanges each pair of names (a folder of
// the destination and a link to a folder outside it, parked outside)
// again and again with renameat2(RENAME_EXCHANGE), until stopped, and then
// leaves every pair as it found it.
class Swapper {
 public:
  void add(const std::string& a, const std::string& b) { pairs_.push_back({a, b}); }
  // Empty when the system can exchange names; else why not.
  std::string usable() {
    for (auto& p : pairs_) {
      if (exchange(p) != 0) return std::string("renameat2(RENAME_EXCHANGE): ") +
                                   strerror(errno);
      exchange(p);
    }
    return "";
  }
  void start() {
    stop_ = false;
    thread_ = std::thread([this] {
      std::vector<bool> swapped(pairs_.size(), false);
      while (!stop_.load()) {
        for (size_t i = 0; i < pairs_.size(); i++)
          if (exchange(pairs_[i]) == 0) {
            swapped[i] = !swapped[i];
            swaps_++;
          }
      }
      for (size_t i = 0; i < pairs_.size(); i++)
        if (swapped[i]) exchange(pairs_[i]);
    });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long swaps() const { return swaps_; }
  ~Swapper() { stop(); }

 private:
  static int exchange(const std::pair<std::string, std::string>& p) {
    return renameat2(AT_FDCWD, p.first.c_str(), AT_FDCWD, p.second.c_str(),
                     RENAME_EXCHANGE);
  }
  std::vector<std::pair<std::string, std::string>> pairs_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  long swaps_ = 0;
};

class Guard : public Test {
 protected:
  Swapper swapper;
  Tree outside;
  std::string why;

  static std::string inside(int i) { return "in " + num(i); }
  static std::string foreign(int i) { return "OUTSIDE CONTENT " + num(i); }
  static RunOptions utc() {
    RunOptions o;
    o.env.push_back({"TZ", "UTC"});
    return o;
  }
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

}  // namespace
}  // namespace e2e
