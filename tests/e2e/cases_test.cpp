// Names that a destination blind to case takes for one: natively on exFAT
// (through exfat-fuse, on a loop device), and for the Windows build on any
// folder, since Windows' own calls find names without regard to case. The
// first of such names in the walk's order is mirrored; every later one has
// a red line and nothing of it is copied or saved, run after run.
#include <algorithm>
#include <set>

#include "harness.h"

namespace e2e {
namespace {

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
  return s;
}

// The workers a run is given: one, or the default (null), or a number.
class Cases : public Test, public ::testing::WithParamInterface<const char*> {
 protected:
  LoopMount fs;
  std::string dst;  // the destination root, relative to root()

  // Empty when there is a destination blind to case; else why not.
  std::string blinddestination() {
    if (onwindows()) {
      dst = "dst";
      return "";
    }
    dst = "fs/dst";
    return fs.mount(at("fs.img"), at("fs"), "mkfs.exfat", "mkfs.exfat $DEV",
                    "mount.exfat-fuse $DEV $AT", true);
  }
  void TearDown() override {
    fs.unmount();
    Test::TearDown();
  }
  RunOptions opts(const char* threads) {
    RunOptions o;
    o.env = {{"TZ", "UTC"}};
    if (threads)
      o.env.push_back({"BRIMLAKE_THREADS", threads});
    else
      o.unset = {"BRIMLAKE_THREADS"};
    return o;
  }
  // The entries of the destination folder rel whose names are name in any
  // case.
  std::vector<std::string> spellings(const std::string& rel,
                                     const std::string& name) {
    std::vector<std::string> v;
    for (auto& e : tree(rel))
      if (e.first.find('/') == std::string::npos &&
          lower(e.first) == lower(name))
        v.push_back(e.first);
    return v;
  }
  // The saved versions in the store (the run log aside).
  std::vector<std::string> saves() {
    std::vector<std::string> v;
    for (auto& e : tree(dst + "/_BRIMLAKE_"))
      if (e.second.kind == 'f' && e.first != "log.htm") v.push_back(e.first);
    return v;
  }
};

size_t indexof(const std::vector<std::string>& lines, const std::string& l) {
  return (size_t)(std::find(lines.begin(), lines.end(), l) - lines.begin());
}

TEST_P(Cases, ALaterNameForTheSameEntryIsRefusedRunAfterRun) {
  std::string why = blinddestination();
  if (!why.empty()) GTEST_SKIP() << why;
  mkdir(dst + "/_BRIMLAKE_");  // for the run log
  // Two files (of different sizes), two folders, and a file the
  // destination holds under another spelling from before.
  write("src/Report.txt", "upper", T0 + SEC);
  write("src/report.txt", "lower, longer", T0 + 2 * SEC);
  write("src/Sub/y.txt", "y", T0);
  write("src/sub/x.txt", "x", T0);
  write("src/one/Notes.txt", "new notes", T0 + 3 * SEC);
  write(dst + "/one/NOTES.TXT", "old", T0);
  const std::string files[] = {"Report.txt", "report.txt"};
  const std::string folders[] = {"Sub", "sub"};

  std::vector<std::string> firstred;
  for (int run = 1; run <= 3; run++) {
    SCOPED_TRACE("run " + std::to_string(run));
    RunResult r = sync("src", dst, opts(GetParam()));
    EXPECT_EQ(r.code, 3) << r.out;
    std::vector<std::string> lines = r.lines();
    std::vector<std::string> red;
    for (const std::string& l : lines)
      if (l.find("synced: ") != 0) red.push_back(l);
    if (run == 1) {
      // Of each pair, one is mirrored and the other, later, refused.
      for (const auto* pair : {files, folders}) {
        size_t s0 = indexof(lines, synced(at("src/" + pair[0]))),
               s1 = indexof(lines, synced(at("src/" + pair[1])));
        if (pair == folders) {
          s0 = indexof(lines, synced(at("src/Sub/y.txt")));
          s1 = indexof(lines, synced(at("src/sub/x.txt")));
        }
        size_t f0 = indexof(lines, failedcopy(183, at("src/" + pair[0]))),
               f1 = indexof(lines, failedcopy(183, at("src/" + pair[1])));
        bool first0 = s0 < lines.size() && f1 < lines.size();
        bool first1 = s1 < lines.size() && f0 < lines.size();
        EXPECT_TRUE(first0 != first1) << r.out;
        EXPECT_LT(first0 ? s0 : s1, first0 ? f1 : f0) << r.out;
      }
      EXPECT_EQ(red.size(), 2u) << r.out;
      EXPECT_NE(indexof(lines, synced(at("src/one/Notes.txt"))), lines.size())
          << r.out;
      EXPECT_EQ(lines.size(), 5u) << r.out;
      firstred = red;
    } else {
      // The same refusals, and nothing else.
      EXPECT_EQ(red, firstred) << r.out;
      EXPECT_EQ(lines.size(), red.size()) << r.out;
    }
    // The destination: one entry for each pair, holding the mirrored one.
    std::vector<std::string> f = spellings(dst, "report.txt");
    ASSERT_EQ(f.size(), 1u);
    const std::string lowerred = failedcopy(183, at("src/report.txt"));
    bool upperwon = std::find(red.begin(), red.end(), lowerred) != red.end();
    EXPECT_EQ(read(dst + "/" + f[0]), upperwon ? "upper" : "lower, longer");
    std::vector<std::string> d = spellings(dst, "sub");
    ASSERT_EQ(d.size(), 1u);
    Tree sub = tree(dst + "/" + d[0]);
    EXPECT_EQ(sub.size(), 1u);
    // The spelling from before takes the new content; its old copy is the
    // one saved version of all three runs.
    std::vector<std::string> n = spellings(dst + "/one", "notes.txt");
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(read(dst + "/one/" + n[0]), "new notes");
    std::vector<std::string> kept = saves();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(lower(kept[0]).rfind("one/notes.txt/", 0), 0u) << kept[0];
    EXPECT_EQ(read(dst + "/_BRIMLAKE_/" + kept[0]), "old");
  }
}

// Two source names with one key that the destination holds as two
// entries of their own, in other spellings from before: each is mirrored
// into its own entry, none refused.
TEST_P(Cases, NamesOfTwoEntriesAreBothMirrored) {
  std::string why = blinddestination();
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string acute = "\xc3\xa9", capital = "\xc3\x89";  // e, E
  write("src/CAFE.txt", "plain", T0 + SEC);
  write("src/Caf" + acute + ".txt", "accent, longer", T0 + 2 * SEC);
  write(dst + "/cafe.txt", "old plain", T0);
  write(dst + "/caf" + capital + ".txt", "old accent", T0);
  RunResult r = sync("src", dst, opts(GetParam()));
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(sorted(r.lines()),
            sorted({synced(at("src/CAFE.txt")),
                    synced(at("src/Caf" + acute + ".txt"))}));
  std::map<std::string, std::string> have;
  for (auto& e : tree(dst, "_BRIMLAKE_"))
    have[lower(e.first).find("\xc3") == std::string::npos ? "plain"
                                                          : "accent"] =
        e.second.content;
  EXPECT_EQ(have.size(), 2u);
  EXPECT_EQ(have["plain"], "plain");
  EXPECT_EQ(have["accent"], "accent, longer");
  std::vector<std::string> kept = saves();
  EXPECT_EQ(kept.size(), 2u);
  r = sync("src", dst, opts(GetParam()));
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(r.lines().empty()) << r.out;
  EXPECT_EQ(saves(), kept);
}

// Many names that differ only by case, spread over one folder, on the
// most workers: exactly one of each group is mirrored, the others each
// have their red line, and a second run does the same and saves nothing.
TEST_P(Cases, ManyNamesOfOneEntryInOneFolder) {
  std::string why = blinddestination();
  if (!why.empty()) GTEST_SKIP() << why;
  const int groups = 120;
  const char* forms[] = {"n%d.txt", "N%d.txt", "n%d.TXT", "N%d.Txt"};
  std::map<std::string, std::string> content;  // source name -> content
  for (int g = 0; g < groups; g++) {
    int variants = 1 + g % 4;  // some groups of one: never refused
    for (int v = 0; v < variants; v++) {
      char name[32];
      snprintf(name, sizeof name, forms[v], g);
      content[name] = std::string((size_t)(1 + v + g % 7), (char)('a' + v));
      write(std::string("src/big/") + name, content[name], T0 + v * SEC);
    }
  }
  std::set<std::string> firstred;
  for (int run = 1; run <= 2; run++) {
    SCOPED_TRACE("run " + std::to_string(run));
    RunResult r = sync("src", dst, opts(GetParam()));
    EXPECT_EQ(r.code, 3) << r.out;
    std::map<std::string, std::vector<std::string>> synced_, red;
    for (const std::string& l : r.lines()) {
      size_t slash = l.find_last_of(sep());
      ASSERT_NE(slash, std::string::npos) << l;
      std::string name = l.substr(slash + 1);
      if (l == synced(at("src/big/" + name)))
        synced_[lower(name)].push_back(name);
      else if (l == failedcopy(183, at("src/big/" + name)))
        red[lower(name)].push_back(name);
      else
        ADD_FAILURE() << "unexpected line " << l;
    }
    std::set<std::string> allred;
    for (int g = 0; g < groups; g++) {
      std::string key = "n" + std::to_string(g) + ".txt";
      size_t variants = (size_t)(1 + g % 4);
      std::vector<std::string> have = spellings(dst + "/big", key);
      ASSERT_EQ(have.size(), 1u) << key;
      std::string got = read(dst + "/big/" + have[0]);
      if (run == 1) {
        ASSERT_EQ(synced_[key].size(), 1u) << key << "\n" << r.out;
        EXPECT_EQ(got, content[synced_[key][0]]) << key;
      } else {
        EXPECT_TRUE(synced_[key].empty()) << key;
      }
      EXPECT_EQ(red[key].size(), variants - 1) << key;
      for (const std::string& n : red[key]) allred.insert(n);
    }
    if (run == 1)
      firstred = allred;
    else
      EXPECT_EQ(allred, firstred);
    EXPECT_TRUE(saves().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Workers, Cases,
                         ::testing::Values((const char*)"1", nullptr,
                                           (const char*)"64"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           return std::string(!i.param ? "DefaultWorkers"
                                              : i.param[0] == '1'
                                                  ? "OneWorker"
                                                  : "SixtyFourWorkers");
                         });

}  // namespace
}  // namespace e2e
