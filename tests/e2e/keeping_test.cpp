// A saved version stays as it was saved: an old copy with another name, or
// one another program holds open for writing, is saved by a copy, so that
// a later write through that other way cannot reach it. Changes of size are
// always seen, and the source root's own log.htm is saved like any file
// while the run log keeps its place.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"

namespace e2e {
namespace {

class Keeping : public Test {
 protected:
  RunOptions utc() {
    RunOptions o;
    o.env = {{"TZ", "UTC"}};
    return o;
  }
  // Writes data over the file at rel in place, through an open of its own.
  void overwrite(const std::string& rel, const std::string& data) {
    int fd = ::open(at(rel).c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0) << rel << ": " << strerror(errno);
    ASSERT_EQ(::write(fd, data.data(), data.size()), (ssize_t)data.size());
    ::close(fd);
  }
};

// dst/f has a second name outside the destination (a link farm, a tree
// seeded with cp -al): writing through it after the run must not change
// the saved version.
TEST_F(Keeping, AnOldCopyWithASecondNameIsSavedByACopy) {
  write("dst/f", "old", T0);
  mkdir("farm");
  ASSERT_EQ(::link(at("dst/f").c_str(), at("farm/f").c_str()), 0)
      << strerror(errno);
  write("src/f", "new", T0 + SEC);
  RunResult r = sync("src", "dst", utc());
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.lines(), std::vector<std::string>{synced(at("src/f"))});
  const std::string saved = "dst/_BRIMLAKE_/f/" + stamp(T0, "UTC") + "/f";
  ASSERT_EQ(read(saved), "old");
  overwrite("farm/f", "written through the other name");
  EXPECT_EQ(read(saved), "old");
  EXPECT_EQ(read("dst/f"), "new");
  // With one name the save is still a link: the old copy's own file.
  write("dst/g", "old g", T0);
  write("src/g", "new g", T0 + SEC);
  struct stat before, after;
  ASSERT_EQ(::stat(at("dst/g").c_str(), &before), 0);
  r = sync("src", "dst", utc());
  EXPECT_EQ(r.code, 0) << r.out;
  ASSERT_EQ(::stat(at("dst/_BRIMLAKE_/g/" + stamp(T0, "UTC") + "/g").c_str(),
                   &after),
            0);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

// Another program has dst/f open for writing during the run: the saved
// version is a copy, and what it writes afterwards stays out of it.
TEST_F(Keeping, AnOldCopyHeldOpenForWritingIsSavedByACopy) {
  E2E_SKIP_ON_WINDOWS(
      "Wine's share modes do not see a Linux process's open of the file");
  write("dst/f", "old", T0);
  write("src/f", "new", T0 + SEC);
  int fd = ::open(at("dst/f").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  RunResult r = sync("src", "dst", utc());
  EXPECT_EQ(r.code, 0) << r.out;
  const std::string saved = "dst/_BRIMLAKE_/f/" + stamp(T0, "UTC") + "/f";
  ASSERT_EQ(read(saved), "old");
  ASSERT_EQ(::write(fd, "WRITTEN", 7), 7);
  ::close(fd);
  EXPECT_EQ(read(saved), "old");
  EXPECT_EQ(read("dst/f"), "new");
}

// A mirror copy that came back empty or short with its time (a power loss
// before its data reached the disk) is copied again: a size that differs is
// always a change.
TEST_F(Keeping, ACopyWhoseSizeDiffersIsRepairedWhateverItsTime) {
  write("src/f", "the whole contents", T0);
  write("src/g", "g", T0);
  RunResult r = sync("src", "dst", utc());
  ASSERT_EQ(r.code, 0);
  int64_t t = mtime("dst/f");
  write("dst/f", "", t);
  r = sync("src", "dst", utc());
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.lines(), std::vector<std::string>{synced(at("src/f"))});
  EXPECT_EQ(read("dst/f"), "the whole contents");
  // The empty copy was an old copy like any other.
  EXPECT_EQ(read("dst/_BRIMLAKE_/f/" + stamp(t, "UTC") + "/f"), "");
  r = sync("src", "dst", utc());
  EXPECT_TRUE(r.lines().empty()) << r.out;
}

// The source root's own log.htm is mirrored and saved like any file (its
// versions one folder further down, under _BRIMLAKE_/_BRIMLAKE_), and the
// run log goes on being written where it always was.
TEST_F(Keeping, TheRootsOwnLogIsSavedAsideAndTheRunLogStays) {
  mkdir("dst/_BRIMLAKE_");  // for the run log
  write("src/log.htm", "<p>mine, 1</p>", T0);
  write("src/sub/log.htm", "sub 1", T0);
  RunResult r = sync("src", "dst", utc());
  EXPECT_EQ(r.code, 0) << r.out;
  for (int k = 2; k <= 3; k++) {
    SCOPED_TRACE(k);
    write("src/log.htm", "<p>mine, " + std::to_string(k) + "</p>", T0 + k * SEC);
    write("src/sub/log.htm", "sub " + std::to_string(k), T0 + k * SEC);
    r = sync("src", "dst", utc());
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(sorted(r.lines()), sorted({synced(at("src/log.htm")),
                                         synced(at("src/sub/log.htm"))}));
  }
  EXPECT_EQ(read("dst/log.htm"), "<p>mine, 3</p>");
  EXPECT_EQ(read("dst/_BRIMLAKE_/_BRIMLAKE_/log.htm/" + stamp(T0, "UTC") +
                 "/log.htm"),
            "<p>mine, 1</p>");
  EXPECT_EQ(read("dst/_BRIMLAKE_/_BRIMLAKE_/log.htm/" +
                 stamp(T0 + 2 * SEC, "UTC") + "/log.htm"),
            "<p>mine, 2</p>");
  EXPECT_EQ(read("dst/_BRIMLAKE_/sub/log.htm/" + stamp(T0, "UTC") +
                 "/log.htm"),
            "sub 1");
  // The run log: a file still, with the start and finished lines of each
  // of the three runs and their lines.
  Tree store = tree("dst/_BRIMLAKE_");
  ASSERT_EQ(store["log.htm"].kind, 'f');
  std::vector<std::string> log = loglines(read("dst/_BRIMLAKE_/log.htm"));
  int starts = 0, synced = 0;
  for (const std::string& l : log) {
    starts += l.find("sync started") != std::string::npos;
    synced += l.find("synced: ") != std::string::npos;
  }
  EXPECT_EQ(starts, 3);
  EXPECT_EQ(synced, 2 + 4);
}

// The root's entries named like the run log, a file and a folder, on one
// worker and on the default workers: their versions all live under
// _BRIMLAKE_/_BRIMLAKE_, the run log stays a file and gets every run's
// lines, and no save fails.
class KeepingRootLog : public Keeping,
                       public ::testing::WithParamInterface<const char*> {
 protected:
  RunOptions opts() {
    RunOptions o = utc();
    if (GetParam())
      o.env.push_back({"BRIMLAKE_THREADS", GetParam()});
    else
      o.unset = {"BRIMLAKE_THREADS"};
    return o;
  }
};

TEST_P(KeepingRootLog, ARootFolderLogHtmIsSavedAsideToo) {
  mkdir("dst/_BRIMLAKE_");  // for the run log
  // Enough files that the workers take some of them.
  const int n = 40;
  auto fill = [&](int k) {
    for (int i = 0; i < n; i++) {
      std::string name = "f" + std::to_string(i);
      write("src/log.htm/" + name, name + " " + std::to_string(k),
            T0 + k * SEC);
    }
    write("src/log.htm/deeper/g", "g " + std::to_string(k), T0 + k * SEC);
  };
  fill(1);
  RunResult r = sync("src", "dst", opts());
  ASSERT_EQ(r.code, 0) << r.out;
  for (int k = 2; k <= 3; k++) {
    SCOPED_TRACE(k);
    fill(k);
    r = sync("src", "dst", opts());
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out.find("failed"), std::string::npos) << r.out;
    EXPECT_EQ(r.lines().size(), (size_t)n + 1) << r.out;
  }
  const std::string aside = "dst/_BRIMLAKE_/_BRIMLAKE_/log.htm/";
  for (int i = 0; i < n; i += 13) {
    std::string name = "f" + std::to_string(i);
    EXPECT_EQ(read("dst/log.htm/" + name), name + " 3");
    for (int k = 1; k <= 2; k++)
      EXPECT_EQ(read(aside + name + "/" + stamp(T0 + k * SEC, "UTC") + "/" +
                     name),
                name + " " + std::to_string(k));
  }
  EXPECT_EQ(read(aside + "deeper/g/" + stamp(T0 + SEC, "UTC") + "/g"), "g 1");
  // Nothing went beside the run log, which is a file with all three runs.
  Tree store = tree("dst/_BRIMLAKE_");
  ASSERT_EQ(store["log.htm"].kind, 'f');
  for (auto& e : store)
    EXPECT_NE(e.first.rfind("log.htm/", 0), 0u) << e.first;
  std::vector<std::string> log = loglines(read("dst/_BRIMLAKE_/log.htm"));
  int starts = 0, finished = 0;
  for (const std::string& l : log) {
    starts += l.find("sync started") != std::string::npos;
    finished += l.find("sync finished") != std::string::npos;
  }
  EXPECT_EQ(starts, 3);
  EXPECT_EQ(finished, 3);
}

INSTANTIATE_TEST_SUITE_P(Threads, KeepingRootLog,
                         ::testing::Values((const char*)"1", nullptr),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           return std::string(i.param ? "OneWorker"
                                                      : "DefaultWorkers");
                         });

}  // namespace
}  // namespace e2e
