// The command line: argument count, roots, exit codes.
#include <algorithm>

#include "harness.h"

namespace e2e {
namespace {

class Args : public Test {
 protected:
  // On Windows the usage and the refusals are message boxes: without a
  // display they return at once, so only the exit code and the untouched
  // trees can be checked there.
  static RunOptions nodisplay() {
    RunOptions o;
    o.unset = {"DISPLAY", "WAYLAND_DISPLAY"};
    return o;
  }
  static void expectmessage(const RunResult& r, const std::string& text) {
    if (onwindows()) return;
    EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
  }
  // A folder below base whose path, as the program spells it, is exactly n
  // units long.
  std::string pathof(const std::string& base, int n) {
    std::string p = at(base);
    while ((int)arg(p).size() < n) {
      int room = n - (int)arg(p).size() - 1;
      int take = std::min(room, 200);
      if (room - take == 1) take--;
      p += "/" + std::string(take, 'r');
    }
    return p;
  }
};

TEST_F(Args, WrongArgumentCountShowsUsageAndTouchesNothing) {
  write("src/a.txt", "a", T0);
  write("dst/b.txt", "b", T0 + SEC);
  Tree src = tree("src"), dst = tree("dst");
  const std::string s = arg(at("src")), d = arg(at("dst"));
  const std::vector<std::vector<std::string>> cases = {
      {}, {s}, {s, d, d}, {s, d, s, d}};
  for (const auto& args : cases) {
    SCOPED_TRACE(std::to_string(args.size()) + " arguments");
    RunResult r = run(args, nodisplay());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    expectmessage(r, "brimlake.exe <src> <dst>");
    EXPECT_EQ(tree("src"), src);
    EXPECT_EQ(tree("dst"), dst);
    EXPECT_FALSE(exists("dst/_BRIMLAKE_"));
  }
}

// --version and --help answer on standard output with exit code 0, as
// brimlake-versions does, and touch nothing; the usage box stays for any
// other single argument.
TEST_F(Args, VersionAndHelpAnswerOnStandardOutput) {
  write("src/a.txt", "a", T0);
  Tree before = tree(root());
  RunResult v = run({"--version"}, nodisplay());
  EXPECT_EQ(v.code, 0);
  ASSERT_EQ(v.lines().size(), 1u) << v.out;
  const std::string name = "brimlake ";
  ASSERT_EQ(v.lines()[0].rfind(name, 0), 0u) << v.out;
  std::string version = v.lines()[0].substr(name.size());
  EXPECT_FALSE(version.empty());
  EXPECT_EQ(version.find_first_not_of("0123456789."), std::string::npos)
      << version;
  EXPECT_EQ(v.err, "");
  // The companion's is the same version in the same form.
  RunResult cv = versions({"--version"});
  EXPECT_EQ(cv.code, 0);
  EXPECT_EQ(cv.lines(), std::vector<std::string>{"brimlake-versions " + version});

  const std::string sep = onwindows() ? "\\" : "/";
  for (const char* help : {"--help", "-h"}) {
    SCOPED_TRACE(help);
    RunResult h = run({help}, nodisplay());
    EXPECT_EQ(h.code, 0);
    EXPECT_EQ(h.err, "");
    std::vector<std::string> lines = h.lines();
    ASSERT_GE(lines.size(), 3u) << h.out;
    EXPECT_NE(lines[0].find("<src>"), std::string::npos) << "a description";
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Usage: brimlake.exe <src> <dst>"),
              lines.end())
        << h.out;
    EXPECT_NE(h.out.find("--version"), std::string::npos);
    EXPECT_NE(h.out.find("Exit codes: 0"), std::string::npos);
    // The version store's path as the system writes paths.
    EXPECT_EQ(lines[1], "every file it overwrites under <dst>" + sep +
                            "_BRIMLAKE_.")
        << h.out;
  }
  // The companion's help has the same parts.
  RunResult ch = versions({"--help"});
  EXPECT_EQ(ch.code, 0);
  EXPECT_NE(ch.out.find("Usage: brimlake-versions"), std::string::npos);
  EXPECT_NE(ch.out.find("Exit codes: 0"), std::string::npos);
  EXPECT_NE(ch.out.find("<dst>" + sep + "_BRIMLAKE_."), std::string::npos)
      << ch.out;

  for (const char* near : {"--Version", "-v", "--help=yes", "/?"}) {
    SCOPED_TRACE(near);
    RunResult r = run({near}, nodisplay());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    expectmessage(r, "brimlake.exe <src> <dst>");
  }
  EXPECT_EQ(tree(root()), before);
}

// A source root that cannot be listed is one red line with the listing's
// code, exit code 3, and nothing is created. (Wine reports a missing folder
// as 3, and a file listed as a folder as 123.)
TEST_F(Args, MissingSourceRootIsOneRedLineAndCreatesNothing) {
  mkdir("dst/_BRIMLAKE_");
  RunResult r = sync("nosuch", "dst");
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.lines(),
            std::vector<std::string>{failedcopy(onwindows() ? 3 : 2, at("nosuch"))});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(tree("dst"), (Tree{{"_BRIMLAKE_", Entry{'d', "", 0, 0}},
                               {"_BRIMLAKE_/log.htm", Entry{'f', read("dst/_BRIMLAKE_/log.htm"),
                                                            mtime("dst/_BRIMLAKE_/log.htm"), 0}}}));
  EXPECT_NE(read("dst/_BRIMLAKE_/log.htm").find(": failed to copy: " + logged(at("nosuch"))),
            std::string::npos);
  r = sync("nosuch", "fresh");
  EXPECT_EQ(r.code, 3);
  EXPECT_FALSE(exists("fresh")) << "a missing destination root stays missing";
}

TEST_F(Args, EmptySourceRootCreatesNothing) {
  mkdir("src");
  RunResult r = sync("src", "dst");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(exists("dst"));
}

TEST_F(Args, MissingDestinationRootIsCreatedWithTheFoldersAbove) {
  write("src/a.txt", "a", T0);
  RunResult r = sync("src", "x/y/z/dst");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.lines(), std::vector<std::string>{synced(at("src/a.txt"))});
  EXPECT_EQ(tree("x/y/z/dst"), tree("src"));
}

TEST_F(Args, SourceRootThatIsAFileIsOneRedLine) {
  write("srcfile", "not a folder", T0);
  RunResult r = sync("srcfile", "dst");
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.lines(), std::vector<std::string>{
                           failedcopy(onwindows() ? 123 : 3, at("srcfile"))});
  EXPECT_FALSE(exists("dst"));
}

TEST_F(Args, EveryCopyFailingExitsThree) {
  write("src/g/x", "x", T0);
  write("src/g/y", "y", T0);
  write("dst/g", "a file where the source has a folder", T0);
  RunResult r = sync("src", "dst");
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(sorted(r.lines()), sorted({failedcopy(3, at("src/g/x")),
                                       failedcopy(3, at("src/g/y"))}));
}

TEST_F(Args, TrailingSeparatorIsStrippedOnce) {
  write("src/a.txt", "a", T0);
  write("src/sub/b.txt", "b", T0);
  std::string tail(1, sep());
  RunResult r = run({arg(at("src")) + tail, arg(at("dst")) + tail});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(sorted(r.lines()), sorted({synced(at("src/a.txt")),
                                       synced(at("src/sub/b.txt"))}));
  EXPECT_EQ(tree("dst"), tree("src"));

  // With two, one stays, and every path shows it.
  std::string two(2, sep());
  write("src/c.txt", "c", T0);
  r = run({arg(at("src")) + two, arg(at("dst2")) + two});
  std::string s = arg(at("src")) + sep();
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.lines().size(), 3u);
  for (const auto& l : r.lines())
    EXPECT_EQ(l.find("synced: " + s + sep()), 0u) << l;
  EXPECT_EQ(tree("dst2"), tree("src"));
}

TEST_F(Args, RelativeRootsAreTakenFromTheWorkingFolder) {
  write("work/src/a.txt", "a", T0);
  write("work/src/sub/b.txt", "b", T0);
  RunOptions in;
  in.cwd = at("work");
  RunResult r = run({"src", "dst"}, in);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(sorted(r.lines()), sorted({synced("src/a.txt"),
                                       synced("src/sub/b.txt")}));
  EXPECT_EQ(tree("work/dst"), tree("work/src"));
}

TEST_F(Args, OverlongRootsAreRefusedWithExitCode2) {
  write("src/a.txt", "a", T0);
  std::string longsrc = pathof("s", 780);
  std::string longdst = pathof("d", 769);
  mkdir(longsrc);
  write(longsrc + "/f", "f", T0);

  RunResult r = sync(longsrc, "dst", nodisplay());
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  expectmessage(r, "779");
  EXPECT_FALSE(exists("dst"));

  r = sync("src", longdst, nodisplay());
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  expectmessage(r, "768");
  EXPECT_FALSE(exists(longdst));
}

// "D:\backup\" on a Windows command line reaches the program as
// D:\backup" (a backslash before a quote keeps the quote): such a root, and
// one holding any character no Windows name may hold, is refused before
// anything is touched, rather than run with error 123 on every file.
TEST_F(Args, ARootHoldingWhatNoWindowsNameMayHoldIsRefused) {
  if (!onwindows())
    GTEST_SKIP() << "POSIX names may hold these characters";
  write("src/a.txt", "a", T0);
  mkdir("dst/_BRIMLAKE_");
  write("dst/_BRIMLAKE_/log.htm", "", T0);
  Tree before = tree(root());
  struct Case {
    std::string src, dst, message;
  } cases[] = {
      {arg(at("src")), arg(at("dst")) + "\"",
       "the destination folder's path ends in \", which no file name may "
       "hold: the backslash before its closing quote"},
      {arg(at("src")) + "\"", arg(at("dst")),
       "the source folder's path ends in"},
      {arg(at("src")), arg(at("dst")) + "\\x<y", "holds <"},
      {arg(at("src")), arg(at("dst")) + "|", "ends in |"},
      {arg(at("src")), arg(at("dst")) + "\\a?b", "holds ?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dst);
    RunResult r = run({c.src, c.dst}, nodisplay());
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    if (!r.err.empty())
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(tree(root()), before);
  }
  // The drive's colon and the extended-length prefix are no such character.
  std::string ext = "\\\\?\\" + arg(at("dst"));
  RunResult r = run({arg(at("src")), ext}, nodisplay());
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(read("dst/a.txt"), "a");
}

TEST_F(Args, RootsAtTheLimitsAreAccepted) {
  // A source root of 779 units: it is walked, but no entry in it fits.
  std::string longsrc = pathof("s", 779);
  write(longsrc + "/f", "f", T0);
  RunResult r = sync(longsrc, "dst");
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.lines(), std::vector<std::string>{failedcopy(206, longsrc + "/f")});

  // A destination root of 768 units: its version folder just fits.
  std::string longdst = pathof("d", 768);
  write("src/x", "x", T0);
  r = sync("src", longdst);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.lines(), std::vector<std::string>{synced(at("src/x"))});
  EXPECT_EQ(read(longdst + "/x"), "x");
}

}  // namespace
}  // namespace e2e
