// What a caller that reads nothing but the exit code can rely on, and
// roots and outputs that cannot do harm: exit codes, listing failures,
// empty roots, a reader that goes away, the version store's path limit,
// names that collide with the version store, names taken literally.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "harness.h"

namespace e2e {
namespace {

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class Outcomes : public Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    hadtz_ = tz != nullptr;
    oldtz_ = tz ? tz : "";
    setenv("TZ", "UTC0", 1);
    Test::SetUp();
  }
  void TearDown() override {
    if (hadtz_) setenv("TZ", oldtz_.c_str(), 1);
    else unsetenv("TZ");
    Test::TearDown();
  }
  // Messages are boxes on Windows; without a display they return at once.
  static RunOptions nodisplay() {
    RunOptions o;
    o.unset = {"DISPLAY", "WAYLAND_DISPLAY"};
    return o;
  }
  std::string oldtz_;
  bool hadtz_ = false;
};

// 0 when every copy and save succeeded, nothing to do included; 3 when the
// run printed any red line. The lines themselves are as ever.
TEST_F(Outcomes, ExitCodesTellACleanRunFromAFailedCopyOrSave) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, int64_t>> files;  // made with their times
    int code;
  } cases[] = {
      {"nothing to copy", {{"src/", 0}}, 0},
      {"copies and a save",
       {{"src/a", T0 + SEC}, {"dst/a", T0}, {"src/sub/b", T0}}, 0},
      {"a failed copy",
       {{"src/a", T0}, {"src/g/x", T0}, {"dst/g", T0}}, 3},
      {"a failed save",
       {{"src/a", T0 + SEC}, {"dst/a", T0}, {"dst/_BRIMLAKE_", T0}}, 3},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string base = "case" + std::to_string(n++) + "/";
    for (const auto& f : c.files) {
      if (f.first.back() == '/') mkdir(base + f.first);
      else write(base + f.first, f.first, f.second);
    }
    RunResult r = sync(base + "src", base + "dst");
    EXPECT_EQ(r.code, c.code) << r.out;
    bool red = false;
    for (const std::string& l : r.lines())
      if (l.compare(0, 8, "synced: ") != 0) red = true;
    EXPECT_EQ(red, c.code == 3) << r.out;
    // A second run of a clean tree is clean again.
    if (c.code == 0) EXPECT_EQ(sync(base + "src", base + "dst").code, 0);
  }
}

// An empty argument (an unset variable in a script) is refused with exit
// code 2 and a message naming the root; nothing is touched. Were the empty
// destination taken, the source's one file would land in the file
// system's root (or the current drive's): the test removes it if so.
TEST_F(Outcomes, EmptyRootsAreRefusedAndTouchNothing) {
  const std::string unique = "brimlake-e2e-empty-" + std::to_string(getpid()) +
                             "-" + root().substr(root().rfind('/') + 1);
  struct Cleanup {
    std::string path;
    ~Cleanup() {
      if (unlink(path.c_str()) == 0)
        ADD_FAILURE() << "the program wrote " << path << " (removed)";
    }
  } cleanup{"/" + unique};
  write("src/" + unique, "x", T0);
  // Were the empty source taken, the whole file system would be walked:
  // into a destination that cannot be made, so that nothing is written.
  write("blocker", "a file, so nothing can be made below it", T0);
  Tree before = tree("");

  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"", arg(at("blocker/dst"))}, "brimlake: the source folder's path is empty"},
      {{arg(at("src")), ""}, "brimlake: the destination folder's path is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    RunResult r = run(c.args, nodisplay());
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    if (!onwindows()) EXPECT_EQ(r.err, std::string(c.message) + "\n");
    EXPECT_EQ(tree(""), before);
    EXPECT_FALSE(exists("/" + unique));
  }
}

// A reader that takes one line and closes the pipe: the run goes on to the
// end, mirrors everything, writes its whole log, and exits as it would
// have with its output read.
TEST_F(Outcomes, AReaderThatGoesAwayStopsNothing) {
  const int folders = 30, perfolder = 100;
  for (int d = 0; d < folders; d++)
    for (int f = 0; f < perfolder; f++)
      write("src/d" + std::to_string(d) + "/f" + std::to_string(f),
            std::to_string(d * perfolder + f), T0 + f * SEC);
  mkdir("dst/_BRIMLAKE_");

  std::vector<std::string> argv = program();
  argv.push_back(arg(at("src")));
  argv.push_back(arg(at("dst")));
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    // As a shell starts a pipeline: SIGPIPE at its default.
    signal(SIGPIPE, SIG_DFL);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(out[1], 1);
    dup2(devnull, 2);
    if (chdir(root().c_str()) != 0) _exit(126);
    execvp(cargv[0], cargv.data());
    _exit(127);
  }
  close(out[1]);
  // One line, like head -1, then the pipe is closed.
  std::string first;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') first += c;
  close(out[0]);
  EXPECT_EQ(first.compare(0, 8, "synced: "), 0) << first;

  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      FAIL() << "the run did not end";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(tree("dst", "_BRIMLAKE_"), tree("src"));
  // The log: its start line, one line for every copy and the finished line.
  std::vector<std::string> log = loglines(read("dst/_BRIMLAKE_/log.htm"));
  ASSERT_EQ(log.size(), 2u + folders * perfolder);
  EXPECT_NE(log[log.size() - 2].find("synced: "), std::string::npos)
      << log[log.size() - 2];
  EXPECT_TRUE(isfinished(log.back(), (int)(folders * perfolder), 0))
      << log.back();
}

// The version store's path limit is the saves' alone: a folder whose
// destination path fits is walked even where its counterpart in the
// version-control folder would not fit. What needs no save is mirrored, at
// every depth; a save gets 206 and its file is not overwritten.
TEST_F(Outcomes, AFolderPastTheVersionPathLimitIsStillWalked) {
  std::string dst = folderof("d", 700);
  const std::string name(70, 'v');  // dst/name: 771 units; its store: 782
  ASSERT_EQ(units(dst + "/" + name), 771);
  ASSERT_GT(units(dst + "/_BRIMLAKE_/" + name), 779);
  write("src/" + name + "/new", "new", T0);
  write("src/" + name + "/old", "changed", T0 + SEC);
  write(dst + "/" + name + "/old", "old", T0);
  write("src/" + name + "/s/c", "deeper", T0);
  write("src/top", "new", T0 + SEC);  // saved and copied as ever
  write(dst + "/top", "old", T0);

  RunResult r = sync("src", dst);
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(sorted(r.lines()),
            sorted({synced(at("src/" + name + "/new")),
                    synced(at("src/" + name + "/s/c")),
                    failedbackup(206, dst + "/" + name + "/old"),
                    synced(at("src/top"))}));
  EXPECT_EQ(read(dst + "/" + name + "/new"), "new");
  EXPECT_EQ(read(dst + "/" + name + "/s/c"), "deeper");
  EXPECT_EQ(read(dst + "/" + name + "/old"), "old");
  EXPECT_EQ(mtime(dst + "/" + name + "/old"), T0);
  EXPECT_EQ(read(dst + "/_BRIMLAKE_/top/" + stamp(T0, "UTC0") + "/top"), "old");
  EXPECT_EQ(read(dst + "/top"), "new");
}

// A source file named like the version-control folder, directly in the
// source root, would take that folder's name in the destination and make
// every later save fail: it is refused with 183. On Windows names are
// compared without regard to case, as the file system compares them, for
// that file and for the folders the walk skips.
TEST_F(Outcomes, NamesThatWouldCollideWithTheVersionStoreAreRefused) {
  write("src/_BRIMLAKE_", "in the way", T0);
  write("src/a", "new", T0 + SEC);
  write("dst/a", "old", T0);
  write("src/sub/_BRIMLAKE_", "only in the root does it collide", T0);
  RunResult r = sync("src", "dst");
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(sorted(r.lines()),
            sorted({failedcopy(183, at("src/_BRIMLAKE_")), synced(at("src/a")),
                    synced(at("src/sub/_BRIMLAKE_"))}));
  EXPECT_EQ(read("dst/_BRIMLAKE_/a/" + stamp(T0, "UTC0") + "/a"), "old");
  EXPECT_EQ(read("dst/sub/_BRIMLAKE_"), "only in the root does it collide");
  // The next run says the same, and saves as before.
  write("src/a", "newer", T0 + 2 * SEC);
  r = sync("src", "dst");
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(sorted(r.lines()),
            sorted({failedcopy(183, at("src/_BRIMLAKE_")), synced(at("src/a"))}));
  EXPECT_EQ(read("dst/_BRIMLAKE_/a/" + stamp(T0 + SEC, "UTC0") + "/a"), "new");
}

TEST_F(Outcomes, OtherCasesOfTheVersionFolderNameFollowThePlatform) {
  write("src/_brimlake_", "a file", T0);
  write("src/_Brimlake_/x", "in a folder", T0);
  write("src/z", "z", T0);
  mkdir("dst/_BRIMLAKE_");
  RunResult r = sync("src", "dst");
  if (onwindows()) {
    // The same names as _BRIMLAKE_ there: the file refused, the folder
    // skipped, nothing mirrored into the version store.
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(sorted(r.lines()),
              sorted({failedcopy(183, at("src/_brimlake_")), synced(at("src/z"))}));
    EXPECT_EQ(tree("dst/_BRIMLAKE_"), (Tree{{"log.htm", Entry{'f', read("dst/_BRIMLAKE_/log.htm"), mtime("dst/_BRIMLAKE_/log.htm"), 0}}}));
    EXPECT_FALSE(exists("dst/_brimlake_"));
    EXPECT_FALSE(exists("dst/_Brimlake_"));
  } else {
    // Other names than _BRIMLAKE_: mirrored like any.
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(sorted(r.lines()),
              sorted({synced(at("src/_brimlake_")), synced(at("src/_Brimlake_/x")),
                      synced(at("src/z"))}));
    EXPECT_EQ(read("dst/_brimlake_"), "a file");
    EXPECT_EQ(read("dst/_Brimlake_/x"), "in a folder");
  }
}

// Roots however spelled (relative, with "." and "..", with '/' on
// Windows): names Windows would otherwise trim or take for devices are
// mirrored exactly, and the lines show the paths on the roots as typed.
TEST_F(Outcomes, NamesAreTakenLiterallyWhateverTheRootsSpelling) {
  const std::vector<std::string> names = {"a.", "b ", "con", "nul.txt",
                                          "d./e ", "aux/prn.x"};
  for (const std::string& n : names) write("work/src/" + n, n, T0);
  mkdir("work/out");
  const char s = sep();
  struct Case {
    std::string src, dst;
  } cases[] = {
      {"src", "dst1"},
      {std::string(".") + s + "src", std::string("out") + s + ".." + s + "dst2"},
      {"src" + std::string(1, s), "dst3" + std::string(1, s)},
      {"./src", "out/../dst4"},
  };
  RunOptions in;
  in.cwd = at("work");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src + " " + c.dst);
    RunResult r = run({c.src, c.dst}, in);
    EXPECT_EQ(r.code, 0) << r.out;
    std::string shownroot = c.src;
    if (shownroot.back() == s) shownroot.pop_back();
    std::vector<std::string> want;
    for (std::string n : names) {
      std::replace(n.begin(), n.end(), '/', s);
      want.push_back("synced: " + shownroot + s + n);
    }
    EXPECT_EQ(sorted(r.lines()), sorted(want));
    std::string d = c.dst;
    if (d.back() == s) d.pop_back();
    std::replace(d.begin(), d.end(), '\\', '/');
    EXPECT_EQ(tree("work/" + d), tree("work/src"));
    EXPECT_EQ(run({c.src, c.dst}, in).out, "");
  }
}

}  // namespace
}  // namespace e2e
