// The version store: the old copy saved before an overwrite, and what
// happens when it cannot be saved.
#include "fixture.h"
#include "mirror.h"
#include "paths.h"

using fake::P;
using fake::U;
using fake::wstr;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

typedef Core Versions;

// Every CopyFileW and BlLinkForSave (a save by link), in order, as
// "from -> to".
static std::vector<std::string> copies() {
  std::vector<std::string> r;
  for (const fake::Call& c : fake::fs().calls) {
    if (c.op == "CopyFileW")
      r.push_back(fake::show(c.path) + " -> " + fake::show(c.path2));
    if (c.op == "BlLinkForSave")
      r.push_back(fake::show(c.path2) + " -> " + fake::show(c.path));
  }
  return r;
}

// A destination whose file system refuses links, so that saves are
// copies.
static void nolinks() { fake::fs().volume("/dst", 1, false); }

TEST_F(Versions, StampIsTheOldCopysLocalLastWriteTime) {
  const uint64_t S = fake::ticks(2000, 1, 1);  // the source's time
  struct Case {
    const char* what;
    uint64_t dsttime;
    int offset;
    const char* stamp;
  } cases[] = {
      {"UTC", fake::ticks(2020, 6, 11, 9, 30, 5), 0, "20200611T093005"},
      {"zero padding", fake::ticks(2021, 1, 2, 3, 4, 5), 0, "20210102T030405"},
      {"fraction of a second dropped",
       fake::ticks(2020, 6, 11, 9, 30, 5) + 9999999, 0, "20200611T093005"},
      {"half-hour zone", fake::ticks(2021, 1, 2, 3, 4, 5), 330,
       "20210102T083405"},
      {"into the next year", fake::ticks(2020, 12, 31, 23, 45, 0), 330,
       "20210101T051500"},
      {"back across a month end", fake::ticks(2021, 3, 1, 0, 10, 0), -300,
       "20210228T191000"},
      {"leap day", fake::ticks(2024, 2, 29, 12, 0, 0), 60, "20240229T130000"},
      {"first second of 1601", 0, 0, "16010101T000000"},
      {"before 1601 in local time", 0, -60, "00000T000000"},
      {"too large to convert", 0x8000000000000000ull, 0, "00000T000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake::reset();
    fs().offsetminutes = c.offset;
    fs().file("/src/docs/report.txt", "new", S);
    fs().file("/dst/docs/report.txt", "old", c.dsttime);
    EXPECT_EQ(mirror(), 0);
    std::string v = std::string("/dst/_BRIMLAKE_/docs/report.txt/") +
                    c.stamp + "/report.txt";
    EXPECT_THAT(copies(),
                ElementsAre("/dst/docs/report.txt -> " + v,
                            "/src/docs/report.txt -> /dst/docs/report.txt"));
    EXPECT_EQ(fs().content(v), "old");
    EXPECT_EQ(fs().mtime(v), c.dsttime);
    EXPECT_EQ(fs().content("/dst/docs/report.txt"), "new");
    EXPECT_THAT(lines(), ElementsAre("synced: /src/docs/report.txt\n"));
  }
}

TEST_F(Versions, StampFollowsTheRuleOfTheDateConvertedNotOfToday) {
  // A zone one hour ahead in winter and two in summer; the run happens in
  // winter.
  fs().zone = [](const plat::SYSTEMTIME& utc) {
    return utc.wMonth >= 4 && utc.wMonth <= 9 ? 120 : 60;
  };
  fs().localnow = {2021, 1, 5, 15, 8, 0, 0, 0};
  fs().file("/src/summer", "s", T3);
  fs().file("/dst/summer", "old", fake::ticks(2021, 7, 1, 10, 0, 0));
  fs().file("/src/winter", "w", T3);
  fs().file("/dst/winter", "old", fake::ticks(2021, 1, 15, 10, 0, 0));
  EXPECT_EQ(mirror(), 0);
  EXPECT_TRUE(fs().exists("/dst/_BRIMLAKE_/summer/20210701T120000/summer"));
  EXPECT_TRUE(fs().exists("/dst/_BRIMLAKE_/winter/20210115T110000/winter"));
}

TEST_F(Versions, AConversionThatFailsGivesTheAllZeroStamp) {
  for (const char* op :
       {"FileTimeToSystemTime", "SystemTimeToTzSpecificLocalTime"}) {
    SCOPED_TRACE(op);
    fake::reset();
    fs().fail(op, 87);
    fs().file("/src/f", "new", T2);
    fs().file("/dst/f", "old", T1);
    EXPECT_EQ(mirror(), 0);
    EXPECT_EQ(fs().content("/dst/_BRIMLAKE_/f/00000T000000/f"), "old");
    EXPECT_EQ(fs().content("/dst/f"), "new");
  }
}

TEST_F(Versions, FormatStampTable) {
  struct Case {
    plat::SYSTEMTIME st;
    const char* stamp;
  } cases[] = {
      {{2020, 6, 4, 11, 9, 30, 5, 999}, "20200611T093005"},
      {{1601, 1, 1, 1, 0, 0, 0, 0}, "16010101T000000"},
      {{30827, 12, 0, 31, 23, 59, 59, 0}, "308271231T235959"},
      {{0, 0, 0, 0, 0, 0, 0, 0}, "00000T000000"},
  };
  for (const Case& c : cases) {
    WCHAR out[24];
    formatstamp(out, &c.st);
    EXPECT_EQ(fake::show(out), c.stamp);
  }
}

TEST_F(Versions, VersionPathFitsUpTo779UnitsAndIsNeverWrittenPast) {
  plat::SYSTEMTIME st = {2020, 6, 4, 11, 9, 30, 5, 0};
  // vc, sep, "f.txt", sep, 15-unit stamp, sep, "f.txt": vc plus 28 units.
  for (size_t vclen : {750u, 751u, 752u, 900u}) {
    SCOPED_TRACE(vclen);
    wstr vc = P("/v") + wstr(vclen - 2, (WCHAR)'v');
    WCHAR buf[plat::PATHBUF + 64];
    for (WCHAR& c : buf) c = (WCHAR)0x2A;
    bool fits = versionpath(buf, vc.c_str(), P("f.txt").c_str(), &st);
    EXPECT_EQ(fits, vclen + 28 <= 779);
    if (fits) {
      EXPECT_EQ(fake::show(buf),
                fake::show(vc) + "/f.txt/20200611T093005/f.txt");
    }
    for (int i = plat::PATHBUF; i < plat::PATHBUF + 64; i++)
      ASSERT_EQ(buf[i], (WCHAR)0x2A) << i;
    EXPECT_LE(wlen(buf), 779);
  }
}

TEST_F(Versions, ASaveMakesTheVersionFoldersAndKeepsTheOldCopy) {
  fs().file("/src/a/b/n.txt", "new", T2);
  fs().file("/dst/a/b/n.txt", "old", T1);
  EXPECT_FALSE(fs().exists("/dst/_BRIMLAKE_"));
  EXPECT_EQ(mirror(), 0);
  for (const char* d : {"/dst/_BRIMLAKE_", "/dst/_BRIMLAKE_/a",
                        "/dst/_BRIMLAKE_/a/b", "/dst/_BRIMLAKE_/a/b/n.txt",
                        "/dst/_BRIMLAKE_/a/b/n.txt/20200611T093005"})
    EXPECT_TRUE(fs().isdir(d)) << d;
  EXPECT_EQ(fs().content("/dst/_BRIMLAKE_/a/b/n.txt/20200611T093005/n.txt"),
            "old");
  // The save is a second name of the old copy itself, made before the
  // overwrite; nothing is copied for it.
  EXPECT_THAT(copies(),
              ElementsAre("/dst/a/b/n.txt -> "
                          "/dst/_BRIMLAKE_/a/b/n.txt/20200611T093005/n.txt",
                          "/src/a/b/n.txt -> /dst/a/b/n.txt"));
  EXPECT_EQ(fs().count("CopyFileW"), 1);
}

TEST_F(Versions, WhereLinksAreRefusedTheSaveIsAFlushedCopy) {
  struct Case {
    const char* what;
    std::function<void()> setup;
  } cases[] = {
      {"a file system without links", [] { nolinks(); }},
      {"the store on another volume",
       [] { fake::fs().volume("/dst/_BRIMLAKE_", 1); }},
      {"any refusal",
       [] { fake::fs().fail("BlLinkForSave", plat::ERROR_ACCESS_DENIED); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake::reset();
    c.setup();
    fs().file("/src/f", "new", T2);
    fs().file("/dst/f", "old", T1);
    EXPECT_EQ(mirror(), 0);
    EXPECT_THAT(lines(), ElementsAre("synced: /src/f\n"));
    EXPECT_EQ(fs().count("BlLinkForSave"), 1);
    // Both copies replace what is there; the save alone is flushed to the
    // medium before the overwrite that follows it.
    std::vector<long> kinds;
    for (const fake::Call& call : fs().calls)
      if (call.op == "CopyFileW") kinds.push_back(call.arg);
    EXPECT_THAT(kinds, ElementsAre(2, 0));
    EXPECT_EQ(fs().content("/dst/_BRIMLAKE_/f/20200611T093005/f"), "old");
    EXPECT_EQ(fs().mtime("/dst/_BRIMLAKE_/f/20200611T093005/f"), T1);
    EXPECT_EQ(fs().content("/dst/f"), "new");
  }
}

TEST_F(Versions, NewFilesAreNeverSaved) {
  fs().file("/src/new.txt", "n", T1);
  fs().file("/src/sub/other.txt", "o", T1);
  EXPECT_EQ(mirror(), 0);
  EXPECT_THAT(copies(), ElementsAre("/src/new.txt -> /dst/new.txt",
                                    "/src/sub/other.txt -> /dst/sub/other.txt"));
  EXPECT_FALSE(fs().exists("/dst/_BRIMLAKE_"));
  EXPECT_EQ(fs().count("FileTimeToSystemTime"), 0);
}

TEST_F(Versions, MarkerSwitchesSavingOffForItsOwnFolderOnly) {
  for (bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "marker folder" : "marker file");
    fake::reset();
    if (folder)
      fs().mkdir("/src/m/_brimlake_noversioncontrol_");
    else
      fs().file("/src/m/_brimlake_noversioncontrol_", "", T1);
    fs().file("/src/h", "H", T2);
    fs().file("/dst/h", "old", T1);
    fs().file("/src/m/f", "F", T2);
    fs().file("/dst/m/f", "old", T1);
    fs().file("/src/m/sub/g", "G", T2);
    fs().file("/dst/m/sub/g", "old", T1);
    EXPECT_EQ(mirror(), 0);
    EXPECT_EQ(fs().content("/dst/_BRIMLAKE_/h/20200611T093005/h"), "old");
    EXPECT_FALSE(fs().exists("/dst/_BRIMLAKE_/m/f"));
    EXPECT_EQ(fs().content("/dst/_BRIMLAKE_/m/sub/g/20200611T093005/g"),
              "old");
    EXPECT_EQ(fs().content("/dst/h"), "H");
    EXPECT_EQ(fs().content("/dst/m/f"), "F");
    EXPECT_EQ(fs().content("/dst/m/sub/g"), "G");
    // The marker is mirrored like any entry.
    if (folder)
      EXPECT_TRUE(fs().isdir("/dst/m/_brimlake_noversioncontrol_"));
    else
      EXPECT_TRUE(fs().exists("/dst/m/_brimlake_noversioncontrol_"));
    // It is looked up before the folder is listed.
    std::vector<std::string> t = fs().trace();
    auto q = std::find(t.begin(), t.end(),
                       "GetFileAttributesW /src/m/_brimlake_noversioncontrol_");
    auto l = std::find(t.begin(), t.end(), "FindFirstFileW /src/m/*.*");
    EXPECT_LT(q, l);
  }
}

TEST_F(Versions, MarkerOnlyInTheDestinationHasNoEffect) {
  fs().file("/dst/m/_brimlake_noversioncontrol_", "", T1);
  fs().file("/src/m/f", "F", T2);
  fs().file("/dst/m/f", "old", T1);
  EXPECT_EQ(mirror(), 0);
  EXPECT_EQ(fs().content("/dst/_BRIMLAKE_/m/f/20200611T093005/f"), "old");
}

TEST_F(Versions, ANewerDestinationCopyIsSavedUnderItsOwnTime) {
  fs().file("/src/f", "older source", T1);
  fs().file("/dst/f", "newer copy", T3);
  EXPECT_EQ(mirror(), 0);
  EXPECT_EQ(fs().content("/dst/_BRIMLAKE_/f/20221231T235959/f"), "newer copy");
  EXPECT_EQ(fs().content("/dst/f"), "older source");
}

TEST_F(Versions, ASaveNeverReplacesADifferentSavedVersion) {
  // What the stamp's folders hold already, and where the old copy "old"
  // (last written at T1 + 0.5 s) goes.
  const std::string S = "/dst/_BRIMLAKE_/f/20200611T093005";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> there;  // folder, bytes
    uint64_t theretime;
    const char* into;
  } cases[] = {
      {"an old copy earlier in the same second", {{"", "earlier"}}, T1, "-2"},
      {"the same bytes at another time of the second", {{"", "old"}}, T1,
       "-2"},
      {"the same time with other bytes", {{"", "odd"}}, T1 + 5000000, "-2"},
      {"the first free folder", {{"", "a"}, {"-2", "b"}, {"-3", "c"}}, T1,
       "-4"},
      {"a gap is filled", {{"", "a"}, {"-3", "c"}}, T1, "-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake::reset();
    fs().file("/src/f", "new", T2);
    fs().file("/dst/f", "old", T1 + 5000000);
    for (auto& t : c.there) fs().file(S + t.first + "/f", t.second, c.theretime);
    EXPECT_EQ(mirror(), 0);
    EXPECT_THAT(lines(), ElementsAre("synced: /src/f\n"));
    for (auto& t : c.there) EXPECT_EQ(fs().content(S + t.first + "/f"), t.second);
    EXPECT_EQ(fs().content(S + c.into + "/f"), "old");
    EXPECT_EQ(fs().mtime(S + c.into + "/f"), T1 + 5000000);
    EXPECT_EQ(fs().content("/dst/f"), "new");
  }
}

TEST_F(Versions, TheZeroStampKeepsEveryOldCopyToo) {
  fs().fail("FileTimeToSystemTime", 87);
  fs().file("/src/f", "v2", T2);
  fs().file("/dst/f", "v1", T1);
  EXPECT_EQ(mirror(), 0);
  fs().file("/src/f", "v3", T3);
  EXPECT_EQ(mirror(), 0);
  EXPECT_EQ(fs().content("/dst/_BRIMLAKE_/f/00000T000000/f"), "v1");
  EXPECT_EQ(fs().content("/dst/_BRIMLAKE_/f/00000T000000-2/f"), "v2");
  EXPECT_EQ(fs().content("/dst/f"), "v3");
}

// What a run cut short after its save leaves: the old copy saved and the
// destination not yet replaced. The next run's save finds it and writes
// nothing; the copy then completes.
TEST_F(Versions, AnOldCopySavedAlreadyIsNotSavedAgain) {
  const std::string V = "/dst/_BRIMLAKE_/f/20200611T093005/f";
  for (bool linked : {true, false}) {
    SCOPED_TRACE(linked ? "saved by link" : "saved by copy");
    fake::reset();
    fs().file("/src/f", "new", T2);
    fs().file("/dst/f", "old", T1);
    if (linked) {
      fs().mkdir("/dst/_BRIMLAKE_/f/20200611T093005");
      ASSERT_TRUE(plat::CreateHardLinkW(P(V).c_str(), P("/dst/f").c_str(),
                                        nullptr));
    } else {
      fs().file(V, "old", T1);
    }
    fs().calls.clear();
    EXPECT_EQ(mirror(), 0);
    EXPECT_THAT(lines(), ElementsAre("synced: /src/f\n"));
    EXPECT_THAT(copies(), ElementsAre("/src/f -> /dst/f"));
    EXPECT_EQ(fs().count("BlSameContents"), linked ? 0 : 1);
    EXPECT_FALSE(fs().exists("/dst/_BRIMLAKE_/f/20200611T093005-2"));
    EXPECT_EQ(fs().content(V), "old");
    EXPECT_EQ(fs().content("/dst/f"), "new");
  }
}

TEST_F(Versions, VersionsAccumulateRunAfterRun) {
  fs().file("/src/f", "v2", T2);
  fs().file("/dst/f", "v1", T1);
  EXPECT_EQ(mirror(), 0);
  fs().file("/src/f", "v3", T3);
  EXPECT_EQ(mirror(), 0);
  EXPECT_EQ(fs().content("/dst/_BRIMLAKE_/f/20200611T093005/f"), "v1");
  EXPECT_EQ(fs().content("/dst/_BRIMLAKE_/f/20210307T180000/f"), "v2");
  EXPECT_EQ(fs().content("/dst/f"), "v3");
}

// A failed save: the red backup line is the file's only line, and the
// destination is not copied over.
TEST_F(Versions, AFailedSaveLeavesTheDestinationAlone) {
  struct Case {
    const char* what;
    std::function<void()> setup;
    const char* line;
    const char* dst;  // the destination file that was to be saved
  } cases[] = {
      {"disk full",
       [] {
         nolinks();
         fake::fs().fail("CopyFileW", 112,
                         "/dst/_BRIMLAKE_/f/20200611T093005/f");
       },
       "112: failed to backup: /dst/f\n", "/dst/f"},
      {"a file in the way of the version-control folder",
       [] { fake::fs().file("/dst/_BRIMLAKE_", "in the way", T1); },
       "3: failed to backup: /dst/f\n", "/dst/f"},
      {"the old copy cannot be linked or read",
       [] {
         nolinks();
         fake::fs().fail("CopyFileW", 5, "/dst/f");
       },
       "5: failed to backup: /dst/f\n", "/dst/f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake::reset();
    fs().file("/src/f", "new", T2);
    fs().file("/dst/f", "old", T1);
    fs().file("/src/g", "g", T2);
    c.setup();
    EXPECT_EQ(mirror(), 3);
    EXPECT_THAT(lines(), ElementsAre(c.line, "synced: /src/g\n"));
    EXPECT_THAT(colours(), ElementsAre(12, 10));
    for (const fake::Call& call : fs().calls)
      if (call.op == "CopyFileW")
        EXPECT_NE(fake::show(call.path2), c.dst) << fake::show(call.path);
    EXPECT_EQ(fs().content("/dst/f"), "old");
    EXPECT_EQ(fs().mtime("/dst/f"), T1);
  }
}

TEST_F(Versions, AFailedSaveIsRetriedWithTheCopyOnTheNextRun) {
  nolinks();
  fs().file("/src/f", "new", T2);
  fs().file("/dst/f", "old", T1);
  fs().fail("CopyFileW", 112, "/dst/_BRIMLAKE_/f/20200611T093005/f");
  EXPECT_EQ(mirror(), 3);
  EXPECT_EQ(fs().content("/dst/f"), "old");
  fs().faults.clear();
  fs().console.clear();
  EXPECT_EQ(mirror(), 0);
  EXPECT_THAT(lines(), ElementsAre("synced: /src/f\n"));
  EXPECT_EQ(fs().content("/dst/_BRIMLAKE_/f/20200611T093005/f"), "old");
  EXPECT_EQ(fs().content("/dst/f"), "new");
}

TEST_F(Versions, AVersionPathThatWouldNotFitIsAFailedSave) {
  // Source and destination paths fit; the version path, which holds the
  // name twice, does not.
  std::string dir = std::string(200, 'A') + "/" + std::string(200, 'B');
  std::string n(180, 'n');  // version path 795 units
  fs().file("/src/" + dir + "/" + n, "new", T2);
  fs().file("/dst/" + dir + "/" + n, "old", T1);
  EXPECT_EQ(mirror(), 3);
  EXPECT_THAT(lines(), ElementsAre("206: failed to backup: /dst/" + dir + "/" +
                                   n + "\n"));
  EXPECT_EQ(fs().count("CopyFileW"), 0);
  EXPECT_EQ(fs().content("/dst/" + dir + "/" + n), "old");
}

TEST_F(Versions, AFolderWhereTheSourceHasAFileFailsTheSaveAndIsNotCopied) {
  fs().file("/src/x", "file", T2);
  fs().mkdir("/dst/x", T1);
  EXPECT_EQ(mirror(), 3);
  EXPECT_THAT(lines(), ElementsAre("5: failed to backup: /dst/x\n"));
  EXPECT_THAT(copies(),
              ElementsAre("/dst/x -> /dst/_BRIMLAKE_/x/20200611T093005/x"));
  // The folders made for the failed save stay behind, empty.
  EXPECT_TRUE(fs().isdir("/dst/_BRIMLAKE_/x/20200611T093005"));
  EXPECT_TRUE(fs().tree("/dst/_BRIMLAKE_/x/20200611T093005").empty());
  EXPECT_TRUE(fs().isdir("/dst/x"));

  // Where saving is off, the copy is tried and fails.
  fake::reset();
  fs().file("/src/_brimlake_noversioncontrol_", "", T1);
  fs().file("/dst/_brimlake_noversioncontrol_", "", T1);
  fs().file("/src/x", "file", T2);
  fs().mkdir("/dst/x", T1);
  EXPECT_EQ(mirror(), 3);
  EXPECT_THAT(lines(), ElementsAre("5: failed to copy /src/x\n"));
}

// The store folder of a source folder, from its path below the source
// root: the root's entry named like the run log (as BlSameName compares)
// and all below it one folder further down, every other entry in place.
TEST_F(Versions, TheStoreFolderOfASourceFolderIsComposedInOnePlace) {
  const struct {
    const char* rel;
    const char* want;  // null: does not fit
  } cases[] = {
      {"", "/d/_BRIMLAKE_"},
      {"/log.htm", "/d/_BRIMLAKE_/_BRIMLAKE_/log.htm"},
      {"/log.htm/sub/deeper", "/d/_BRIMLAKE_/_BRIMLAKE_/log.htm/sub/deeper"},
      {"/a/log.htm", "/d/_BRIMLAKE_/a/log.htm"},
      {"/log.html", "/d/_BRIMLAKE_/log.html"},
      {"/log.ht", "/d/_BRIMLAKE_/log.ht"},
  };
  WCHAR buf[plat::PATHBUF];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    ASSERT_TRUE(
        storefolder(buf, P("/d/_BRIMLAKE_").c_str(), P(c.rel).c_str()));
    EXPECT_EQ(wstr(buf), P(c.want));
  }
  // Another spelling of the log's name counts where names ignore case.
  fs().ignorecase = true;
  ASSERT_TRUE(
      storefolder(buf, P("/d/_BRIMLAKE_").c_str(), P("/LOG.HTM/x").c_str()));
  EXPECT_EQ(wstr(buf), P("/d/_BRIMLAKE_/_BRIMLAKE_/LOG.HTM/x"));
  // At the limit: a path that fits exactly in place, and does not where
  // it goes one folder further down.
  const std::string x((size_t)(PATHMAX - 13 - 9), 'x');
  EXPECT_TRUE(storefolder(buf, P("/d/_BRIMLAKE_").c_str(),
                          P("/log.htx/" + x).c_str()));
  EXPECT_EQ(wlen(buf), PATHMAX);
  EXPECT_FALSE(storefolder(buf, P("/d/_BRIMLAKE_").c_str(),
                           P("/log.htm/" + x).c_str()));
}
