// brimlake-versions, the companion program: list, restore and prune, on
// stores made by real brimlake runs.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <regex>

#include "harness.h"
#include "tempname.h"

namespace e2e {
namespace {

// A UTC calendar time in ns since 1970.
int64_t utc(int y, int mo, int d, int h, int mi, int s) {
  struct tm t = {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return (int64_t)timegm(&t) * SEC;
}

// The history most cases use, made by brimlake runs in UTC:
//   doc.txt       "one" at T1, "two" at T2, now "three" at T3
//   sub/deep.txt  "d1" at T1, now "d2" at T3
//   new.txt       now "n" at T4, never saved
// T1 lies half a second into its second. The runs happen within a second
// of one another; the times their saves took place are then set to those
// of runs an hour after each change: "one" saved away at S1, "two" and
// "d1" at S2 (the stamp folders' last-write times, which a save sets).
const int64_t T1 = utc(2022, 1, 10, 8, 0, 0) + SEC / 2;
const int64_t T2 = utc(2022, 2, 10, 8, 0, 0);
const int64_t T3 = utc(2022, 3, 10, 8, 0, 0);
const int64_t T4 = utc(2022, 4, 10, 8, 0, 0);
const int64_t S1 = T2 + 3600 * SEC;
const int64_t S2 = T3 + 3600 * SEC;

class Companion : public Test {
 protected:
  RunResult tool(const std::vector<std::string>& args,
                 const std::string& z = "UTC") {
    return versions(args, zoned(z));
  }
  // One brimlake run of src into dst, in UTC.
  void mirror() {
    RunResult r = sync("src", "dst", zoned("UTC"));
    ASSERT_EQ(r.code, 0) << r.out << r.err;
  }
  void history() {
    write("src/doc.txt", "one", T1);
    write("src/sub/deep.txt", "d1", T1);
    mirror();
    write("src/doc.txt", "two", T2);
    mirror();
    write("src/doc.txt", "three", T3);
    write("src/sub/deep.txt", "d2", T3);
    write("src/new.txt", "n", T4);
    mirror();
    ASSERT_TRUE(exists(saved("doc.txt", T1)));
    ASSERT_TRUE(exists(saved("doc.txt", T2)));
    ASSERT_TRUE(exists(saved("sub/deep.txt", T1)));
    savedat("doc.txt", T1, S1);
    savedat("doc.txt", T2, S2);
    savedat("sub/deep.txt", T1, S2);
  }
  // Gives the saved version of rel stamped t (and suffix) the save time
  // when: its stamp folder's last-write time.
  void savedat(const std::string& rel, int64_t t, int64_t when,
               const std::string& suffix = "") {
    std::string v = saved(rel, t, suffix);
    settime(v.substr(0, v.rfind('/')), when);
  }
  // <dst> as the program is given it.
  std::string dst() { return arg(at("dst")); }
  // The saved copy of rel whose old copy was last written at t, as a path
  // below the test's root; suffix is added to the stamp.
  static std::string saved(const std::string& rel, int64_t t,
                           const std::string& suffix = "") {
    std::string name = rel.substr(rel.rfind('/') + 1);
    return "dst/_BRIMLAKE_/" + rel + "/" + stamp(t, "UTC") + suffix + "/" +
           name;
  }
  // One line of list: the mirror's copy ("current"), or a saved version
  // saved away at when.
  static std::string line(const std::string& st, int size,
                          const std::string& rel, int64_t when = 0) {
    return st + "\t" + std::to_string(size) + "\t" +
           (st == "current" ? st : utctext(when)) + "\t" + shown(rel);
  }
  // prune's last line.
  static std::string total(int versions, int bytes, bool apply = true) {
    return std::to_string(versions) + " versions, " + std::to_string(bytes) +
           (apply ? " bytes removed" : " bytes would be removed");
  }
  // prune's lines when it removes every saved version of history().
  std::vector<std::string> allremoved() {
    return {"removed: " + shown(at(saved("doc.txt", T2))),
            "removed: " + shown(at(saved("doc.txt", T1))),
            "removed: " + shown(at(saved("sub/deep.txt", T1))),
            total(3, 8)};
  }
  std::string restored(const std::string& rel) {
    return "restored: " + shown(at(rel));
  }
};

// ---------------------------------------------------------------- list

TEST_F(Companion, ListShowsEveryCopyInPathOrderNewestFirst) {
  history();
  RunResult r = tool({"list", dst()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.lines(), (std::vector<std::string>{
                           line("current", 5, "doc.txt"),
                           line(stamp(T2, "UTC"), 3, "doc.txt", S2),
                           line(stamp(T1, "UTC"), 3, "doc.txt", S1),
                           line("current", 1, "new.txt"),
                           line("current", 2, "sub/deep.txt"),
                           line(stamp(T1, "UTC"), 2, "sub/deep.txt", S2),
                       }));
}

TEST_F(Companion, ListOfAFileOrAFolderTakesEitherSeparator) {
  history();
  const std::vector<std::string> doc = {
      line("current", 5, "doc.txt"), line(stamp(T2, "UTC"), 3, "doc.txt", S2),
      line(stamp(T1, "UTC"), 3, "doc.txt", S1)};
  const std::vector<std::string> deep = {
      line("current", 2, "sub/deep.txt"),
      line(stamp(T1, "UTC"), 2, "sub/deep.txt", S2)};
  const struct {
    const char* path;
    const std::vector<std::string>& want;
  } cases[] = {{"doc.txt", doc},       {"sub", deep},
               {"sub/deep.txt", deep}, {"sub\\deep.txt", deep},
               {"./sub/", deep},       {"sub\\", deep},
               // Given whole, as the destination's own path.
               {nullptr, deep}};
  const std::string whole = arg(at("dst/sub"));
  for (const auto& c : cases) {
    std::string path = c.path ? c.path : whole;
    RunResult r = tool({"list", dst(), path});
    EXPECT_EQ(r.code, 0) << path << ": " << r.err;
    EXPECT_EQ(r.lines(), c.want) << path;
  }
  // --saved leaves out the files with no saved version.
  RunResult r = tool({"list", dst(), "--saved"});
  EXPECT_EQ(r.code, 0) << r.err;
  std::vector<std::string> both = doc;
  both.insert(both.end(), deep.begin(), deep.end());
  EXPECT_EQ(r.lines(), both);
  r = tool({"list", dst(), "new.txt", "--saved"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

// Two old copies of one second share a stamp; the later one saved has the
// stamp with a suffix. Within a file, copies go by the time they were saved
// away, not by folder name nor by their own times.
TEST_F(Companion, SuffixedStampsAreVersionsInTheirSaveOrder) {
  history();
  write(saved("doc.txt", T2, "-2"), "two later", T2 + SEC / 4);
  write(saved("doc.txt", T1, "-2"), "one earlier", T1 - SEC / 4);
  savedat("doc.txt", T2, S2 + 60 * SEC, "-2");
  savedat("doc.txt", T1, S1 - 60 * SEC, "-2");
  RunResult r = tool({"list", dst(), "doc.txt"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.lines(),
            (std::vector<std::string>{
                line("current", 5, "doc.txt"),
                line(stamp(T2, "UTC") + "-2", 9, "doc.txt", S2 + 60 * SEC),
                line(stamp(T2, "UTC"), 3, "doc.txt", S2),
                line(stamp(T1, "UTC"), 3, "doc.txt", S1),
                line(stamp(T1, "UTC") + "-2", 11, "doc.txt", S1 - 60 * SEC),
            }));

  // Restore takes what was current then: the later one, in the minute
  // between the two saves.
  r = tool({"restore", dst(), "doc.txt", arg(at("out.txt")), "--as-of",
            utctext(S2 + 30 * SEC)});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(read("out.txt"), "two later");
  EXPECT_EQ(mtime("out.txt"), T2 + SEC / 4);

  // And prune counts them as the versions they are.
  r = tool({"prune", dst(), "--keep-last", "2", "--apply"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.lines(), (std::vector<std::string>{
                           "removed: " + shown(at(saved("doc.txt", T1))),
                           "removed: " + shown(at(saved("doc.txt", T1, "-2"))),
                           total(2, 14)}));
  EXPECT_TRUE(exists(saved("doc.txt", T2, "-2")));
  EXPECT_TRUE(exists(saved("doc.txt", T2)));
  EXPECT_TRUE(exists(saved("sub/deep.txt", T1)));
}

TEST_F(Companion, NamesAreTakenAsTheyAre) {
  const std::string rel = "Ordner \xc3\x9f/\xc3\xbcn\xc3\xaf c\xc3\xb6" "d"
                          "\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac.txt";
  write("src/" + rel, "old", T1);
  mirror();
  write("src/" + rel, "new", T2);
  mirror();
  ASSERT_TRUE(exists(saved(rel, T1)));
  RunResult r = tool({"list", dst()});
  EXPECT_EQ(r.code, 0) << r.err;
  savedat(rel, T1, S1);
  r = tool({"list", dst()});
  EXPECT_EQ(r.lines(), (std::vector<std::string>{
                           line("current", 3, rel),
                           line(stamp(T1, "UTC"), 3, rel, S1)}));
  const std::string to = "\xe6\x97\xa5 out/" + rel.substr(rel.find('/') + 1);
  r = tool({"restore", dst(), rel, arg(at(to)), "--as-of", "2022-01-11"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.lines(), std::vector<std::string>{restored(to)});
  EXPECT_EQ(read(to), "old");
}

TEST_F(Companion, ListOfNothingIsRefused) {
  history();
  const std::vector<std::vector<std::string>> cases = {
      {"list", arg(at("dst")), "nothing/here"},
      {"list", arg(at("dst")), "../dst/doc.txt"},
      {"list", arg(at("no-such-dst"))},
      {"list", arg(at("dst/doc.txt"))},  // a file, not a destination
  };
  for (const auto& args : cases) {
    RunResult r = tool(args);
    EXPECT_EQ(r.code, 2) << args.back();
    EXPECT_EQ(r.out, "") << args.back();
    EXPECT_NE(r.err, "") << args.back();
  }
}

// ------------------------------------------------------------- restore

struct AsOfCase {
  const char* name;
  const char* when;  // null: no --as-of
  const char* zone;
  const char* want;  // what doc.txt is restored as; null: left out
  int64_t time;
};

void PrintTo(const AsOfCase& c, std::ostream* os) { *os << c.name; }

class RestoreAsOf : public Companion,
                    public ::testing::WithParamInterface<AsOfCase> {};

TEST_P(RestoreAsOf, PicksTheCopyCurrentAtTheTime) {
  const AsOfCase& c = GetParam();
  history();
  Tree before = tree("dst");
  std::vector<std::string> args = {"restore", dst(), "doc.txt",
                                   arg(at("out/doc.txt"))};
  if (c.when) {
    args.push_back("--as-of");
    args.push_back(c.when);
  }
  RunResult r = tool(args, c.zone);
  EXPECT_EQ(r.code, 0) << r.err;
  if (c.want) {
    EXPECT_EQ(r.lines(), std::vector<std::string>{restored("out/doc.txt")});
    EXPECT_EQ(read("out/doc.txt"), c.want);
    EXPECT_EQ(mtime("out/doc.txt"), c.time);
  } else {
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("nothing to restore"), std::string::npos) << r.err;
    EXPECT_FALSE(exists("out"));
  }
  EXPECT_EQ(tree("dst"), before) << "the destination was changed";
}

INSTANTIATE_TEST_SUITE_P(
    Times, RestoreAsOf,
    ::testing::Values(
        AsOfCase{"BetweenTwoVersions", "2022-02-20", "UTC", "two", T2},
        AsOfCase{"BeforeTheFileExisted", "2022-01-10 07:59:59", "UTC",
                 nullptr, 0},
        // A stamp names its whole second: the copy half a second into it.
        AsOfCase{"TheSecondOfAStamp", "20220110T080000", "UTC", "one", T1},
        // "three" was written at T3 but reached the destination at S2.
        AsOfCase{"WrittenButNotYetThere", "2022-03-10 08:59:59", "UTC",
                 "two", T2},
        AsOfCase{"AfterTheLastSaveIsTheCurrentCopy", "2022-03-10 09:00",
                 "UTC", "three", T3},
        AsOfCase{"LongAfter", "2030-01-01 00:00:00", "UTC", "three", T3},
        // S1, 09:00 UTC, is 04:00 in New York in February.
        AsOfCase{"LocalTime", "2022-02-10 04:00:00", "America/New_York",
                 "two", T2},
        AsOfCase{"LocalTimeASecondBefore", "2022-02-10 03:59:59",
                 "America/New_York", "one", T1},
        // The other forms.
        AsOfCase{"IsoWithT", "2022-02-20T12:00", "UTC", "two", T2},
        AsOfCase{"IsoWithTAndSeconds", "2022-02-10T08:59:59", "UTC", "one",
                 T1},
        AsOfCase{"Now", "now", "UTC", "three", T3},
        AsOfCase{"NoTimeIsNow", nullptr, "UTC", "three", T3},
        AsOfCase{"Yesterday", "yesterday", "UTC", "three", T3},
        AsOfCase{"DaysAgo", "-3d", "UTC", "three", T3},
        AsOfCase{"HoursAgo", "-5h", "UTC", "three", T3},
        AsOfCase{"MinutesAgo", "-10m", "UTC", "three", T3},
        AsOfCase{"LongAgo", "-36500d", "UTC", nullptr, 0}),
    [](const ::testing::TestParamInfo<AsOfCase>& i) { return i.param.name; });

TEST_F(Companion, RestoreOfAFolderRebuildsItsFiles) {
  history();
  Tree before = tree("dst");
  RunResult r = tool({"restore", dst(), ".", arg(at("whole")), "--as-of",
                      "2022-02-20 12:00"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.lines(), (std::vector<std::string>{restored("whole/doc.txt"),
                                                 restored("whole/sub/deep.txt")}));
  Tree want;
  want["doc.txt"] = {'f', "two", T2};
  want["sub"] = {'d', "", 0};
  want["sub/deep.txt"] = {'f', "d1", T1};
  EXPECT_EQ(tree("whole"), want);

  // A sub-folder, into an empty folder, as of the latest copies.
  mkdir("into");
  r = tool({"restore", dst(), "sub", arg(at("into")), "--as-of",
            "2022-04-10 08:00:00"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.lines(), std::vector<std::string>{restored("into/deep.txt")});
  want.clear();
  want["deep.txt"] = {'f', "d2", T3};
  EXPECT_EQ(tree("into"), want);
  EXPECT_EQ(tree("dst"), before) << "the destination was changed";
}

struct RefusalCase {
  const char* name;
  const char* path;    // <path>
  const char* target;  // below the test's root
  const char* made;    // made there first: "file", "folder", "full" or ""
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RestoreRefused : public Companion,
                       public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RestoreRefused, ChangesNothingAndExitsTwo) {
  const RefusalCase& c = GetParam();
  history();
  std::string made = c.made;
  if (made == "file") write(c.target, "in the way", T0);
  if (made == "folder") mkdir(c.target);
  if (made == "full") write(std::string(c.target) + "/x", "in the way", T0);
  Tree before = tree("");
  RunResult r = tool({"restore", dst(), c.path, arg(at(c.target)), "--as-of",
                      "2022-03-01"});
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err, "");
  EXPECT_EQ(tree(""), before);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, RestoreRefused,
    ::testing::Values(
        RefusalCase{"FileOverAFile", "doc.txt", "t/doc.txt", "file"},
        RefusalCase{"FileOverAnEmptyFolder", "doc.txt", "t", "folder"},
        RefusalCase{"FolderIntoAFullFolder", "sub", "t", "full"},
        RefusalCase{"FolderOverAFile", "sub", "t", "file"},
        RefusalCase{"IntoTheDestination", "doc.txt", "dst/again.txt", ""},
        RefusalCase{"IntoTheStore", "sub", "dst/_BRIMLAKE_/x", ""},
        RefusalCase{"IntoTheDestinationByDotDot", "sub", "t/../dst/sub2", ""},
        RefusalCase{"PathOutsideTheDestination", "../src/doc.txt", "t", ""},
        RefusalCase{"PathWithNoCopies", "nothing.txt", "t", ""}),
    [](const ::testing::TestParamInfo<RefusalCase>& i) {
      return i.param.name;
    });

TEST_F(Companion, BadTimeExitsTwo) {
  history();
  for (const char* when :
       {"2022-02-30", "2022-02-29", "1900-02-29", "2022-13-01", "2022-1-10",
        "20220110T0800", "2022-01-10T08", "2022-01-10 24:00",
        "2022-01-10 08:60", "2022-01-10 08:00:60", "2022-01-10 08",
        "1600-01-01", "tomorrow", "-3w", "3d", ""}) {
    RunResult r = tool({"restore", dst(), "doc.txt", arg(at("t")), "--as-of",
                        when});
    EXPECT_EQ(r.code, 2) << "'" << when << "'";
    EXPECT_EQ(r.out, "") << when;
    EXPECT_NE(r.err.find("--as-of"), std::string::npos) << r.err;
    // It names the forms it takes.
    EXPECT_NE(r.err.find("YYYY-MM-DDTHH:MM[:SS]"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("yesterday, -Nd, -Nh or -Nm"), std::string::npos)
        << r.err;
    EXPECT_FALSE(exists("t")) << when;
  }
}

// Paths up to 779 units, in the store, the mirror and the target.
TEST_F(Companion, LongPathsUpToTheLimit) {
  const std::string name(200, 'n');
  // The saved copy's path: <dst>/_BRIMLAKE_/<r1>/<r2>/<name>/<stamp>/<name>.
  int need = 779 - (units(at("dst")) + 1 + 10 + 1 + 1 + 200 + 1 + 15 + 1 + 200);
  ASSERT_GT(need, 3);
  const std::string rel = std::string((size_t)need / 2, 'a') + "/" +
                          std::string((size_t)(need - need / 2 - 1), 'b') +
                          "/" + name;
  write("src/" + rel, "old", T1);
  mirror();
  write("src/" + rel, "new", T2);
  mirror();
  ASSERT_EQ(units(at(saved(rel, T1))), 779);
  ASSERT_TRUE(exists(saved(rel, T1)));
  savedat(rel, T1, S1);

  RunResult r = tool({"list", dst()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.lines(), (std::vector<std::string>{
                           line("current", 3, rel),
                           line(stamp(T1, "UTC"), 3, rel, S1)}));

  // A target of exactly 779 units, and one of 780.
  std::string to = folderof("t", 779 - 1 - 200) + "/" + name;
  ASSERT_EQ(units(to), 779);
  r = tool({"restore", dst(), rel, arg(to), "--as-of", "2022-01-20"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.lines(), std::vector<std::string>{restored(to)});
  EXPECT_EQ(read(to), "old");
  r = tool({"restore", dst(), rel, arg(to + "x"), "--as-of", "2022-01-20"});
  EXPECT_EQ(r.code, 2);
  EXPECT_FALSE(exists(to + "x"));

  // A folder restored where one of its files would pass the limit: that
  // file fails with 206, and the exit code says so.
  std::string into = folderof("u", 779 - (int)rel.size());
  r = tool({"restore", dst(), ".", arg(into), "--as-of", "2022-01-20"});
  EXPECT_EQ(r.code, 3);
  ASSERT_EQ(units(into + "/" + rel), 780);
  EXPECT_EQ(r.lines(), std::vector<std::string>{
                           "206: failed to restore " + shown(into + "/" + rel)});

  r = tool({"prune", dst(), "--keep-last", "0", "--apply"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.lines(), (std::vector<std::string>{
                           "removed: " + shown(at(saved(rel, T1))),
                           total(1, 3)}));
  std::string stampdir = saved(rel, T1);
  stampdir.resize(stampdir.rfind('/'));
  EXPECT_FALSE(exists(stampdir));
  EXPECT_TRUE(exists("dst/" + rel));
}

// --------------------------------------------------------------- prune

// Versions relative to now, for --keep-within:
//   a.txt    saved at now-10d, now-5d, now-1d; now at now-1h
//   b/c.txt  saved at now-20d; now at now-2h
// each copy saved away when the next one was written.
class Prune : public Companion {
 protected:
  int64_t now_ = 0;
  int64_t ago(int64_t days) { return now_ - days * 86400 * SEC; }
  void recent() {
    now_ = now() / SEC * SEC;
    write("src/a.txt", "a10", ago(10));
    write("src/b/c.txt", "c20", ago(20));
    mirror();
    write("src/a.txt", "a5", ago(5));
    mirror();
    write("src/a.txt", "a1", ago(1));
    mirror();
    write("src/a.txt", "now", now_ - 3600 * SEC);
    write("src/b/c.txt", "now", now_ - 7200 * SEC);
    mirror();
    savedat("a.txt", ago(10), ago(5));
    savedat("a.txt", ago(5), ago(1));
    savedat("a.txt", ago(1), now_ - 3600 * SEC);
    savedat("b/c.txt", ago(20), now_ - 7200 * SEC);
  }
  std::string version(const std::string& rel, int days) {
    return saved(rel, ago(days));
  }
};

struct RuleCase {
  const char* name;
  std::vector<std::string> rules;
  std::vector<std::pair<std::string, int>> removed;  // file, days ago
};

void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class PruneRules : public Prune,
                   public ::testing::WithParamInterface<RuleCase> {};

TEST_P(PruneRules, DryRunShowsAndApplyRemoves) {
  const RuleCase& c = GetParam();
  recent();
  std::vector<std::string> args = {"prune", dst()};
  args.insert(args.end(), c.rules.begin(), c.rules.end());

  Tree before = tree("dst");
  RunResult r = tool(args);
  EXPECT_EQ(r.code, 0) << r.err;
  std::vector<std::string> want;
  int bytes = 0;
  for (const auto& v : c.removed) {
    want.push_back("would remove: " + shown(at(version(v.first, v.second))));
    bytes += (int)read(version(v.first, v.second)).size();
  }
  want.push_back(total((int)c.removed.size(), bytes, false));
  EXPECT_EQ(r.lines(), want);
  EXPECT_EQ(tree("dst"), before) << "the dry run changed something";

  args.push_back("--apply");
  r = tool(args);
  EXPECT_EQ(r.code, 0) << r.err;
  want.clear();
  Tree after = before;
  for (const auto& v : c.removed) {
    std::string p = version(v.first, v.second);
    want.push_back("removed: " + shown(at(p)));
    std::string rel = p.substr(4);  // below dst/
    after.erase(rel);
    after.erase(rel.substr(0, rel.rfind('/')));  // its stamp folder
  }
  want.push_back(total((int)c.removed.size(), bytes));
  EXPECT_EQ(r.lines(), want);
  EXPECT_EQ(tree("dst"), after);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, PruneRules,
    ::testing::Values(
        RuleCase{"KeepLast1", {"--keep-last", "1"}, {{"a.txt", 5}, {"a.txt", 10}}},
        RuleCase{"KeepLast0",
                 {"--keep-last", "0"},
                 {{"a.txt", 1}, {"a.txt", 5}, {"a.txt", 10}, {"b/c.txt", 20}}},
        // a.txt's copy of 10 days ago was its content until the one of 5
        // days ago was written; c.txt's of 20 days ago until 2 hours ago.
        RuleCase{"KeepWithin4", {"--keep-within", "4"}, {{"a.txt", 10}}},
        RuleCase{"KeepWithin7", {"--keep-within", "7"}, {}},
        RuleCase{"KeepWithin0",
                 {"--keep-within", "0"},
                 {{"a.txt", 1}, {"a.txt", 5}, {"a.txt", 10}, {"b/c.txt", 20}}},
        // Kept when either rule keeps it.
        RuleCase{"Both",
                 {"--keep-within", "0", "--keep-last", "1"},
                 {{"a.txt", 5}, {"a.txt", 10}}},
        RuleCase{"BothKeepEverything",
                 {"--keep-last", "3", "--keep-within", "30"},
                 {}}),
    [](const ::testing::TestParamInfo<RuleCase>& i) { return i.param.name; });

// A file unchanged for 100 days and overwritten a minute ago: its saved
// version was its content until then, so --keep-within keeps it, and
// restore finds it for any time of the days kept. With no newer copy at
// all (the mirror's gone), the newest saved version is the content still.
TEST_F(Prune, KeepWithinKeepsWhatWasTheContentWithinTheDays) {
  now_ = now() / SEC * SEC;
  write("src/old.txt", "old", ago(100));
  write("src/gone.txt", "gone", ago(100));
  mirror();
  write("src/old.txt", "new", now_ - 60 * SEC);
  write("src/gone.txt", "gone later", ago(50));
  mirror();
  ASSERT_TRUE(exists(version("old.txt", 100)));
  ASSERT_TRUE(exists(version("gone.txt", 100)));
  write("src/gone.txt", "last", ago(40));
  mirror();
  ASSERT_TRUE(exists(version("gone.txt", 50)));
  ::unlink(at("dst/gone.txt").c_str());
  savedat("old.txt", ago(100), now_ - 60 * SEC);
  savedat("gone.txt", ago(100), ago(50));
  savedat("gone.txt", ago(50), ago(40));

  RunResult r = tool({"prune", dst(), "--keep-within", "1", "--apply"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.lines(), (std::vector<std::string>{
                           "removed: " + shown(at(version("gone.txt", 100))),
                           total(1, 4)}));
  EXPECT_TRUE(exists(version("old.txt", 100)));
  EXPECT_TRUE(exists(version("gone.txt", 50)));

  struct tm t;
  time_t yesterday = (time_t)(ago(1) / SEC);
  gmtime_r(&yesterday, &t);
  char when[32];
  strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &t);
  r = tool({"restore", dst(), "old.txt", arg(at("out.txt")), "--as-of", when});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(read("out.txt"), "old");

  // Kept no longer once the days given do not reach its save.
  savedat("old.txt", ago(100), ago(2));
  r = tool({"prune", dst(), "--keep-within", "1", "--apply"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.lines(), (std::vector<std::string>{
                           "removed: " + shown(at(version("old.txt", 100))),
                           total(1, 3)}));
  EXPECT_TRUE(exists(version("gone.txt", 50)));
}

// Only the stamp folders that a removal leaves empty go; the file's folder,
// other folders, the mirror and the run log stay.
TEST_F(Companion, PruneRemovesOnlyTheStampFoldersItEmpties) {
  history();
  const std::string t1 = "_BRIMLAKE_/doc.txt/" + stamp(T1, "UTC");
  write("dst/" + t1 + "/note.txt", "not a version", T0);
  mkdir("dst/_BRIMLAKE_/sub/deep.txt/20000101T000000");  // empty already
  write("dst/_BRIMLAKE_/doc.txt/keep-me/doc.txt", "not a stamp", T0);
  savedat("doc.txt", T1, S1);  // the note's writing changed it
  Tree before = tree("dst");
  ASSERT_TRUE(before.count("_BRIMLAKE_/log.htm"));

  RunResult r = tool({"prune", dst(), "--keep-last", "0", "--apply"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.lines(), allremoved());
  Tree want = before;
  for (const std::string& p : {saved("doc.txt", T2), saved("doc.txt", T1),
                               saved("sub/deep.txt", T1)})
    want.erase(p.substr(4));
  std::string t2 = saved("doc.txt", T2).substr(4);
  want.erase(t2.substr(0, t2.rfind('/')));
  std::string d1 = saved("sub/deep.txt", T1).substr(4);
  want.erase(d1.substr(0, d1.rfind('/')));
  EXPECT_EQ(tree("dst"), want);
  EXPECT_TRUE(exists("dst/" + t1 + "/note.txt"));
  EXPECT_TRUE(exists("dst/_BRIMLAKE_/sub/deep.txt"));
}

TEST_F(Companion, PruneWithoutARuleOrWithABadOneIsRefused) {
  history();
  Tree before = tree("dst");
  const std::vector<std::vector<std::string>> cases = {
      {}, {"--apply"}, {"--keep-last", "-1"}, {"--keep-last", "x"},
      {"--keep-within", "1.5"}, {"--keep-last"}};
  for (const auto& rules : cases) {
    std::vector<std::string> args = {"prune", dst(), "--apply"};
    args.insert(args.end(), rules.begin(), rules.end());
    RunResult r = tool(args);
    EXPECT_EQ(r.code, 2) << ::testing::PrintToString(rules);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
  }
  EXPECT_EQ(tree("dst"), before);
}

TEST_F(Companion, PruneRemovesReadOnlyVersions) {
  history();
  chmod(saved("doc.txt", T1), 0444);
  RunResult r = tool({"prune", dst(), "--keep-last", "1", "--apply"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.lines(), (std::vector<std::string>{
                           "removed: " + shown(at(saved("doc.txt", T1))),
                           total(1, 3)}));
  EXPECT_FALSE(exists(saved("doc.txt", T1)));
}

// What cannot be done is a red line with its code per file, and exit 3.
TEST_F(Companion, FailuresAreReportedWithExitThree) {
  E2E_SKIP_ON_WINDOWS("runs the program as another user");
  E2E_SKIP_UNLESS_ROOT("runs the program as another user");
  history();
  mkdir("locked");
  RunOptions nobody = zoned("UTC");
  nobody.uid = nobody.gid = 65534;
  Tree before = tree("");

  RunResult r = versions({"prune", dst(), "--keep-last", "0", "--apply"},
                         nobody);
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.lines(), (std::vector<std::string>{
                           "5: failed to remove " + shown(at(saved("doc.txt", T2))),
                           "5: failed to remove " + shown(at(saved("doc.txt", T1))),
                           "5: failed to remove " +
                               shown(at(saved("sub/deep.txt", T1))),
                           total(0, 0)}));

  r = versions({"restore", dst(), "sub", arg(at("locked/sub")), "--as-of",
                "2022-03-01"},
               nobody);
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.lines(), std::vector<std::string>{
                           "5: failed to restore " + shown(at("locked/sub/deep.txt"))});

  chmod("dst/_BRIMLAKE_/sub", 0700);
  r = versions({"list", dst()}, nobody);
  EXPECT_EQ(r.code, 3);
  std::vector<std::string> lines = r.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "5: failed to list " + shown(at("dst/_BRIMLAKE_/sub"))),
            lines.end())
      << r.out;
  chmod("dst/_BRIMLAKE_/sub", 0755);
  EXPECT_EQ(tree(""), before);
}

// A name of the kind the copy gives its temporary files, in the build
// under test.
std::string temporary(const std::string& hex) {
  return (onwindows() ? plat::TEMPLEAD_WINDOWS : plat::TEMPLEAD_POSIX) +
         ("bl" + hex + ".tmp");
}

// brimlake's temporaries go with the stamp folder whose version is removed,
// and only then: a folder that keeps something else keeps them too.
TEST_F(Companion, PruneTakesTemporariesOutOfTheStampFoldersItEmpties) {
  history();
  const std::string t1 = "dst/_BRIMLAKE_/doc.txt/" + stamp(T1, "UTC");
  const std::string t2 = "dst/_BRIMLAKE_/doc.txt/" + stamp(T2, "UTC");
  const std::string d1 = "dst/_BRIMLAKE_/sub/deep.txt/" + stamp(T1, "UTC");
  write(t1 + "/" + temporary("0a1b2c3d"), "part", T0);
  write(t1 + "/" + temporary("0a1b2c3e"), "part", T0);
  write(t2 + "/" + temporary("00000001"), "part", T0);
  write(t2 + "/note.txt", "not brimlake's", T0);
  write(d1 + "/" + temporary("0000001"), "short of a digit", T0);
  // As a save leaves them: written then, within the save.
  savedat("doc.txt", T1, S1);
  savedat("doc.txt", T2, S2);
  savedat("sub/deep.txt", T1, S2);

  const std::vector<std::string> gone = {
      saved("doc.txt", T2), saved("doc.txt", T1),
      t1 + "/" + temporary("0a1b2c3d"), t1 + "/" + temporary("0a1b2c3e"),
      saved("sub/deep.txt", T1)};
  std::vector<std::string> args = {"prune", dst(), "--keep-last", "0"};
  for (const char* what : {"would remove: ", "removed: "}) {
    if (what[0] == 'r') args.push_back("--apply");
    RunResult r = tool(args);
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<std::string> want;
    for (const std::string& p : gone) want.push_back(what + shown(at(p)));
    want.push_back(total(3, 8, what[0] == 'r'));
    EXPECT_EQ(r.lines(), want);
  }
  EXPECT_FALSE(exists(t1));
  EXPECT_TRUE(exists(t2 + "/" + temporary("00000001")));
  EXPECT_TRUE(exists(d1 + "/" + temporary("0000001")));
}

// ------------------------------------------------------------- links

// Links planted in the destination: under the store, as the store itself,
// and in the mirror. None is followed: what they lead to is neither listed,
// restored from, nor removed, and each is named on standard error.
class CompanionLinks : public Companion {
 protected:
  Tree outside_;
  // outside/ looks like a store's folder and a mirror's: a file with a
  // saved version, and a file of its own.
  void plant() {
    history();
    write("outside/deep.txt/" + stamp(T1, "UTC") + "/deep.txt", "not mine", T1);
    write("outside/file.txt", "not mine either", T2);
    outside_ = tree("outside");
  }
  void untouched() { EXPECT_EQ(tree("outside"), outside_); }
  static bool names(const RunResult& r, const std::string& link) {
    return r.err.find(shown(link) + " is a link: not followed") !=
           std::string::npos;
  }
};

TEST_F(CompanionLinks, PruneNeverRemovesThroughALink) {
  plant();
  symlink(at("outside"), "dst/_BRIMLAKE_/other");
  RunResult r = tool({"prune", dst(), "--keep-last", "0", "--apply"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.lines(), allremoved());
  EXPECT_TRUE(names(r, at("dst/_BRIMLAKE_/other"))) << r.err;
  untouched();
  EXPECT_TRUE(exists("dst/_BRIMLAKE_/other"));

  // The store's folder itself a link.
  mkdir("dst2");
  write("dst2/deep.txt", "current", T3);
  symlink(at("outside"), "dst2/_BRIMLAKE_");
  r = tool({"prune", arg(at("dst2")), "--keep-last", "0", "--apply"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.lines(), std::vector<std::string>{total(0, 0)});
  EXPECT_TRUE(names(r, at("dst2/_BRIMLAKE_"))) << r.err;
  r = tool({"list", arg(at("dst2"))});
  EXPECT_EQ(r.lines(), std::vector<std::string>{line("current", 7, "deep.txt")});
  untouched();
}

// A link where a saved copy should be is no version: it is not listed and
// not removed, and neither is what it leads to.
TEST_F(CompanionLinks, ALinkInAStampFolderIsNoVersion) {
  E2E_SKIP_ON_WINDOWS("Wine shows a symbolic link to a file as that file");
  plant();
  const std::string planted = "dst/_BRIMLAKE_/doc.txt/20200101T000000/doc.txt";
  symlink(at("outside/file.txt"), planted);
  RunResult r = tool({"list", dst(), "doc.txt"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.lines(), (std::vector<std::string>{
                           line("current", 5, "doc.txt"),
                           line(stamp(T2, "UTC"), 3, "doc.txt", S2),
                           line(stamp(T1, "UTC"), 3, "doc.txt", S1)}));
  EXPECT_TRUE(names(r, at(planted))) << r.err;
  r = tool({"prune", dst(), "--keep-last", "0", "--apply"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.lines(), allremoved());
  EXPECT_TRUE(exists(planted));
  untouched();
}

TEST_F(CompanionLinks, ListAndRestoreNeverReadThroughALink) {
  plant();
  symlink(at("outside"), "dst/lnk");
  symlink(at("outside"), "dst/_BRIMLAKE_/lnk");
  RunResult r = tool({"list", dst()});
  EXPECT_EQ(r.code, 0) << r.err;
  for (const std::string& l : r.lines())
    EXPECT_EQ(l.find("lnk"), std::string::npos) << l;
  EXPECT_TRUE(names(r, at("dst/lnk"))) << r.err;
  EXPECT_TRUE(names(r, at("dst/_BRIMLAKE_/lnk"))) << r.err;

  // A path through the link has no copies; a folder restored leaves it out.
  r = tool({"restore", dst(), "lnk/file.txt", arg(at("t.txt")), "--as-of",
            "2030-01-01"});
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_FALSE(exists("t.txt"));
  r = tool({"restore", dst(), ".", arg(at("whole")), "--as-of", "2030-01-01"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.lines(), (std::vector<std::string>{
                           restored("whole/doc.txt"), restored("whole/new.txt"),
                           restored("whole/sub/deep.txt")}));
  EXPECT_FALSE(exists("whole/lnk"));
  untouched();
}

TEST_F(CompanionLinks, AFileOfTheMirrorThatIsALinkIsNoCopy) {
  E2E_SKIP_ON_WINDOWS("Wine shows a symbolic link to a file as that file");
  plant();
  ::unlink(at("dst/doc.txt").c_str());
  symlink(at("outside/file.txt"), "dst/doc.txt");
  RunResult r = tool({"list", dst(), "doc.txt"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.lines(), (std::vector<std::string>{
                           line(stamp(T2, "UTC"), 3, "doc.txt", S2),
                           line(stamp(T1, "UTC"), 3, "doc.txt", S1)}));
  // The newest saved version until its save; after it, what replaced it
  // is not there to be restored.
  r = tool({"restore", dst(), "doc.txt", arg(at("t.txt")), "--as-of",
            "2022-03-01"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(read("t.txt"), "two");
  r = tool({"restore", dst(), "doc.txt", arg(at("u.txt")), "--as-of",
            "2030-01-01"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("nothing to restore"), std::string::npos) << r.err;
  EXPECT_FALSE(exists("u.txt"));
  // Nothing newer is known: the newest saved version is kept.
  r = tool({"prune", dst(), "--keep-within", "0"});
  EXPECT_EQ(r.lines(),
            (std::vector<std::string>{
                "would remove: " + shown(at(saved("doc.txt", T1))),
                "would remove: " + shown(at(saved("sub/deep.txt", T1))),
                total(2, 5, false)}));
  untouched();
}

// ------------------------------------------------- the root's log.htm

// The root entry named like the run log keeps its versions one folder
// down, in _BRIMLAKE_/_BRIMLAKE_; the run log keeps its path and is no
// version; a log.htm deeper down is kept as any file.
struct LogCase {
  const char* name;
  const char* file;    // the root entry's name
  bool moved;          // whether its versions live in _BRIMLAKE_/_BRIMLAKE_
};

void PrintTo(const LogCase& c, std::ostream* os) { *os << c.name; }

class RootLog : public Companion,
                public ::testing::WithParamInterface<LogCase> {};

TEST_P(RootLog, VersionsOfTheRootLogHtmLiveOneFolderDown) {
  const LogCase& c = GetParam();
  const std::string f = c.file;
  const std::string at1 = std::string("dst/_BRIMLAKE_/") +
                          (c.moved ? "_BRIMLAKE_/" : "") + f + "/" +
                          stamp(T1, "UTC") + "/" + f;
  const std::string sub = "dst/_BRIMLAKE_/sub/log.htm/" + stamp(T1, "UTC") +
                          "/log.htm";
  write("dst/" + f, "now", T2);
  write(at1, "then", T1);
  write("dst/sub/log.htm", "sub now", T2);
  write(sub, "sub then", T1);
  write("dst/_BRIMLAKE_/log.htm", "<p>the run log</p>", T0);
  settime(at1.substr(0, at1.rfind('/')), S1);
  settime(sub.substr(0, sub.rfind('/')), S1);

  RunResult r = tool({"list", dst()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.lines(), (std::vector<std::string>{
                           line("current", 3, f),
                           line(stamp(T1, "UTC"), 4, f, S1),
                           line("current", 7, "sub/log.htm"),
                           line(stamp(T1, "UTC"), 8, "sub/log.htm", S1)}));
  r = tool({"list", dst(), f});
  EXPECT_EQ(r.lines(), (std::vector<std::string>{
                           line("current", 3, f),
                           line(stamp(T1, "UTC"), 4, f, S1)}));

  r = tool({"restore", dst(), f, arg(at("out")), "--as-of", "2022-01-20"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(read("out"), "then");

  r = tool({"prune", dst(), "--keep-last", "0", "--apply"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.lines(), (std::vector<std::string>{"removed: " + shown(at(at1)),
                                                 "removed: " + shown(at(sub)),
                                                 total(2, 12)}));
  EXPECT_EQ(read("dst/_BRIMLAKE_/log.htm"), "<p>the run log</p>");
}

INSTANTIATE_TEST_SUITE_P(
    Names, RootLog,
    ::testing::Values(LogCase{"LogHtm", "log.htm", true},
                      LogCase{"OtherCase", "Log.HTM", onwindows()},
                      LogCase{"OtherName", "log.html", false}),
    [](const ::testing::TestParamInfo<LogCase>& i) { return i.param.name; });

// A root folder of that name moves with all below it; what a store of the
// earlier layout kept at _BRIMLAKE_/log.htm is read too.
TEST_F(Companion, ARootFolderLogHtmAndTheEarlierLayout) {
  write("dst/log.htm/a.txt", "a now", T2);
  write("dst/_BRIMLAKE_/_BRIMLAKE_/log.htm/a.txt/" + stamp(T1, "UTC") +
            "/a.txt",
        "a then", T1);
  write("dst/_BRIMLAKE_/log.htm/a.txt/" + stamp(T0, "UTC") + "/a.txt",
        "a before", T0);
  settime("dst/_BRIMLAKE_/_BRIMLAKE_/log.htm/a.txt/" + stamp(T1, "UTC"), S2);
  settime("dst/_BRIMLAKE_/log.htm/a.txt/" + stamp(T0, "UTC"), S1);
  RunResult r = tool({"list", dst()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.lines(), (std::vector<std::string>{
                           line("current", 5, "log.htm/a.txt"),
                           line(stamp(T1, "UTC"), 6, "log.htm/a.txt", S2),
                           line(stamp(T0, "UTC"), 8, "log.htm/a.txt", S1)}));
  r = tool({"list", dst(), "log.htm"});
  EXPECT_EQ(r.lines().size(), 3u) << r.out;
  // The store's own folder is no path of the tree.
  r = tool({"list", dst(), "_BRIMLAKE_/log.htm"});
  EXPECT_EQ(r.code, 2);
}

// ------------------------------------------------------------- usage

TEST_F(Companion, HelpVersionAndBadUsage) {
  RunResult r = tool({"--version"});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(std::regex_match(r.lines().at(0),
                               std::regex("brimlake-versions [0-9]+\\.[0-9]+\\.[0-9]+")))
      << r.out;
  r = tool({"--help"});
  EXPECT_EQ(r.code, 0);
  for (const char* word : {"list", "restore", "prune", "runs"})
    EXPECT_NE(r.out.find(word), std::string::npos) << r.out;
  r = tool({"restore", "--help"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("--as-of"), std::string::npos) << r.out;

  mkdir("dst");
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{
           {},
           {"lsit", dst()},
           {"list"},
           {"list", dst(), "a", "b"},
           {"restore", dst(), "a", "--as-of", "2022-01-01"},
           {"runs"},
           {"runs", dst(), "extra"},
           {"prune", dst(), "--keep-last", "1", "extra"}}) {
    r = tool(args);
    EXPECT_EQ(r.code, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(r.out, "") << ::testing::PrintToString(args);
  }
}

}  // namespace
}  // namespace e2e
