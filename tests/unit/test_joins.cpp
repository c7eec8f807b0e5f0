// Names that a destination blind to case takes for one entry: the first in
// the walk's order is mirrored, every later one is refused with a red line
// and nothing of it is copied or saved; names with keys of their own cost
// the destination nothing more.
#include "fixture.h"

using fake::P;

typedef Core Joins;

namespace {
// The fake lists names in code-unit order: upper case first.
void pairs() {
  fake::fs().file("/src/Report.txt", "upper", T2);
  fake::fs().file("/src/report.txt", "lower, longer", T3);
  fake::fs().file("/src/Sub/y", "y", T1);
  fake::fs().file("/src/sub/x", "x", T1);
  fake::fs().file("/src/other", "o", T1);
}
}  // namespace

TEST_F(Joins, ALaterNameOfOneEntryIsRefusedRunAfterRun) {
  for (const char* threads : {"1", "8"}) {
    SCOPED_TRACE(threads);
    fake::reset();
    fs().environment[fake::U("BRIMLAKE_THREADS")] = fake::U(threads);
    fs().caseblind("/dst");
    fs().mkdir("/dst/_BRIMLAKE_");
    pairs();
    const std::vector<std::string> refused = {
        "183: failed to copy /src/report.txt\n",
        "183: failed to copy /src/sub\n"};
    EXPECT_EQ(mirror(), 3);
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "synced: /src/Report.txt\n", "synced: /src/Sub/y\n",
                           "synced: /src/other\n", refused[0], refused[1]}));
    EXPECT_EQ(fs().content("/dst/report.txt"), "upper");
    EXPECT_EQ(fs().tree("/dst/sub"), fs().tree("/dst/Sub"));
    EXPECT_FALSE(fs().exists("/dst/Sub/x"));
    auto before = fs().tree("/dst");
    fs().console.clear();
    fs().calls.clear();
    EXPECT_EQ(mirror(), 3);
    EXPECT_EQ(lines(), refused);
    EXPECT_EQ(fs().count("CopyFileW"), 0);
    EXPECT_EQ(fs().count("CreateHardLinkW"), 0);
    // Nothing saved, nothing changed but the run log.
    auto after = fs().tree("/dst");
    auto nolog = [](std::vector<std::string> t) {
      t.erase(std::remove_if(t.begin(), t.end(),
                             [](const std::string& s) {
                               return s.find("log.htm") != std::string::npos;
                             }),
              t.end());
      return t;
    };
    EXPECT_EQ(nolog(after), nolog(before));
  }
}

// The destination has the name in another spelling from before, and the
// source has it once: it is mirrored into that entry, its old copy saved.
TEST_F(Joins, OneSourceNameIsMirroredIntoAnEntryOfAnotherSpelling) {
  fs().caseblind("/dst");
  fs().file("/dst/REPORT.TXT", "old", T1);
  fs().file("/src/Report.txt", "new", T2);
  EXPECT_EQ(mirror(), 0);
  EXPECT_EQ(lines(), std::vector<std::string>{"synced: /src/Report.txt\n"});
  EXPECT_EQ(fs().content("/dst/REPORT.TXT"), "new");
  EXPECT_EQ(fs().content("/dst/_BRIMLAKE_/Report.txt/20200611T093005/"
                         "Report.txt"),
            "old");
}

// On a destination that tells case apart, both names are mirrored; only
// names whose keys an earlier name has are asked about, and other names
// cost no call at all.
TEST_F(Joins, ADestinationThatTellsCaseApartTakesBothAndOthersCostNothing) {
  pairs();
  EXPECT_EQ(mirror(), 0);
  EXPECT_EQ(fs().content("/dst/Report.txt"), "upper");
  EXPECT_EQ(fs().content("/dst/report.txt"), "lower, longer");
  EXPECT_EQ(fs().content("/dst/sub/x"), "x");
  EXPECT_EQ(fs().content("/dst/Sub/y"), "y");
  // The second run: report.txt and sub are looked at more closely (the
  // source listed again, the destination listed), nothing else is.
  fs().calls.clear();
  fs().console.clear();
  EXPECT_EQ(mirror(), 0);
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(fs().paths("FindFirstFileW"),
            (std::vector<std::string>{"/src/*.*", "/src/Sub/*.*", "/src/*.*",
                                      "/dst/*.*", "/src/*.*", "/dst/*.*",
                                      "/src/sub/*.*"}));
  fake::reset();
  fs().file("/src/a", "a", T1);
  fs().file("/src/b", "b", T1);
  fs().file("/src/c/d", "d", T1);
  EXPECT_EQ(mirror(), 0);
  fs().calls.clear();
  EXPECT_EQ(mirror(), 0);
  EXPECT_EQ(fs().paths("FindFirstFileW"),
            (std::vector<std::string>{"/src/*.*", "/src/c/*.*"}));
  // Each file: the one lookup of its change test.
  for (const char* f : {"/src/a", "/src/b", "/dst/a", "/dst/b"}) {
    std::vector<std::string> about;
    for (const std::string& t : fs().trace())
      if (t.size() >= strlen(f) &&
          t.compare(t.size() - strlen(f), std::string::npos, f) == 0)
        about.push_back(t);
    std::vector<std::string> want;
    if (f[1] == 'd') want.push_back(std::string("GetFileAttributesExW ") + f);
    EXPECT_EQ(about, want) << f;
  }
}
