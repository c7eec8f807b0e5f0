// The tree mirror walk: what it creates, copies, skips and reports.
#include "fixture.h"
#include "mirror.h"

using fake::P;
using fake::U;
using fake::wstr;
using ::testing::ElementsAre;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::Not;

// TEST_F uses the fixture's name as the suite's name, so through this alias the tests below are
// reported as Walk.* while they run on Core.
typedef Core Walk;

// Each separator ends one prefix, and the last part of the path is never made, since it is the
// file. Leading separators give no prefix of their own, so //host/share starts at //host. Doubled
// ones further on are not collapsed: a//b/c gives a, then a/, then a//b.
TEST_F(Walk, CreateParentDirsAttemptsEveryPrefixShortestFirst) {
  struct Case {
    const char* path;
    std::vector<std::string> made;
  } cases[] = {
      {"C:/m/a/f.txt", {"C:", "C:/m", "C:/m/a"}},
      {"//host/share/m/f.txt", {"//host", "//host/share", "//host/share/m"}},
      {"/m/f.txt", {"/m"}},
      {"/f.txt", {}},
      {"f.txt", {}},
      {"a/b", {"a"}},
      {"a//b/c", {"a", "a/", "a//b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    fake::reset();
    createparentdirs(P(c.path).c_str());
    EXPECT_EQ(fs().paths("CreateDirectoryW"), c.made);
    // The two counts being equal means that no other platform call was made: a prefix is simply
    // attempted, without first being looked up.
    EXPECT_EQ(fs().count("CreateDirectoryW"), (int)fs().calls.size());
  }
}

TEST_F(Walk, CreateParentDirsGoesOnPastFailures) {
  // A refused prefix must not end the loop. A drive such as C: or a server such as //host cannot
  // be made as a folder, yet the folders beneath it can.
  fs().fail("CreateDirectoryW", 5, "/m");
  createparentdirs(P("/m/a/b/f.txt").c_str());
  EXPECT_EQ(fs().paths("CreateDirectoryW"),
            (std::vector<std::string>{"/m", "/m/a", "/m/a/b"}));
}

TEST_F(Walk, FirstRunMirrorsTheTreeAndASecondRunIsSilent) {
  fs().file("/src/a.txt", "A", T1);
  fs().file("/src/sub/b.txt", "B", T2);
  fs().file("/src/sub/deep/c.txt", "C", T3, plat::FILE_ATTRIBUTE_READONLY);
  fs().mkdir("/src/empty");
  EXPECT_EQ(mirror(), 0);
  // A copied file has its source's last write time, and the read-only attribute shows as a1. The
  // kept time matters beyond looks: it is what lets the second run below find nothing to do.
  EXPECT_EQ(fs().tree("/dst"),
            (std::vector<std::string>{
                "a.txt = A @" + std::to_string(T1) + " a0",
                "empty/ @" + std::to_string(fake::FS::NOW),
                "sub/ @" + std::to_string(fake::FS::NOW),
                "sub/b.txt = B @" + std::to_string(T2) + " a0",
                "sub/deep/ @" + std::to_string(fake::FS::NOW),
                "sub/deep/c.txt = C @" + std::to_string(T3) + " a1"}));
  EXPECT_THAT(lines(), ElementsAre("synced: /src/a.txt\n",
                                   "synced: /src/sub/b.txt\n",
                                   "synced: /src/sub/deep/c.txt\n"));
  // 10 is the console attribute for bright green and 12, in the tests below, the one for bright
  // red.
  EXPECT_THAT(colours(), ElementsAre(10, 10, 10));
  EXPECT_EQ(fs().openfinds(), 0);

  // Without clearing both records, the first run's three copies and lines would still be counted
  // in the checks on the second.
  fs().calls.clear();
  fs().console.clear();
  EXPECT_EQ(mirror(), 0);
  EXPECT_THAT(fs().console, IsEmpty());
  EXPECT_EQ(fs().count("CopyFileW"), 0);
}

// The test is for equality, not for which side is newer: an older source also replaces a newer
// destination, and only equal times leave the file alone.
TEST_F(Walk, ChangeTestComparesBothHalvesOfTheLastWriteTime) {
  // A last write time is kept as two 32-bit halves. Adding 2^32 changes the upper one and leaves
  // the lower as it was, so a comparison of the low halves alone would wrongly call the file
  // unchanged.
  const uint64_t hi = 1ull << 32;
  struct Case {
    const char* what;
    uint64_t src;
    // A missing destination has to be told apart from one whose time is zero. With a source time
    // of zero the first must be copied and the second must not, so zero cannot stand for "not
    // there".
    bool dstexists;
    uint64_t dst;
    bool copied;
  } cases[] = {
      {"equal times", T2, true, T2, false},
      {"source older", T1, true, T2, true},
      {"source newer", T3, true, T2, true},
      {"low half differs", T2, true, T2 + 1, true},
      {"high half differs", T2, true, T2 + hi, true},
      {"destination missing", T2, false, 0, true},
      {"destination missing, source time zero", 0, false, 0, true},
      {"both zero", 0, true, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake::reset();
    // "new" and "old" are both three bytes long, so a difference in size can never be the cause of
    // a copy here and the times alone decide.
    fs().file("/src/f", "new", c.src);
    if (c.dstexists) fs().file("/dst/f", "old", c.dst);
    EXPECT_EQ(mirror(), 0);
    EXPECT_EQ(fs().content("/dst/f"), c.copied ? "new" : "old");
    if (c.copied) {
      // If the copy did not take over the source's time, the file would count as changed again on
      // each later run.
      EXPECT_EQ(fs().mtime("/dst/f"), c.src);
      EXPECT_THAT(lines(), ElementsAre("synced: /src/f\n"));
    } else {
      EXPECT_THAT(fs().console, IsEmpty());
      EXPECT_EQ(fs().count("CopyFileW"), 0);
    }
  }
}

// Contents are never read for the change test: the same size and time
// is unchanged, whatever the bytes. (A size that differs is a change.)
TEST_F(Walk, ContentsPlayNoPart) {
  fs().file("/src/f", "same time, other bytes", T1);
  // Both texts are 22 bytes long and differ only in letter case, so neither size nor time gives
  // the change away.
  fs().file("/dst/f", "same time, OTHER BYTES", T1);
  EXPECT_EQ(mirror(), 0);
  EXPECT_EQ(fs().content("/dst/f"), "same time, OTHER BYTES");
  EXPECT_EQ(fs().count("CopyFileW"), 0);
}

TEST_F(Walk, NothingInTheDestinationIsDeleted) {
  fs().file("/src/a", "A", T2);
  fs().file("/dst/a", "old", T1);
  fs().file("/dst/extra.txt", "E", T1);
  fs().file("/dst/gone/x", "X", T1);
  // Lists the destination without the two things a run may rightly alter: the file a, which is
  // replaced, and the version-control folder, which receives its old copy. All that remains must
  // be the same before and after.
  auto keep = [&] {
    std::vector<std::string> t = fs().tree("/dst");
    t.erase(std::remove_if(t.begin(), t.end(),
                           [](const std::string& s) {
                             // rfind from position 0 is a starts-with test. The space after the a
                             // ties it to that one entry, whose line reads "a = ...", and spares
                             // other names that begin with the same letter.
                             return s.rfind("a ", 0) == 0 ||
                                    s.rfind("_BRIMLAKE_", 0) == 0;
                           }),
            t.end());
    return t;
  };
  auto before = keep();
  EXPECT_EQ(mirror(), 0);
  EXPECT_EQ(keep(), before);
}

TEST_F(Walk, SkipNamesAtEveryDepthExactCaseFoldersOnly) {
  // The "." and ".." entries have to be passed over wherever they stand in a listing, so code that
  // simply dropped the first two entries would fail one of the two rounds.
  for (bool dotslast : {false, true}) {
    SCOPED_TRACE(dotslast ? "dots last" : "dots first");
    fake::reset();
    fs().dotslast = dotslast;
    fs().file("/src/_BRIMLAKE_/x", "x", T1);
    fs().file("/src/a/_BRIMLAKE_/y", "y", T1);
    fs().file("/src/a/b/_BRIMLAKE_/z", "z", T1);
    fs().file("/src/a/_brimlake_/w", "w", T1);
    fs().file("/src/a/_Brimlake_/v", "v", T1);
    // A file of this name is copied like any other here, because it lies below the root. In the
    // root itself it is refused, which a later test covers.
    fs().file("/src/c/_BRIMLAKE_", "file", T1);
    EXPECT_EQ(mirror(), 0);
    // The skipped folders must not even be listed. The other spellings are walked, and come in
    // byte order, where capital B sorts before small b.
    EXPECT_EQ(fs().paths("FindFirstFileW"),
              (std::vector<std::string>{
                  "/src/*.*", "/src/a/*.*", "/src/a/_Brimlake_/*.*",
                  "/src/a/_brimlake_/*.*", "/src/a/b/*.*", "/src/c/*.*"}));
    EXPECT_FALSE(fs().exists("/dst/_BRIMLAKE_"));
    EXPECT_FALSE(fs().exists("/dst/a/_BRIMLAKE_"));
    EXPECT_FALSE(fs().exists("/dst/a/b/_BRIMLAKE_"));
    EXPECT_EQ(fs().content("/dst/a/_brimlake_/w"), "w");
    EXPECT_EQ(fs().content("/dst/a/_Brimlake_/v"), "v");
    EXPECT_EQ(fs().content("/dst/c/_BRIMLAKE_"), "file");
    // The three copies are w, v and the plain file c/_BRIMLAKE_.
    EXPECT_EQ(fs().count("CopyFileW"), 3);
  }
}

TEST_F(Walk, EmptySourceRootDoesNothingAndMissingDestinationStaysMissing) {
  fs().mkdir("/src");
  EXPECT_EQ(mirror(), 0);
  // The destination root is not made up front: with no entry that needs it, the run leaves no
  // trace.
  EXPECT_FALSE(fs().exists("/dst"));
  EXPECT_THAT(fs().console, IsEmpty());
  EXPECT_EQ(fs().count("CreateDirectoryW"), 0);
}

TEST_F(Walk, MissingDestinationRootIsMadeWithTheFoldersAboveIt) {
  fs().file("/src/f", "x", T1);
  EXPECT_EQ(run({"/src", "/x/y/dst"}), 0);
  EXPECT_EQ(fs().content("/x/y/dst/f"), "x");
  fake::reset();
  // This time there is no file to copy, so making a folder must by itself bring about the missing
  // folders above it.
  fs().mkdir("/src/sub");
  EXPECT_EQ(run({"/src", "/x/y/dst"}), 0);
  EXPECT_TRUE(fs().isdir("/x/y/dst/sub"));
}

// Codes are printed as signed 32-bit numbers: 0x80070005 is 2147942405, and less 2^32 that is
// -2147024891. One failed entry is enough to turn the run's result from 0 into 3.
TEST_F(Walk, FailedCopyPrintsItsCodeInRedAndTheWalkGoesOn) {
  struct Case {
    plat::DWORD code;
    const char* shown;
  } cases[] = {{5, "5"},
               {112, "112"},
               {32, "32"},
               {1117, "1117"},
               {0x80070005u, "-2147024891"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    fake::reset();
    fs().file("/src/a", "A", T1);
    fs().file("/src/b", "B", T1);
    fs().file("/src/c", "C", T1);
    fs().fail("CopyFileW", c.code, "/src/b");
    EXPECT_EQ(mirror(), 3);
    EXPECT_THAT(lines(),
                ElementsAre("synced: /src/a\n",
                            std::string(c.shown) + ": failed to copy /src/b\n",
                            "synced: /src/c\n"));
    EXPECT_THAT(colours(), ElementsAre(10, 12, 10));
    EXPECT_FALSE(fs().exists("/dst/b"));
  }
}

TEST_F(Walk, EachConsoleLineIsPrecededByItsColour) {
  fs().file("/src/a", "A", T1);
  fs().file("/src/b", "B", T1);
  fs().fail("CopyFileW", 5, "/src/a");
  EXPECT_EQ(mirror(), 3);
  // The list is exact, so the output handle is fetched anew for each line, and no colour is put
  // back after the last one.
  std::vector<std::string> t =
      fs().trace({"GetStdHandle", "SetConsoleTextAttribute", "BlConsoleWrite"});
  EXPECT_EQ(t, (std::vector<std::string>{
                   "GetStdHandle", "SetConsoleTextAttribute", "BlConsoleWrite",
                   "GetStdHandle", "SetConsoleTextAttribute", "BlConsoleWrite"}));
  std::vector<long> attrs;
  for (const fake::Call& c : fs().calls)
    if (c.op == "SetConsoleTextAttribute") attrs.push_back(c.arg);
  // The failed file a sorts before b, so red comes first and green must replace it for the next
  // line.
  EXPECT_THAT(attrs, ElementsAre(12, 10));
}

TEST_F(Walk, RedirectedOutputGetsTheSameWordsWithoutColour) {
  fs().redirected = true;
  fs().file("/src/a", "A", T1);
  fs().file("/src/b", "B", T1);
  fs().fail("CopyFileW", 19, "/src/b");
  EXPECT_EQ(mirror(), 3);
  EXPECT_THAT(lines(), ElementsAre("synced: /src/a\n",
                                   "19: failed to copy /src/b\n"));
  // -1 stands for a line written with no colour set.
  EXPECT_THAT(colours(), ElementsAre(-1, -1));
}

TEST_F(Walk, ASourceFolderWhoseDestinationIsAFileFailsEachFileInside) {
  fs().file("/src/d/f1", "1", T1);
  fs().file("/src/d/deep/f2", "2", T1);
  fs().file("/dst/d", "a file", T2);
  EXPECT_EQ(mirror(), 3);
  // Code 3 is Windows' "path not found": /dst/d cannot hold anything, so each file below it fails
  // on its own, and the folders get no line. deep sorts before f1 and is entered where it is met,
  // not after the folder's files.
  EXPECT_THAT(lines(), ElementsAre("3: failed to copy /src/d/deep/f2\n",
                                   "3: failed to copy /src/d/f1\n"));
  // What stands in the way in the destination is neither replaced nor removed to make room for the
  // folder.
  EXPECT_EQ(fs().content("/dst/d"), "a file");
}

TEST_F(Walk, FolderThatCannotBeMadeIsStillWalked) {
  fs().file("/src/d/f", "1", T1);
  fs().fail("CreateDirectoryW", 5, "/dst/d");
  EXPECT_EQ(mirror(), 3);
  // The injected 5 is not shown. What appears is the 3 of the copy that failed because its folder
  // was missing, so a folder that cannot be made and holds no files would go unmentioned on the
  // console.
  EXPECT_THAT(lines(), ElementsAre("3: failed to copy /src/d/f\n"));
}

TEST_F(Walk, SourceThatIsNeitherFileNorFolderIsAFailedCopy) {
  // No failure is injected here: the fake itself refuses to copy such an entry, with 5, access
  // denied. The entry is treated as a file because it is not a folder.
  fs().other("/src/fifo", T1);
  fs().file("/src/z", "z", T1);
  EXPECT_EQ(mirror(), 3);
  EXPECT_THAT(lines(), ElementsAre("5: failed to copy /src/fifo\n",
                                   "synced: /src/z\n"));
}

TEST_F(Walk, EnumerationThatBreaksOffEndsTheFolderWithARedLine) {
  fs().file("/src/a", "A", T1);
  fs().file("/src/b", "B", T1);
  fs().file("/src/sub/c", "C", T1);
  // ".", "..", "a" come; the next entry fails.
  fs().fail("FindNextFileW", 5, "/src/*.*", 3);
  EXPECT_EQ(mirror(), 3);
  // The red line names the folder, since the entry that could not be read has no known name. What
  // was copied before the break stays.
  EXPECT_THAT(lines(), ElementsAre("synced: /src/a\n",
                                   "5: failed to copy /src\n"));
  EXPECT_THAT(colours(), ElementsAre(10, 12));
  EXPECT_EQ(fs().openfinds(), 0);
  // The one handle opened is closed on the failure path too, and sub was never opened.
  EXPECT_EQ(fs().count("FindClose"), 1);
}

TEST_F(Walk, TheEndOfAListingIsNoFailure) {
  fs().file("/src/a", "A", T1);
  // The listing ends after "a" with the code of an orderly end.
  fs().fail("FindNextFileW", plat::ERROR_NO_MORE_FILES, "/src/*.*", 3);
  EXPECT_EQ(mirror(), 0);
  EXPECT_THAT(lines(), ElementsAre("synced: /src/a\n"));
}

TEST_F(Walk, AFolderThatCannotBeListedIsOneRedLineAndTheRestGoesOn) {
  fs().file("/src/a/f", "A", T1);
  fs().file("/src/a/deep/g", "A", T1);
  fs().file("/src/b/g", "B", T1);
  fs().fail("FindFirstFileW", 5, "/src/a/*.*");
  EXPECT_EQ(mirror(), 3);
  EXPECT_THAT(lines(), ElementsAre("5: failed to copy /src/a\n",
                                   "synced: /src/b/g\n"));
  EXPECT_THAT(colours(), ElementsAre(12, 10));
  // The folder appears in the destination although nothing in it could be read: making it does not
  // depend on its source being listable.
  EXPECT_TRUE(fs().isdir("/dst/a"));
  EXPECT_FALSE(fs().exists("/dst/a/f"));
  // The two closes belong to /src and /src/b. A FindFirstFileW that fails gives no handle, so
  // there is nothing to close for a.
  EXPECT_EQ(fs().count("FindClose"), 2);
}

TEST_F(Walk, AFolderWithNoEntriesAtAllIsNoFailure) {
  // What the listing of an empty drive root gives: no entry, not even "."
  // and "..". The folder is there, so nothing is said.
  for (plat::DWORD code : {plat::ERROR_FILE_NOT_FOUND, plat::ERROR_NO_MORE_FILES}) {
    SCOPED_TRACE(code);
    fake::reset();
    fs().mkdir("/src/e");
    fs().file("/src/z", "z", T1);
    // Two codes can mean "no entries at all", and for a folder that exists neither may print a
    // line or change the result.
    fs().fail("FindFirstFileW", code, "/src/e/*.*");
    EXPECT_EQ(mirror(), 0);
    EXPECT_THAT(lines(), ElementsAre("synced: /src/z\n"));
  }
  // The same code for a folder that is not there is a failure.
  fake::reset();
  // By itself the fake answers 3 for a missing folder, as the next test shows, so 2 has to be
  // injected. The code is then the same as for the empty folder above, and only whether the folder
  // exists can decide.
  fs().fail("FindFirstFileW", plat::ERROR_FILE_NOT_FOUND, "/gone/*.*");
  EXPECT_EQ(run({"/gone", "/dst"}), 3);
  EXPECT_THAT(lines(), ElementsAre("2: failed to copy /gone\n"));
}

TEST_F(Walk, ASourceRootThatCannotBeListedIsOneRedLineAndCreatesNothing) {
  struct Case {
    const char* what;
    std::function<void()> setup;
    std::string line;
  } cases[] = {
      {"missing", [&] {}, "3: failed to copy /src\n"},
      {"a file", [&] { fs().file("/src", "not a folder", T1); },
       "3: failed to copy /src\n"},
      {"not listable",
       [&] {
         fs().file("/src/f", "x", T1);
         fs().fail("FindFirstFileW", 5, "/src/*.*");
       },
       "5: failed to copy /src\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake::reset();
    // The setup has to come after the reset, which would otherwise wipe out the files and failures
    // it puts in place.
    c.setup();
    // The version-control folder exists beforehand so that the run log has somewhere to go, while
    // the check below can still demand that the run itself makes no folder.
    fs().mkdir("/dst/_BRIMLAKE_");
    EXPECT_EQ(mirror(), 3);
    EXPECT_THAT(lines(), ElementsAre(c.line));
    EXPECT_THAT(colours(), ElementsAre(12));
    EXPECT_EQ(fs().count("CreateDirectoryW"), 0);
    EXPECT_EQ(fs().count("CopyFileW"), 0);
    // The run log gets the same line.
    EXPECT_THAT(fs().content("/dst/_BRIMLAKE_/log.htm"),
                ::testing::HasSubstr(": failed to copy: " + nat("/src")));
  }
}

TEST_F(Walk, EveryEnumerationIsClosedAndAncestorsStayOpenBelow) {
  fs().file("/src/a/b/c/f", "x", T1);
  size_t most = 0;
  // How many enumerations are open while the deepest file is copied.
  EXPECT_EQ(mirror(), 0);
  int open = 0;
  for (const fake::Call& c : fs().calls) {
    if (c.op == "FindFirstFileW") open++;
    if (c.op == "FindClose") open--;
    if (c.op == "CopyFileW") most = (size_t)open;
  }
  // The four are /src, a, b and c: a folder's enumeration stays open while its subfolders are
  // walked, so the number of open handles grows with the depth of the tree.
  EXPECT_EQ(most, 4u);
  EXPECT_EQ(fs().openfinds(), 0);
}

// Overlong paths. Names of 200 units make deep paths quickly.
static std::string name(char c, size_t n) { return std::string(n, c); }

TEST_F(Walk, EntriesWhosePathsWouldNotFitAreReportedAndNotVisited) {
  // /src + 3 x (1 + 200) = 607 units; a 200-unit name below is 808.
  std::string deep = "/src/" + name('A', 200) + "/" + name('B', 200) + "/" +
                     name('C', 200);
  fs().file(deep + "/" + name('f', 200), "long", T1);
  fs().file(deep + "/" + name('D', 200) + "/inside", "x", T1);
  fs().file(deep + "/short", "s", T1);
  EXPECT_EQ(mirror(), 3);
  // 206 is Windows' code for a name that is too long. The folder of D's gets a single line, and
  // the file inside it none, because the walk does not go down into it.
  EXPECT_THAT(lines(),
              ElementsAre("206: failed to copy " + deep + "/" +
                              name('D', 200) + "\n",
                          "206: failed to copy " + deep + "/" +
                              name('f', 200) + "\n",
                          "synced: " + deep + "/short\n"));
  EXPECT_THAT(colours(), ElementsAre(12, 12, 10));
  for (const std::string& p : fs().paths("FindFirstFileW"))
    EXPECT_EQ(p.find(name('D', 200)), std::string::npos) << p;
  for (const std::string& p : fs().paths("CreateDirectoryW"))
    EXPECT_EQ(p.find(name('D', 200)), std::string::npos) << p;
  // substr(4) cuts off "/src", leaving the path relative to the root with its leading separator.
  EXPECT_EQ(fs().content("/dst" + deep.substr(4) + "/short"), "s");
}

TEST_F(Walk, PathLimitIsExactly779Units) {
  // A file in /src whose source path is n units long, and the same length
  // for the destination (both roots have four units).
  for (size_t n : {778u, 779u, 780u}) {
    SCOPED_TRACE(n);
    fake::reset();
    std::string dir = "/src/" + name('A', 200) + "/" + name('B', 200) + "/" +
                      name('C', 200);
    // dir is 607 units long, so with the separator the names come to 170, 171 and 172 units.
    std::string f = name('f', n - dir.size() - 1);
    fs().file(dir + "/" + f, "x", T1);
    EXPECT_EQ(mirror(), n <= 779 ? 0 : 3);
    if (n <= 779) {
      EXPECT_THAT(lines(), ElementsAre("synced: " + dir + "/" + f + "\n"));
    } else {
      EXPECT_THAT(lines(),
                  ElementsAre("206: failed to copy " + dir + "/" + f + "\n"));
      // The entry is turned away by its length before any copy is tried.
      EXPECT_EQ(fs().count("CopyFileW"), 0);
    }
  }
}

TEST_F(Walk, ALongerDestinationPathRefusesTheEntry) {
  // The destination root is 96 units longer than the source root, and its
  // version-control folder 11 more.
  std::string dstroot = "/dst/" + name('L', 95);
  std::string dir = name('A', 200) + "/" + name('B', 200) + "/" + name('C', 100);
  ASSERT_EQ(dstroot.size(), 100u);
  ASSERT_EQ(dir.size(), 502u);
  // Files whose destination path is 779 and 780 units; their source paths
  // are far shorter.
  std::string sub = name('s', 150);
  // dstbase is 100 + 1 + 502 + 1 + 150 = 754. With one more separator, g gets 24 units and h 25.
  // The source path of h is only 684 units, so only the destination's length can refuse it.
  size_t dstbase = dstroot.size() + 1 + dir.size() + 1 + sub.size();
  std::string g = name('g', 779 - dstbase - 1);
  std::string h = name('h', 780 - dstbase - 1);
  fs().file("/src/" + dir + "/" + sub + "/" + g, "fits", T1);
  fs().file("/src/" + dir + "/" + sub + "/" + h, "over", T1);
  EXPECT_EQ(run({"/src", dstroot}), 3);
  EXPECT_THAT(lines(),
              ElementsAre("synced: /src/" + dir + "/" + sub + "/" + g + "\n",
                          "206: failed to copy /src/" + dir + "/" + sub + "/" +
                              h + "\n"));

}

TEST_F(Walk, AVersionFolderPathThatWouldNotFitFailsOnlyTheSaves) {
  // The destination root is 96 units longer than the source root, and its
  // version-control folder 11 more. A folder whose destination path fits
  // (769 units) but whose version folder path (780) does not is made and
  // walked: what needs no save is mirrored, at every depth; a save fails
  // with 206 and its file is left as it is.
  std::string dstroot = "/dst/" + name('L', 95);
  std::string dir = name('A', 200) + "/" + name('B', 200) + "/" + name('C', 100);
  // 100 + 1 + 502 + 1 is 604, which leaves 165 units for this name.
  std::string sub = name('t', 769 - (dstroot.size() + 1 + dir.size() + 1));
  std::string s = "/src/" + dir + "/" + sub;
  std::string d = dstroot + "/" + dir + "/" + sub;
  ASSERT_EQ(d.size(), 769u);
  fs().file(s + "/new", "n", T1);
  fs().file(s + "/changed", "new", T2);
  fs().file(d + "/changed", "old", T1);
  fs().file(s + "/i/deeper", "x", T1);
  fs().file(s + "/i/changed", "new", T2);
  // This destination path is 769 + 10 = 779 units, exactly at the limit. A longer name here would
  // be refused as an entry, and its failed save would no longer be tested.
  fs().file(d + "/i/changed", "old", T1);
  EXPECT_EQ(run({"/src", dstroot}), 3);
  // A failed save is reported under the destination's path, because that is the copy that could
  // not be put away. A failed copy names the source.
  EXPECT_THAT(lines(), ElementsAre("206: failed to backup: " + d + "/changed\n",
                                   "206: failed to backup: " + d + "/i/changed\n",
                                   "synced: " + s + "/i/deeper\n",
                                   "synced: " + s + "/new\n"));
  EXPECT_EQ(fs().content(d + "/new"), "n");
  EXPECT_EQ(fs().content(d + "/i/deeper"), "x");
  // Without a saved version, overwriting would destroy the only old copy, so a failed save must
  // also stop the copy that was to follow it.
  EXPECT_EQ(fs().content(d + "/changed"), "old");
  EXPECT_EQ(fs().content(d + "/i/changed"), "old");
  EXPECT_FALSE(fs().exists(dstroot + "/_BRIMLAKE_"));
}

// Copied to the destination root, this file would take the very path the version-control folder
// needs, and no save could be made. 183 is Windows' code for something that already exists.
TEST_F(Walk, ASourceFileNamedLikeTheVersionFolderInTheRootIsRefused) {
  fs().file("/src/_BRIMLAKE_", "in the way", T1);
  fs().file("/src/a", "new", T2);
  fs().file("/dst/a", "old", T1);
  fs().file("/src/sub/_BRIMLAKE_", "deeper down it is a file like any", T1);
  EXPECT_EQ(mirror(), 3);
  EXPECT_THAT(lines(), ElementsAre("183: failed to copy /src/_BRIMLAKE_\n",
                                   "synced: /src/a\n",
                                   "synced: /src/sub/_BRIMLAKE_\n"));
  EXPECT_THAT(colours(), ElementsAre(12, 10, 10));
  // Nothing is looked up in the destination under the refused name.
  EXPECT_THAT(fs().paths("GetFileAttributesExW"),
              AllOf(Contains("/dst/a"), Contains("/dst/sub/_BRIMLAKE_"),
                    Not(Contains("/dst/_BRIMLAKE_"))));
  // The save of a still goes into the version-control folder.
  EXPECT_TRUE(fs().isdir("/dst/_BRIMLAKE_"));
  // A saved copy lies under its own relative path, then a folder named by a stamp, then the file's
  // name again, so several versions of one file can stand side by side.
  EXPECT_EQ(fs().content("/dst/_BRIMLAKE_/a/20200611T093005/a"), "old");
  EXPECT_EQ(fs().content("/dst/sub/_BRIMLAKE_"),
            "deeper down it is a file like any");
}

TEST_F(Walk, WhereNamesIgnoreCaseTheVersionFolderDoesToo) {
  // As on Windows: the platform says which names are the same.
  fs().ignorecase = true;
  // With exact comparison these two folders would be walked, as an earlier test shows. Here both
  // are passed over silently, while the root's file is refused and the one in a is copied.
  fs().file("/src/_brimlake_/x", "x", T1);
  fs().file("/src/a/_Brimlake_/y", "y", T1);
  fs().file("/src/_Brimlake_", "file", T1);
  fs().file("/src/a/_bRIMLAKE_", "file", T1);
  fs().file("/src/z", "z", T1);
  EXPECT_EQ(mirror(), 3);
  EXPECT_THAT(lines(), ElementsAre("183: failed to copy /src/_Brimlake_\n",
                                   "synced: /src/a/_bRIMLAKE_\n",
                                   "synced: /src/z\n"));
  EXPECT_EQ(fs().paths("FindFirstFileW"),
            (std::vector<std::string>{"/src/*.*", "/src/a/*.*"}));
  EXPECT_FALSE(fs().exists("/dst/_brimlake_"));
  EXPECT_FALSE(fs().exists("/dst/_BRIMLAKE_"));
  EXPECT_FALSE(fs().exists("/dst/a/_Brimlake_"));
}

// What rules a folder out is being one of those the walk is currently inside, not having been seen
// before. So the link to a sibling is followed, and its files are mirrored a second time under the
// link's name.
TEST_F(Walk, FolderLinkBackToAnAncestorIsNotFollowed) {
  // One link per tree, so that a walk that followed it would still end.
  struct Case {
    const char* what;
    const char* link;
    const char* target;
    std::vector<std::string> lines;
    std::vector<std::string> listed;
  } cases[] = {
      {"to the root", "/src/a/loop", "/src",
       {"synced: /src/a/f\n", "synced: /src/a/g/h\n"},
       {"/src/*.*", "/src/a/*.*", "/src/a/g/*.*"}},
      {"to itself", "/src/a/self", "/src/a",
       {"synced: /src/a/f\n", "synced: /src/a/g/h\n"},
       {"/src/*.*", "/src/a/*.*", "/src/a/g/*.*"}},
      {"to its parent", "/src/a/g/up", "/src/a",
       {"synced: /src/a/f\n", "synced: /src/a/g/h\n"},
       {"/src/*.*", "/src/a/*.*", "/src/a/g/*.*"}},
      {"to a sibling, walked", "/src/b/side", "/src/a",
       {"synced: /src/a/f\n", "synced: /src/a/g/h\n",
        "synced: /src/b/side/f\n", "synced: /src/b/side/g/h\n"},
       {"/src/*.*", "/src/a/*.*", "/src/a/g/*.*", "/src/b/*.*",
        "/src/b/side/*.*", "/src/b/side/g/*.*"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake::reset();
    fs().file("/src/a/f", "x", T1);
    fs().file("/src/a/g/h", "y", T1);
    fs().link(c.link, c.target);
    // A link left out is neither a failure nor worth a line.
    EXPECT_EQ(mirror(), 0);
    EXPECT_EQ(lines(), c.lines);
    EXPECT_EQ(fs().paths("FindFirstFileW"), c.listed);
    std::string mirrored = "/dst" + std::string(c.link).substr(4);
    // Four lines occur only in the sibling case, the one whose link is followed, so the count
    // tells whether the link's path should exist in the destination. A new case has to keep to
    // that, or this check needs a field of its own.
    EXPECT_EQ(fs().exists(mirrored), c.lines.size() == 4) << mirrored;
  }
}

TEST_F(Walk, DestinationInsideTheSourceIsNotWalked) {
  for (bool existing : {true, false}) {
    SCOPED_TRACE(existing ? "existing destination" : "made during the run");
    fake::reset();
    fs().file("/t/a/f", "x", T1);
    fs().file("/t/z", "z", T1);
    if (existing) fs().file("/t/out/old", "o", T1);
    // The destination can be met under its own name and through this link, so comparing path texts
    // would not be enough. In the second round the link dangles until the copy of a/f makes
    // /t/out.
    fs().link("/t/via", "/t/out");
    EXPECT_EQ(run({"/t", "/t/out"}), 0);
    EXPECT_THAT(lines(), ElementsAre("synced: /t/a/f\n", "synced: /t/z\n"));
    for (const std::string& p : fs().paths("FindFirstFileW")) {
      EXPECT_EQ(p.find("/t/out"), std::string::npos) << p;
      EXPECT_EQ(p.find("/t/via"), std::string::npos) << p;
    }
    // Leaving the destination out also means making no empty folder for it inside itself.
    EXPECT_FALSE(fs().exists("/t/out/out"));
    EXPECT_FALSE(fs().exists("/t/out/via"));
  }
}

TEST_F(Walk, VersionFolderInsideTheSourceIsNotWalked) {
  // A link in the source tree leads to the version-control folder.
  fs().file("/dst/a", "old", T1);
  fs().link("/src/vc", "/dst/_BRIMLAKE_");
  // With the folder there from the start, the link leads somewhere when the walk meets it. The
  // next test has the folder appear only during the run.
  fs().mkdir("/dst/_BRIMLAKE_/keep");
  fs().file("/src/a", "new", T2);
  EXPECT_EQ(mirror(), 0);
  for (const std::string& p : fs().paths("FindFirstFileW"))
    EXPECT_EQ(p.find("/src/vc"), std::string::npos) << p;
  EXPECT_FALSE(fs().exists("/dst/vc"));
}

// The version-control folder is made by the first save. Until then it is
// looked for once, not once a folder; a link to it that the walk meets
// after that save is not walked, on one thread or on many.
TEST_F(Walk, AVersionFolderMadeDuringTheRunIsLookedForOnceAndNotWalked) {
  for (const char* threads : {"1", "8"}) {
    SCOPED_TRACE(threads);
    fake::reset();
    fs().environment[U("BRIMLAKE_THREADS")] = U(threads);
    for (const char* d : {"/src/b", "/src/c", "/src/d"})
      fs().file(std::string(d) + "/f", "f", T1);
    // Only e holds a changed file, so b, c and d are walked before any save is needed, and the
    // link z is met after it.
    fs().file("/dst/e/a", "old", T1);
    fs().file("/src/e/a", "new", T2);
    fs().link("/src/z", "/dst/_BRIMLAKE_");  // dangling until the save
    EXPECT_EQ(mirror(), 0);
    // The lines come in the same order with eight threads as with one.
    EXPECT_THAT(lines(), ElementsAre("synced: /src/b/f\n", "synced: /src/c/f\n",
                                     "synced: /src/d/f\n", "synced: /src/e/a\n"));
    EXPECT_FALSE(fs().exists("/dst/z"));
    int looks = 0;
    for (const std::string& p : fs().paths("BlGetFileIdentity"))
      looks += p == "/dst/_BRIMLAKE_";
    // That allows one look while the folder is missing and one after the save has made it. A look
    // for each folder would exceed it, as the source has its root and four folders below.
    EXPECT_LE(looks, 2);
  }
}

TEST_F(Walk, OnlyTheDirectoryBitSteersAnEntry) {
  const plat::DWORD odd = plat::FILE_ATTRIBUTE_READONLY |
                          plat::FILE_ATTRIBUTE_HIDDEN | 0x04 /* system */ |
                          0x400 /* reparse point */;
  // The reparse bit alone must not make the walk take a file for a link and pass it over.
  fs().file("/src/desktop.ini", "d", T1, odd);
  fs().file("/src/h/inner", "i", T1);
  // The directory bit is absent from the value assigned, yet h is still walked as a folder, so the
  // fake must keep that property apart from this field.
  fs().find("/src/h")->attributes = plat::FILE_ATTRIBUTE_HIDDEN | 0x04;
  EXPECT_EQ(mirror(), 0);
  EXPECT_THAT(lines(), ElementsAre("synced: /src/desktop.ini\n",
                                   "synced: /src/h/inner\n"));
  EXPECT_EQ(fs().find("/dst/desktop.ini")->attributes, odd);
}
