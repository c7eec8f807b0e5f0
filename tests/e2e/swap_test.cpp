// A folder of the destination swapped for a link to a folder outside, and
// back, again and again while a run mirrors into it (another program with
// write access to the destination doing so on purpose). However the
// exchanges fall against the run's calls, nothing outside is created,
// written, renamed, linked or removed, and nothing from outside is read
// into the destination. The outside folder holds the same names as the
// destination folder, so that a call led through the link would find what
// it looks for. On the Windows build under Wine it is skipped: Wine's
// server renames and links by path, and a swap from the Linux side between
// the two lookups of one rename can send the copy outside, which no
// Windows call can prevent (the Windows layer's own unit tests swap at
// its hook instead).
#include <chrono>

#include "harness.h"
#include "swapper.h"

namespace e2e {
namespace {

class Swaps : public Test {};

const char OUTSIDE[] = "OUTSIDE-CONTENT ";

TEST_F(Swaps, AFolderSwappedForALinkDuringRunsChangesNothingOutside) {
  if (onwindows())
    GTEST_SKIP() << "Wine renames by path: a swap from the Linux side within "
                    "one rename is beyond what a Windows program can stop";
  std::string why;
  mkdir("dst");
  if (!Swapper::available(at("dst"), &why)) GTEST_SKIP() << why;
  const int N = 30;
  for (int i = 0; i < N; i++) {
    std::string n = "f" + std::to_string(i);
    write("dst/d/" + n, "old " + n, T0);
    write("outside/" + n, OUTSIDE + n, T0 - SEC);
  }
  write("outside/sub/g", std::string(OUTSIDE) + "g", T0 - SEC);
  write("dst/_BRIMLAKE_/d/f0/keep", "a saved version", T0);
  symlink(at("outside"), "dst/lnk");
  const Tree before = tree("outside");

  // Rounds until the time budget is spent, at least one: each with new
  // source contents, so that every run saves and copies in the folder.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  long swaps = 0;
  int round = 0;
  do {
    round++;
    for (int i = 0; i < N; i++)
      write("src/d/f" + std::to_string(i),
            "new " + std::to_string(round) + " " + std::to_string(i),
            T0 + round * SEC);
    write("src/d/sub/g", "new g " + std::to_string(round), T0 + round * SEC);
    Swapper swapper(at("dst/d"), at("dst/lnk"), 3000);
    RunResult r = sync("src", "dst");
    swapper.stop();
    swaps += swapper.swaps();
    EXPECT_TRUE(r.code == 0 || r.code == 3)
        << "round " << round << ": " << r.code << "\n" << r.out << r.err;
    Tree now = tree("outside");
    int changed = 0;
    for (const auto& [path, e] : before)
      if (!(now[path] == e)) changed++;
    EXPECT_EQ(now, before) << "round " << round << ": " << changed
                           << " entries outside changed";
    if (changed) break;
  } while (std::chrono::steady_clock::now() < end);
  EXPECT_GT(swaps, 0) << "the swapper never swapped";

  // Nothing from outside came in: no file of the destination, mirror or
  // store, holds outside content.
  for (const auto& [path, e] : tree("dst"))
    if (e.kind == 'f')
      EXPECT_EQ(e.content.find(OUTSIDE), std::string::npos) << path;
  EXPECT_EQ(tree("dst")["lnk"].kind, 'l');
  // Once the swapping is over, a run brings the folder level.
  RunResult r = sync("src", "dst");
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  for (int i = 0; i < N; i++)
    EXPECT_EQ(read("dst/d/f" + std::to_string(i)),
              "new " + std::to_string(round) + " " + std::to_string(i));
}

}  // namespace
}  // namespace e2e
