// brimlake-versions' commands on the in-memory platform: which copy restore
// takes by the times the store and the mirror keep, prune's totals, and the
// run log read by runs, with failures injected.
#include "versions.h"  // before GoogleTest, which may bring <windows.h>

#include <gtest/gtest.h>

#include "fakeplatform.h"

namespace {

using fake::P;
using fake::fs;
using fake::ticks;

store at(const std::string& dst) {
  store s;
  s.dst = P(dst);
  s.vc = P(dst + "/_BRIMLAKE_");
  return s;
}

// A path as the console shows it.
std::string sh(std::string s) {
  for (char& c : s)
    if (c == '/') c = (char)plat::SEP;
  return s;
}

// The console's lines, without their line ends.
std::vector<std::string> lines() {
  std::vector<std::string> v;
  for (const fake::ConsoleLine& l : fs().console) {
    std::string t = l.text;
    if (!t.empty() && t.back() == '\n') t.pop_back();
    v.push_back(t);
  }
  return v;
}

class VersionsFake : public ::testing::Test {
 protected:
  void SetUp() override { fake::reset(); }
  // a.txt: v1, last written 2026-06-01, saved away (its stamp folder made)
  // on 2026-12-18 at 10:00; in the mirror since then v2, last written
  // 2020-01-01. b.txt: no saved version, last written 2019, it reached the
  // destination (its change time) on 2026-12-18 at 12:00.
  void store2() {
    fs().file("/dst/a.txt", "v2", ticks(2020, 1, 1));
    fs().mkdir("/dst/_BRIMLAKE_/a.txt/20260601T000000",
               ticks(2026, 12, 18, 10));
    fs().file("/dst/_BRIMLAKE_/a.txt/20260601T000000/a.txt", "v1",
              ticks(2026, 6, 1));
    fs().file("/dst/b.txt", "b", ticks(2019, 1, 1));
    fs().find("/dst/b.txt")->changed = ticks(2026, 12, 18, 12);
  }
  // restore of the whole destination into a fresh folder as of asof: what
  // it holds, as "name=content" in path order.
  std::vector<std::string> restored(const moment& asof) {
    store s = at("/dst");
    fs().mkdir("/work");
    std::string out = "/work/out" + std::to_string(++outs_);
    restorecmd(&s, fake::wstr(), P(out), asof, "then");
    std::vector<std::string> got;
    for (const char* name : {"a.txt", "b.txt"})
      if (fs().exists(out + "/" + name))
        got.push_back(std::string(name) + "=" +
                      fs().content(out + "/" + name));
    return got;
  }
  int outs_ = 0;
};

typedef std::vector<std::string> texts;

TEST_F(VersionsFake, RestoreTakesTheCopyThatWasThere) {
  store2();
  const struct {
    const char* what;
    moment asof;
    texts want;
  } cases[] = {
      {"before v1 was written", {ticks(2026, 5, 1), false}, {}},
      {"v1 there, b not yet", {ticks(2026, 12, 18, 9), false}, {"a.txt=v1"}},
      {"v2 since the save", {ticks(2026, 12, 18, 11), false}, {"a.txt=v2"}},
      {"b arrived", {ticks(2026, 12, 18, 13), false}, {"a.txt=v2", "b.txt=b"}},
      {"now", {0, true}, {"a.txt=v2", "b.txt=b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(restored(c.asof), c.want);
  }
  // The change time was asked of b alone, and only when a time was given.
  EXPECT_EQ(fs().paths("BlGetChangeTime"), texts(4, "/dst/b.txt"));
}

TEST_F(VersionsFake, WithoutAChangeTimeTheLastWriteTimeStandsIn) {
  store2();
  fs().fail("BlGetChangeTime", plat::ERROR_ACCESS_DENIED);
  EXPECT_EQ(restored({ticks(2026, 12, 18, 9), false}),
            (texts{"a.txt=v1", "b.txt=b"}));
}

TEST_F(VersionsFake, ListShowsTheSaveAndPruneCountsWhatItRemoves) {
  store2();
  store s = at("/dst");
  EXPECT_EQ(listcmd(&s, fake::wstr(), true), EXIT_OK);
  EXPECT_EQ(lines(), (texts{"current\t2\tcurrent\ta.txt",
                            "20260601T000000\t2\t2026-12-18T10:00:00\ta.txt"}));
  fs().console.clear();
  EXPECT_EQ(prunecmd(&s, 0, -1, false), EXIT_OK);
  EXPECT_EQ(lines(),
            (texts{"would remove: " +
                       sh("/dst/_BRIMLAKE_/a.txt/20260601T000000/a.txt"),
                   "1 versions, 2 bytes would be removed"}));
  fs().console.clear();
  // One that cannot be removed is not counted.
  fs().fail("BlDeleteFile", plat::ERROR_ACCESS_DENIED);
  EXPECT_EQ(prunecmd(&s, 0, -1, true), EXIT_FAILED);
  EXPECT_EQ(lines().back(), "0 versions, 0 bytes removed");
}

// ------------------------------------------------------------------ runs

std::string logline(const char* colour, const std::string& text) {
  return std::string("<font color=\"#") + colour + "\">9:05 7/03/2026 " +
         text + "</font></br>\r\n";
}

TEST_F(VersionsFake, RunsReadsTheLogABlockAtATime) {
  // A path longer than a block, and a line longer than any of brimlake's.
  const std::string log =
      logline("000080", "sync started") +
      logline("008000", "synced: /src/" + std::string(100000, 'x')) +
      logline("008000", "synced: /src/" + std::string(2 << 20, 'y')) +
      logline("800000", "5: failed to copy: /src/&lt;a&gt; &amp; &#8364;");
  fs().file("/dst/_BRIMLAKE_/log.htm", log, ticks(2026, 3, 7));
  store s = at("/dst");
  EXPECT_EQ(runscmd(&s, true), EXIT_CUTSHORT);
  const std::string euro = plat::CONSOLE_UTF8 ? "\xe2\x82\xac" : "?";
  EXPECT_EQ(lines(), (texts{"2026-03-07T09:05\t1 synced\t1 failed\tcut short",
                            "5: failed to copy: /src/<a> & " + euro}));
  EXPECT_GT(fs().count("ReadFile"), 3 * 2);  // blocks, in both passes
}

TEST_F(VersionsFake, ALogThatCannotBeReadIsExitTwo) {
  store s = at("/dst");
  fs().mkdir("/dst/_BRIMLAKE_");
  EXPECT_EQ(runscmd(&s, false), EXIT_USAGE);  // none
  fs().file("/dst/_BRIMLAKE_/log.htm",
            logline("000080", "sync started") +
                logline("000080", "sync finished: 0 synced, 0 failed"),
            ticks(2026, 3, 7));
  EXPECT_EQ(runscmd(&s, false), EXIT_OK);
  fs().fail("ReadFile", plat::ERROR_IO_DEVICE);
  EXPECT_EQ(runscmd(&s, false), EXIT_USAGE);
  fake::reset();
  fs().mkdir("/dst/_BRIMLAKE_/log.htm");  // a folder of that name
  EXPECT_EQ(runscmd(&s, false), EXIT_USAGE);
}

}  // namespace
