// What keeps old copies safe: only "not found" means missing, saves by
// link and what happens when the replace after one fails, a save that finds
// the destination changed, the destination's clock, and one run per
// destination.
#include "fixture.h"
#include "mirror.h"
#include "store.h"

using fake::P;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

typedef Core Store;

static const uint64_t SECOND = 10000000;
static const char* const V = "/dst/_BRIMLAKE_/f/20200611T093005/f";

TEST_F(Store, AQueryThatFailsForAnyReasonButNotFoundIsAFailedCopy) {
  struct Case {
    plat::DWORD code;
    const char* what;
  } cases[] = {{1117, "an I/O error"},
               {5, "access denied"},
               {59, "an unexpected network error"},
               {64, "the network name is gone"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool versioning : {true, false}) {
      fake::reset();
      if (!versioning) fs().file("/src/_brimlake_noversioncontrol_", "", T1);
      if (!versioning) fs().file("/dst/_brimlake_noversioncontrol_", "", T1);
      fs().file("/src/f", "new", T2);
      fs().file("/dst/f", "old", T1);
      fs().file("/src/g", "g", T2);
      fs().fail("GetFileAttributesExW", c.code, "/dst/f");
      auto before = fs().tree("/dst");
      EXPECT_EQ(mirror(), 3);
      EXPECT_THAT(lines(),
                  ElementsAre(std::to_string(c.code) + ": failed to copy /src/f\n",
                              "synced: /src/g\n"));
      EXPECT_THAT(colours(), ElementsAre(12, 10));
      EXPECT_FALSE(fs().exists("/dst/_BRIMLAKE_"));
      EXPECT_EQ(fs().content("/dst/f"), "old");
      for (const fake::Call& call : fs().calls)
        EXPECT_NE(fake::show(call.path2), "/dst/f") << call.op;
    }
  }
  // Not found, for the file or for a folder above it, is a new file.
  for (plat::DWORD code : {2u, 3u}) {
    fake::reset();
    fs().file("/src/f", "new", T2);
    fs().fail("GetFileAttributesExW", code, "/dst/f");
    EXPECT_EQ(mirror(), 0);
    EXPECT_THAT(lines(), ElementsAre("synced: /src/f\n"));
    EXPECT_EQ(fs().content("/dst/f"), "new");
  }
}

TEST_F(Store, ASourceThatIsNoRegularFileIsNeverSaved) {
  fs().other("/src/fifo", T2);
  fs().file("/dst/fifo", "old", T1);
  EXPECT_EQ(mirror(), 3);
  EXPECT_THAT(lines(), ElementsAre("5: failed to copy /src/fifo\n"));
  EXPECT_FALSE(fs().exists("/dst/_BRIMLAKE_"));
  EXPECT_EQ(fs().count("BlLinkForSave") + fs().count("CopyFileW"), 0);
  EXPECT_EQ(fs().content("/dst/fifo"), "old");
}

TEST_F(Store, AReplaceThatFailsAfterALinkUndoesTheLink) {
  fs().file("/src/f", "new", T2);
  fs().file("/dst/f", "old", T1);
  fs().fail("CopyFileW", 112, "/src/f");
  EXPECT_EQ(mirror(), 3);
  EXPECT_THAT(lines(), ElementsAre("112: failed to copy /src/f\n"));
  EXPECT_EQ(fs().count("BlLinkForSave"), 1);
  EXPECT_THAT(fs().paths("DeleteFileW"), ElementsAre(V));
  EXPECT_FALSE(fs().exists(V));
  EXPECT_EQ(fs().content("/dst/f"), "old");
  // Where the save was a copy, it stays: the next run finds it saved.
  fake::reset();
  fs().volume("/dst", 1, false);
  fs().file("/src/f", "new", T2);
  fs().file("/dst/f", "old", T1);
  fs().fail("CopyFileW", 112, "/src/f");
  EXPECT_EQ(mirror(), 3);
  EXPECT_EQ(fs().count("DeleteFileW"), 0);
  EXPECT_EQ(fs().content(V), "old");
  fs().faults.clear();
  fs().console.clear();
  fs().calls.clear();
  EXPECT_EQ(mirror(), 0);
  EXPECT_THAT(lines(), ElementsAre("synced: /src/f\n"));
  EXPECT_EQ(fs().count("CopyFileW"), 1);
  EXPECT_FALSE(fs().exists("/dst/_BRIMLAKE_/f/20200611T093005-2"));
}

// What the undo of the link does after a failed copy cannot change the
// code the copy failed with, even where the undo fails too.
TEST_F(Store, AFailedCopyShowsItsOwnCodeWhenUndoingTheLinkFailsToo) {
  fs().file("/src/f", "new", T2);
  fs().file("/dst/f", "old", T1);
  fs().fail("CopyFileW", 112, "/src/f");
  fs().fail("DeleteFileW", 32, V);
  EXPECT_EQ(mirror(), 3);
  EXPECT_THAT(lines(), ElementsAre("112: failed to copy /src/f\n"));
  EXPECT_EQ(fs().count("DeleteFileW"), 1);
  EXPECT_EQ(fs().content("/dst/f"), "old");
}

TEST_F(Store, OldCopiesWhoseNameAReplaceWouldChangeAreSavedByACopy) {
  for (plat::DWORD a : {plat::FILE_ATTRIBUTE_READONLY, plat::FILE_ATTRIBUTE_HIDDEN,
                        plat::FILE_ATTRIBUTE_SYSTEM}) {
    SCOPED_TRACE(a);
    fake::reset();
    fs().file("/src/f", "new", T2);
    fs().file("/dst/f", "old", T1, a);
    EXPECT_EQ(mirror(), 0);
    EXPECT_EQ(fs().count("BlLinkForSave"), 0);
    // The saved version keeps the old copy's attributes.
    EXPECT_EQ(fs().find(V)->attributes, a);
    EXPECT_EQ(fs().content(V), "old");
  }
}

// Another program replaces the destination between its query and the
// save: nothing is kept under the old copy's stamp, the file is looked at
// again, and the copy it finds then is saved under its own stamp.
TEST_F(Store, ADestinationChangedBeforeItsSaveIsLookedAtAgain) {
  for (bool links : {true, false}) {
    SCOPED_TRACE(links ? "by link" : "by copy");
    fake::reset();
    if (!links) fs().volume("/dst", 1, false);
    fs().file("/src/f", "new", T3);
    fs().file("/dst/f", "old", T1);
    bool done = false;
    fs().hook = [&](const fake::Call& c) {
      bool save = links ? c.op == "BlLinkForSave"
                        : c.op == "CopyFileW" && c.arg == 2;
      if (save && !done) {
        done = true;
        fake::fs().file("/dst/f", "other program's", T2);
      }
    };
    EXPECT_EQ(mirror(), 0);
    fs().hook = nullptr;
    EXPECT_THAT(lines(), ElementsAre("synced: /src/f\n"));
    EXPECT_FALSE(fs().exists(V));
    EXPECT_EQ(fs().content("/dst/_BRIMLAKE_/f/20210307T180000/f"),
              "other program's");
    EXPECT_EQ(fs().content("/dst/f"), "new");
    // The destination was looked at twice.
    int looks = 0;
    for (const std::string& p : fs().paths("GetFileAttributesExW"))
      looks += p == "/dst/f";
    EXPECT_EQ(looks, 2);
  }
  // One that keeps changing is left alone after three looks.
  fake::reset();
  fs().file("/src/f", "new", T3);
  fs().file("/dst/f", "old", T1);
  uint64_t t = T1;
  fs().hook = [&](const fake::Call& c) {
    if (c.op == "BlLinkForSave")
      fake::fs().file("/dst/f", "busy", t += SECOND);
  };
  EXPECT_EQ(mirror(), 3);
  fs().hook = nullptr;
  EXPECT_THAT(lines(), ElementsAre("32: failed to backup: /dst/f\n"));
  EXPECT_EQ(fs().count("BlLinkForSave"), 3);
  EXPECT_EQ(fs().content("/dst/f"), "busy");
  for (auto& e : fs().tree("/dst/_BRIMLAKE_"))
    EXPECT_EQ(e.find(" = "), std::string::npos) << e;
}

TEST_F(Store, SameTimeAtTheDestinationsResolution) {
  const uint64_t FAT = 2 * SECOND, EXFAT = SECOND / 100, EXACT = 1;
  const uint64_t t = fake::ticks(2021, 3, 7, 18, 0, 1) + 2345678;  // odd second
  const uint64_t even = t / FAT * FAT;
  // 1600-01-01 00:00:00.5, in ticks below zero; its whole second is
  // before / SECOND * SECOND - SECOND (division rounds toward zero).
  const int64_t before = -(int64_t)fake::ticks(1601, 1, 1) -
                         (int64_t)(366 * 86400 * SECOND) + (int64_t)SECOND / 2;
  struct Case {
    const char* what;
    uint64_t src, dst, ticks;
    bool same;
  } cases[] = {
      {"exact: equal", t, t, EXACT, true},
      {"exact: 100 ns apart", t, t + 1, EXACT, false},
      {"exact: a second cut off", t, t / SECOND * SECOND, EXACT, false},
      {"exFAT: 10 ms cut off", t, t / EXFAT * EXFAT, EXFAT, true},
      {"exFAT: rounded up", t, t / EXFAT * EXFAT + EXFAT, EXFAT, true},
      {"exFAT: 10 ms later", t, t / EXFAT * EXFAT + 2 * EXFAT, EXFAT, false},
      {"exFAT: whole second only", t, t / SECOND * SECOND, EXFAT, false},
      {"FAT: cut to the even second", t, even, FAT, true},
      {"FAT: rounded up to the next", t, even + FAT, FAT, true},
      {"FAT: an even source time as it is", even, even, FAT, true},
      {"FAT: an even source not rounded up", even, even + FAT, FAT, false},
      {"FAT: two seconds earlier", t, even - FAT, FAT, false},
      {"FAT: a later change", t + FAT, even, FAT, false},
      {"FAT: within two seconds, cannot be seen", t + SECOND / 2, even, FAT,
       true},
      // Before 1601 (below zero, as the POSIX layer gives such times).
      {"before 1601: cut to the whole second", (uint64_t)before,
       (uint64_t)(before / (int64_t)SECOND * (int64_t)SECOND - (int64_t)SECOND),
       SECOND, true},
      {"before 1601: a second earlier", (uint64_t)before,
       (uint64_t)(before / (int64_t)SECOND * (int64_t)SECOND -
                  2 * (int64_t)SECOND),
       SECOND, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sametime(c.src, c.dst, c.ticks), c.same) << c.what;
}

// On a destination whose file system keeps coarser times than the source,
// a second run copies and saves nothing; a real change is copied and saved
// once. The clock is asked once per file system, and only when a
// comparison needs it.
TEST_F(Store, ACoarseDestinationIsComparedAtItsResolution) {
  for (plat::DWORD step : {20000000u, 10000000u, 100000u}) {
    SCOPED_TRACE(step);
    fake::reset();
    fs().volume("/dst", step, false);
    fs().volume("/dst/other", 1);
    fs().file("/src/a", "a", T1 + 1234567);
    fs().file("/src/sub/b", "b", T2 + 7654321);
    fs().file("/src/other/c", "c", T3 + 1);
    EXPECT_EQ(mirror(), 0);
    EXPECT_EQ(lines().size(), 3u);
    EXPECT_EQ(fs().count("BlGetTimeResolution"), 0);  // nothing compared
    EXPECT_NE(fs().mtime("/dst/a"), T1 + 1234567);
    for (int run = 2; run <= 3; run++) {
      fs().console.clear();
      fs().calls.clear();
      EXPECT_EQ(mirror(), 0);
      EXPECT_THAT(lines(), IsEmpty()) << run;
      EXPECT_FALSE(fs().exists("/dst/_BRIMLAKE_"));
      // /dst (asked in /dst, learnt for /dst/sub too) and nothing for the
      // exact volume, where the times are equal.
      EXPECT_THAT(fs().paths("BlGetTimeResolution"), ElementsAre("/dst"));
    }
    fs().file("/src/a", "a2", T3 + 1234567);
    fs().console.clear();
    EXPECT_EQ(mirror(), 0);
    EXPECT_THAT(lines(), ElementsAre("synced: /src/a\n"));
    std::vector<std::string> saved;
    for (auto& e : fs().tree("/dst/_BRIMLAKE_"))
      if (e.find(" = ") != std::string::npos) saved.push_back(e.substr(0, e.find(" = ")));
    // Saved under the time the destination kept: FAT's even second.
    EXPECT_THAT(saved, ElementsAre(step == 20000000u ? "a/20200611T093004/a"
                                                     : "a/20200611T093005/a"));
    fs().console.clear();
    EXPECT_EQ(mirror(), 0);
    EXPECT_THAT(lines(), IsEmpty());
  }
}

TEST_F(Store, AClockThatCannotBeLearntKeepsTheExactComparison) {
  fs().fail("BlGetTimeResolution", 5);
  fs().file("/src/f", "new", T1 + 1);
  fs().file("/dst/f", "old", T1);
  EXPECT_EQ(mirror(), 0);
  EXPECT_THAT(lines(), ElementsAre("synced: /src/f\n"));
}

TEST_F(Store, ASecondRunOnALockedDestinationChangesNothing) {
  fs().file("/src/f", "new", T2);
  fs().file("/dst/f", "old", T1);
  fs().mkdir("/dst/_BRIMLAKE_");
  fs().lockedbyother.insert(P("/dst"));
  auto before = fs().tree("/");
  EXPECT_EQ(mirror(), 4);
  EXPECT_THAT(lines(), ElementsAre("33: failed to copy /dst\n"));
  EXPECT_THAT(colours(), ElementsAre(12));
  EXPECT_EQ(fs().tree("/"), before);
  EXPECT_EQ(fs().count("BlOpenAppend"), 0);
  EXPECT_EQ(fs().count("FindFirstFileW"), 0);
}

TEST_F(Store, ARunHoldsItsLockUntilItsLogIsClosed) {
  fs().file("/src/f", "new", T2);
  fs().mkdir("/dst/_BRIMLAKE_");
  EXPECT_EQ(mirror(), 0);
  std::vector<std::string> t = fs().trace();
  auto lock = std::find(t.begin(), t.end(), "BlLockFolder /dst");
  auto open = std::find(t.begin(), t.end(),
                        "BlOpenAppend /dst/_BRIMLAKE_/log.htm");
  ASSERT_NE(lock, t.end());
  EXPECT_LT(lock, open);
  EXPECT_EQ(t.back(), "CloseHandle /dst");
  EXPECT_TRUE(fs().locks.empty());
  // A destination that is not there yet is not locked, and the run goes on.
  fake::reset();
  fs().file("/src/f", "new", T2);
  EXPECT_EQ(mirror(), 0);
  EXPECT_THAT(lines(), ElementsAre("synced: /src/f\n"));
  EXPECT_EQ(fs().count("CloseHandle"), 0);
}
