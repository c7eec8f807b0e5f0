// What keeps a saved version as it was, and the run as the one run on its
// destination: saves by link only of a file with one name that no one is
// writing, a link taken out again only while it is still the destination's
// file, sizes in the change test, the root's own log.htm, the code of a
// stamp folder that cannot be made, and the lock where the folder's cannot
// be had.
#include "fixture.h"

using fake::P;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

typedef Core Keeping;

static const uint64_t SECOND = 10000000;
static const char* const V = "/dst/_BRIMLAKE_/f/20200611T093005/f";

// Whether the save of /dst/f into V was a flushed copy.
static bool savedbycopy() {
  for (const fake::Call& c : fake::fs().calls)
    if (c.op == "CopyFileW" && c.arg == 2 && fake::show(c.path) == "/dst/f" &&
        fake::show(c.path2) == V)
      return true;
  return false;
}

TEST_F(Keeping, AnOldCopyWithAnotherNameOrAWriterIsSavedByACopy) {
  struct Case {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"a second name outside the destination",
       [] {
         fake::fs().file("/farm/f", "old", T1);
         fake::fs().find("/farm/f")->id = fake::fs().find("/dst/f")->id;
       }},
      {"another program writing it",
       [] { fake::fs().writing.insert(P("/dst/f")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake::reset();
    fs().file("/src/f", "new", T2);
    fs().file("/dst/f", "old", T1);
    c.make();
    uint64_t oldid = fs().find("/dst/f")->id;
    EXPECT_EQ(mirror(), 0);
    EXPECT_THAT(lines(), ElementsAre("synced: /src/f\n"));
    EXPECT_TRUE(savedbycopy());
    EXPECT_EQ(fs().content(V), "old");
    EXPECT_NE(fs().find(V)->id, oldid);
    EXPECT_EQ(fs().content("/dst/f"), "new");
  }
  // One name and no writer: a link, told the count the query gave.
  fake::reset();
  fs().file("/src/f", "new", T2);
  fs().file("/dst/f", "old", T1);
  uint64_t oldid = fs().find("/dst/f")->id;
  EXPECT_EQ(mirror(), 0);
  EXPECT_FALSE(savedbycopy());
  EXPECT_EQ(fs().find(V)->id, oldid);
  for (const fake::Call& c : fs().calls)
    if (c.op == "BlLinkForSave") EXPECT_EQ(c.arg, 1);
  EXPECT_EQ(fs().count("BlLinkForSave"), 1);
}

// The replace after a link save fails, and meanwhile the destination was
// removed or replaced: the store's name may be the old copy's last one, and
// stays.
TEST_F(Keeping, ALinkIsTakenOutOnlyWhileItIsStillTheDestinationsFile) {
  struct Case {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"replaced", [] { fake::fs().file("/dst/f", "another", T3); }},
      {"removed",
       [] { fake::fs().find("/dst")->children.erase(P("f")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake::reset();
    fs().file("/src/f", "new", T2);
    fs().file("/dst/f", "old", T1);
    fs().fail("CopyFileW", 112, "/src/f");
    fs().hook = [&](const fake::Call& call) {
      if (call.op == "CopyFileW" && fake::show(call.path) == "/src/f")
        c.change();
    };
    EXPECT_EQ(mirror(), 3);
    fs().hook = nullptr;
    EXPECT_THAT(lines(), ElementsAre("112: failed to copy /src/f\n"));
    EXPECT_EQ(fs().count("DeleteFileW"), 0);
    EXPECT_EQ(fs().content(V), "old");
  }
}

TEST_F(Keeping, ASizeThatDiffersIsAlwaysAChange) {
  struct Case {
    const char* what;
    plat::DWORD ticks;  // the destination's clock
    uint64_t src, dst;  // the two last-write times
  } cases[] = {
      {"the same time", 1, T1, T1},
      {"one second on a whole-second clock", SECOND, T1 + SECOND / 2, T1},
      {"two seconds on FAT's clock", 2 * SECOND, T1 + SECOND, T1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake::reset();
    fs().volume("/dst", c.ticks);
    fs().file("/src/f", "new, longer", c.src);
    fs().file("/dst/f", "old", c.dst);
    EXPECT_EQ(mirror(), 0);
    EXPECT_THAT(lines(), ElementsAre("synced: /src/f\n"));
    EXPECT_EQ(fs().content("/dst/f"), "new, longer");
    EXPECT_EQ(fs().content(V), "old");
    // The same size at a time the clock cannot tell apart is no change.
    fs().console.clear();
    fs().file("/src/f", "new, LONGER", c.src);
    EXPECT_EQ(mirror(), 0);
    EXPECT_THAT(lines(), IsEmpty());
  }
  // A copy that came back empty with its time is repaired.
  fake::reset();
  fs().file("/src/f", "contents", T1);
  fs().file("/dst/f", "", T1);
  EXPECT_EQ(mirror(), 0);
  EXPECT_THAT(lines(), ElementsAre("synced: /src/f\n"));
  EXPECT_EQ(fs().content("/dst/f"), "contents");
}

// A time the destination cannot hold is stored as the nearest one it can:
// that stored time counts as the source's, so the next run copies nothing.
// A real change of such a file is still copied, and a time inside the
// range that differs is still a change. The range is asked for only for a
// time outside 1980 to 2038, once.
TEST_F(Keeping, ATimeTheDestinationCannotHoldCountsAsItsNearestStoredTime) {
  const int64_t earliest = (int64_t)fake::ticks(1901, 12, 13, 20, 45, 52);
  const int64_t latest = (int64_t)fake::ticks(2446, 5, 10, 22, 38, 55);
  struct Case {
    const char* what;
    uint64_t time;
  } cases[] = {
      {"before 1601", (uint64_t)-(int64_t)fake::ticks(1700, 1, 1)},
      {"1601", fake::ticks(1601, 1, 1)},
      {"1900", fake::ticks(1900, 6, 1, 0, 0, 0) + 1234567},
      {"2500", fake::ticks(2500, 1, 1) + 1234567},
      {"30000", fake::ticks(30000, 1, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake::reset();
    fs().volume("/dst", 1, earliest, latest);
    fs().file("/src/f", "v1", c.time);
    fs().file("/src/inside", "in", T1);
    EXPECT_EQ(mirror(), 0);
    EXPECT_THAT(lines(),
                ElementsAre("synced: /src/f\n", "synced: /src/inside\n"));
    uint64_t stored = fs().mtime("/dst/f");
    EXPECT_TRUE(stored == (uint64_t)earliest || stored == (uint64_t)latest);
    fs().console.clear();
    EXPECT_EQ(mirror(), 0);
    EXPECT_THAT(lines(), IsEmpty());
    EXPECT_EQ(fs().count("BlGetTimeRange"), 1) << "asked once a run";
    // A new size is a change there too.
    fs().file("/src/f", "v22", c.time);
    fs().console.clear();
    EXPECT_EQ(mirror(), 0);
    EXPECT_THAT(lines(), ElementsAre("synced: /src/f\n"));
    EXPECT_EQ(fs().content("/dst/f"), "v22");
  }
  // A time within the range that differs is a change, and needs no range.
  fake::reset();
  fs().volume("/dst", 1, earliest, latest);
  fs().file("/src/f", "v1", fake::ticks(1950, 1, 1));
  fs().file("/dst/f", "v0", fake::ticks(1950, 1, 2));
  EXPECT_EQ(mirror(), 0);
  EXPECT_THAT(lines(), ElementsAre("synced: /src/f\n"));
  EXPECT_EQ(fs().content("/dst/f"), "v1");
  fs().file("/src/g", "g", T1);
  fs().file("/dst/g", "g", T2);
  fs().console.clear();
  EXPECT_EQ(mirror(), 0);
  EXPECT_THAT(lines(), ElementsAre("synced: /src/g\n"));
  // Where the range cannot be learnt, times compare as before.
  fake::reset();
  fs().fail("BlGetTimeRange", 5);
  fs().volume("/dst", 1, earliest, latest);
  fs().file("/src/f", "v1", fake::ticks(2500, 1, 1));
  EXPECT_EQ(mirror(), 0);
  fs().console.clear();
  EXPECT_EQ(mirror(), 0);
  EXPECT_THAT(lines(), ElementsAre("synced: /src/f\n"));
}

// The source root's own log.htm, a file or a folder, is saved one folder
// further down, in _BRIMLAKE_/_BRIMLAKE_, and the run log keeps its path.
TEST_F(Keeping, TheRootsOwnLogIsSavedAsideAndTheRunLogKeepsItsPath) {
  fs().mkdir("/dst/_BRIMLAKE_");
  fs().file("/src/log.htm", "v2", T2);
  fs().file("/dst/log.htm", "v1", T1);
  fs().file("/src/sub/log.htm", "s2", T2);
  fs().file("/dst/sub/log.htm", "s1", T1);
  EXPECT_EQ(mirror(), 0);
  EXPECT_EQ(fs().content("/dst/_BRIMLAKE_/_BRIMLAKE_/log.htm/20200611T093005/log.htm"),
            "v1");
  EXPECT_EQ(fs().content("/dst/_BRIMLAKE_/sub/log.htm/20200611T093005/log.htm"),
            "s1");
  ASSERT_TRUE(fs().exists("/dst/_BRIMLAKE_/log.htm"));
  EXPECT_FALSE(fs().isdir("/dst/_BRIMLAKE_/log.htm"));
  EXPECT_NE(fs().content("/dst/_BRIMLAKE_/log.htm").find("synced: "),
            std::string::npos);
  // A folder of that name at the root: its files' counterparts too.
  fake::reset();
  fs().mkdir("/dst/_BRIMLAKE_");
  fs().file("/src/log.htm/x", "x2", T2);
  fs().file("/dst/log.htm/x", "x1", T1);
  EXPECT_EQ(mirror(), 0);
  EXPECT_EQ(fs().content("/dst/_BRIMLAKE_/_BRIMLAKE_/log.htm/x/20200611T093005/x"),
            "x1");
  EXPECT_FALSE(fs().isdir("/dst/_BRIMLAKE_/log.htm"));
  // Compared as the platform compares names.
  fake::reset();
  fs().ignorecase = true;
  fs().file("/src/LOG.HTM", "v2", T2);
  fs().file("/dst/LOG.HTM", "v1", T1);
  EXPECT_EQ(mirror(), 0);
  EXPECT_EQ(fs().content("/dst/_BRIMLAKE_/_BRIMLAKE_/LOG.HTM/20200611T093005/LOG.HTM"),
            "v1");
}

// The stamp folder, or a folder above it, cannot be made: the save reports
// that folder's code, and the destination stays.
TEST_F(Keeping, AStampFolderThatCannotBeMadeGivesItsOwnCode) {
  for (const char* folder : {"/dst/_BRIMLAKE_/f/20200611T093005",
                             "/dst/_BRIMLAKE_/f", "/dst/_BRIMLAKE_"}) {
    for (plat::DWORD code : {112u, 5u}) {
      SCOPED_TRACE(std::string(folder) + " " + std::to_string(code));
      fake::reset();
      fs().file("/src/f", "new", T2);
      fs().file("/dst/f", "old", T1);
      fs().fail("CreateDirectoryW", code, folder);
      EXPECT_EQ(mirror(), 3);
      EXPECT_THAT(lines(), ElementsAre(std::to_string(code) +
                                       ": failed to backup: /dst/f\n"));
      EXPECT_EQ(fs().content("/dst/f"), "old");
    }
  }
}

// ------------------------------------------------------------------ lock

TEST_F(Keeping, WhereTheFolderCannotBeLockedTheRunLogIs) {
  // The folder's lock refused (a folder that can be written but not read,
  // no folder locks): the run log's folder is made and the log locked.
  fs().file("/src/f", "new", T2);
  fs().file("/dst/f", "old", T1);
  fs().fail("BlLockFolder", 5, "/dst");
  EXPECT_EQ(mirror(), 0);
  EXPECT_THAT(lines(), ElementsAre("synced: /src/f\n"));
  EXPECT_THAT(fs().paths("BlLockOpenFile"),
              ElementsAre("/dst/_BRIMLAKE_/log.htm"));
  EXPECT_THAT(fs().errors, IsEmpty());
  EXPECT_NE(fs().content("/dst/_BRIMLAKE_/log.htm").find("synced: "),
            std::string::npos);
  // Another run holding the log's lock: nothing changes.
  fake::reset();
  fs().file("/src/f", "new", T2);
  fs().file("/dst/f", "old", T1);
  fs().file("/dst/_BRIMLAKE_/log.htm", "earlier runs\n", T1);
  fs().fail("BlLockFolder", 50, "/dst");
  fs().lockedbyother.insert(P("/dst/_BRIMLAKE_/log.htm"));
  auto before = fs().tree("/");
  EXPECT_EQ(mirror(), 4);
  EXPECT_THAT(lines(), ElementsAre("33: failed to copy /dst\n"));
  EXPECT_EQ(fs().tree("/"), before);
  EXPECT_EQ(fs().count("FindFirstFileW"), 0);
  EXPECT_EQ(fs().count("WriteFile"), 0);
}

TEST_F(Keeping, ARunHoldingEitherLockKeepsTheOtherOut) {
  // This run gets the folder's lock, another holds the log's.
  fs().file("/src/f", "new", T2);
  fs().mkdir("/dst/_BRIMLAKE_");
  fs().lockedbyother.insert(P("/dst/_BRIMLAKE_/log.htm"));
  EXPECT_EQ(mirror(), 4);
  EXPECT_THAT(lines(), ElementsAre("33: failed to copy /dst\n"));
  EXPECT_FALSE(fs().exists("/dst/f"));
  EXPECT_TRUE(fs().locks.empty());
  EXPECT_EQ(fs().count("WriteFile"), 0);
}

TEST_F(Keeping, WhereNoLockCanBeHadTheRunGoesOnAndSaysSoOnce) {
  struct Case {
    const char* what;
    std::function<void()> make;
    plat::DWORD code;
  } cases[] = {
      {"no locks on the file system",
       [] {
         fake::fs().fail("BlLockFolder", 36, "/dst");
         fake::fs().fail("BlLockOpenFile", 36);
       },
       36},
      {"no run log can be made",
       [] {
         fake::fs().fail("BlLockFolder", 5, "/dst");
         fake::fs().fail("CreateDirectoryW", 5, "/dst/_BRIMLAKE_");
       },
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake::reset();
    fs().file("/src/f", "new", T2);
    fs().file("/src/g", "new", T2);
    fs().mkdir("/dst");
    c.make();
    EXPECT_EQ(mirror(), 0);
    EXPECT_EQ(lines().size(), 2u);
    ASSERT_EQ(fs().errors.size(), 1u);
    EXPECT_EQ(fake::show(fs().errors[0]),
              "brimlake: the destination cannot be locked (error " +
                  std::to_string(c.code) +
                  "); this run goes on unguarded against another run on it");
  }
}
