// The entry point: the argument check, the roots and the run's frame.
#include "fixture.h"

using fake::P;
using fake::U;
using fake::wstr;
using ::testing::ElementsAre;

typedef Core Main;

TEST_F(Main, StripTrailingSlashRemovesOneFinalSeparatorOnly) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/dst/", "/dst"},     {"/dst//", "/dst/"},   {"/dst", "/dst"},
      {"/", ""},             {"", ""},              {"C:/", "C:"},
      {"/a/b/", "/a/b"},     {"a//b", "a//b"},      {"//", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    WCHAR buf[plat::PATHBUF];
    wstr in = P(c.in);
    std::copy(in.begin(), in.end(), buf);
    buf[in.size()] = 0;
    striptrailingslash(buf);
    EXPECT_EQ(fake::show(buf), c.out);
  }
  // The other slash is an ordinary character: a forward slash on Windows,
  // a backslash on POSIX.
  WCHAR other = plat::SEP == (WCHAR)'/' ? (WCHAR)'\\' : (WCHAR)'/';
  WCHAR buf[] = {'d', 's', 't', other, 0};
  striptrailingslash(buf);
  EXPECT_EQ(buf[3], other);
}

TEST_F(Main, WrongArgumentCountShowsUsageAndDoesNothingElse) {
  std::vector<std::vector<std::string>> cases = {
      {}, {"/src"}, {"/src", "/dst", "/x"}, {"/src", "/dst", "/x", "/y"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.size());
    fake::reset();
    fs().file("/src/f.txt", "x", T1);
    EXPECT_EQ(run(args), 1);
    EXPECT_EQ(fs().ops(), std::vector<std::string>{"MessageBoxW"});
    ASSERT_EQ(fs().messages.size(), 1u);
    EXPECT_EQ(fake::show(fs().messages[0].text), "brimlake.exe <src> <dst>");
    EXPECT_EQ(fake::show(fs().messages[0].caption), "brimlake");
    EXPECT_EQ(fs().messages[0].type, plat::MB_OK);
    EXPECT_FALSE(fs().exists("/dst"));
  }
}

// --version and --help (or -h) alone print on standard output, in no colour,
// and touch nothing; a near miss is an ordinary wrong count.
TEST_F(Main, VersionAndHelpPrintAndExitZero) {
  struct Case {
    const char* arg;
    int code;
    const char* begins;  // the output's start, or the usage box's text
  } cases[] = {
      {"--version", 0, "brimlake "},
      {"--help", 0, "Keeps <dst> up to date with <src>"},
      {"-h", 0, "Keeps <dst> up to date with <src>"},
      {"--Version", 1, "brimlake.exe <src> <dst>"},
      {"-version", 1, "brimlake.exe <src> <dst>"},
      {"--help=1", 1, "brimlake.exe <src> <dst>"},
      {"--versio", 1, "brimlake.exe <src> <dst>"},
      {"-H", 1, "brimlake.exe <src> <dst>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    fake::reset();
    fs().file("/src/f.txt", "x", T1);
    EXPECT_EQ(run({c.arg}), c.code);
    if (c.code == 1) {
      EXPECT_EQ(fs().ops(), std::vector<std::string>{"MessageBoxW"});
      ASSERT_EQ(fs().messages.size(), 1u);
      EXPECT_EQ(fake::show(fs().messages[0].text), c.begins);
      continue;
    }
    for (const std::string& op : fs().ops()) EXPECT_EQ(op, "BlConsoleWrite");
    std::string out = fs().out();
    EXPECT_EQ(out.rfind(c.begins, 0), 0u) << out;
    EXPECT_EQ(out.back(), '\n');
    if (std::string(c.arg) == "--version") {
      EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line";
      EXPECT_GT(out.size(), 10u) << "a version follows the name";
    } else {
      EXPECT_NE(out.find("\nUsage: brimlake.exe <src> <dst>\n"),
                std::string::npos)
          << out;
      // The version store's path with this platform's separator.
      EXPECT_NE(out.find(std::string("under <dst>") + (char)plat::SEP +
                         "_BRIMLAKE_.\n"),
                std::string::npos)
          << out;
    }
    EXPECT_FALSE(fs().exists("/dst"));
  }
}

TEST_F(Main, TwoArgumentsRunOnceAndExitZero) {
  fs().file("/src/f.txt", "x", T1);
  fs().mkdir("/dst/_BRIMLAKE_");
  EXPECT_EQ(mirror(), 0);
  std::vector<std::string> ops = fs().ops();
  EXPECT_EQ(ops.front(), "GetLocalTime");
  EXPECT_EQ(fs().count("GetLocalTime"), 1);
  EXPECT_EQ(fs().count("MessageBoxW"), 0);
  // The log is opened before the walk starts and closed after it ends.
  auto at = [&](const std::string& op, bool lastone) {
    auto it = lastone ? std::find(ops.rbegin(), ops.rend(), op).base() - 1
                      : std::find(ops.begin(), ops.end(), op);
    return it - ops.begin();
  };
  EXPECT_LT(at("BlOpenAppend", false), at("FindFirstFileW", false));
  EXPECT_EQ(ops.back(), "CloseHandle");
  EXPECT_GT(at("CloseHandle", true), at("FindClose", true));
  EXPECT_EQ(fs().paths("FindFirstFileW").front(), "/src/*.*");
  EXPECT_EQ(fs().content("/dst/f.txt"), "x");
}

TEST_F(Main, RootsWithATrailingSeparatorGiveTheSameRun) {
  auto runwith = [&](const std::string& src, const std::string& dst) {
    fake::reset();
    fs().file("/src/a/f.txt", "x", T1);
    fs().file("/dst/a/f.txt", "old", T2);
    fs().mkdir("/dst/_BRIMLAKE_");
    EXPECT_EQ(run({src, dst}), 0);
    // Everything but the widening of the arguments as typed.
    return std::make_pair(fs().traceexcept({"BlWidenArgument"}), fs().tree("/dst"));
  };
  auto plain = runwith("/src", "/dst");
  auto slashed = runwith("/src/", "/dst/");
  EXPECT_EQ(plain.first, slashed.first);
  EXPECT_EQ(plain.second, slashed.second);
}

TEST_F(Main, DestinationRootShapesTheLogAndVersionPaths) {
  struct Case {
    const char* dst;
    const char* log;
    const char* copy;
  } cases[] = {
      {"/dst", "/dst/_BRIMLAKE_/log.htm", "/dst/f.txt"},
      {"/dst/", "/dst/_BRIMLAKE_/log.htm", "/dst/f.txt"},
      {"/dst//", "/dst//_BRIMLAKE_/log.htm", "/dst//f.txt"},
      {"/", "/_BRIMLAKE_/log.htm", "/f.txt"},
      {"C:/", "C:/_BRIMLAKE_/log.htm", "C:/f.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dst);
    fake::reset();
    fs().file("/src/f.txt", "x", T1);
    EXPECT_EQ(run({"/src", c.dst}), 0);
    EXPECT_EQ(fs().paths("BlOpenAppend"), std::vector<std::string>{c.log});
    std::vector<std::string> copies;
    for (const fake::Call& call : fs().calls)
      if (call.op == "CopyFileW") copies.push_back(fake::show(call.path2));
    EXPECT_EQ(copies, std::vector<std::string>{c.copy});
  }
}

// A root of n code units: "/" then letters.
static std::string root(const std::string& base, size_t n) {
  std::string s = base;
  while (s.size() < n) s += s.size() % 50 == 0 ? '/' : 'r';
  return s;
}

TEST_F(Main, RootsAtTheirLimitsRun) {
  struct Case {
    size_t src, dst;
    const char* what;
  } cases[] = {
      {779, 10, "source root of 779"},
      {10, 768, "destination root of 768"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake::reset();
    std::string src = root("/s", c.src), dst = root("/d", c.dst);
    fs().mkdir(src);
    EXPECT_EQ(run({src, dst}), 0);
    EXPECT_TRUE(fs().messages.empty());
    EXPECT_EQ(fs().count("FindFirstFileW"), 1);
  }
}

TEST_F(Main, RootsOverTheirLimitsAreRefusedBeforeAnythingIsTouched) {
  struct Case {
    size_t src, dst;
    const char* limit;
  } cases[] = {
      {780, 10, "779"},
      {2000, 10, "779"},
      {10, 769, "768"},
      {10, 779, "768"},
      {10, 2000, "768"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.src) + " " + std::to_string(c.dst));
    fake::reset();
    std::string src = root("/s", c.src), dst = root("/d", c.dst);
    fs().mkdir(src);
    fs().file(src + "/f.txt", "x", T1);
    fs().mkdir(dst + "/_BRIMLAKE_");
    auto before = fs().tree("/");
    EXPECT_EQ(run({src, dst}), 2);
    ASSERT_EQ(fs().messages.size(), 1u);
    EXPECT_THAT(fake::show(fs().messages[0].text),
                ::testing::HasSubstr(c.limit));
    EXPECT_EQ(fake::show(fs().messages[0].caption), "brimlake");
    for (const std::string& op : fs().ops())
      EXPECT_THAT(op, ::testing::AnyOf("GetLocalTime", "BlWidenArgument",
                                       "MessageBoxW"));
    EXPECT_TRUE(fs().console.empty());
    EXPECT_EQ(fs().tree("/"), before);
  }
}

TEST_F(Main, ARootGivenWithATrailingSeparatorIsMeasuredWithoutIt) {
  // 779 units and a separator: the root itself is 779 units long.
  std::string src = root("/s", 779);
  fs().file(src + "/f.txt", "x", T1);
  // Accepted: the run goes on, and only its file does not fit.
  EXPECT_EQ(run({src + "/", "/dst"}), 3);
  EXPECT_TRUE(fs().messages.empty());
  std::string dst = root("/d", 768);
  fake::reset();
  fs().mkdir("/src");
  EXPECT_EQ(run({"/src", dst + "/"}), 0);
  EXPECT_TRUE(fs().messages.empty());
}

TEST_F(Main, ExitCodeIsThreeWhenTheRunPrintedARedLine) {
  struct Case {
    const char* what;
    std::function<void()> setup;
    int code;
    std::vector<std::string> lines;
  } cases[] = {
      {"nothing to do", [&] { fs().mkdir("/src"); }, 0, {}},
      {"everything copied",
       [&] {
         fs().file("/src/a", "1", T1);
         fs().file("/src/d/b", "2", T1);
       },
       0, {"synced: /src/a\n", "synced: /src/d/b\n"}},
      {"every copy failing",
       [&] {
         fs().file("/src/a", "1", T1);
         fs().file("/src/b", "2", T1);
         fs().fail("CopyFileW", 5);
       },
       3, {"5: failed to copy /src/a\n", "5: failed to copy /src/b\n"}},
      {"one failed copy among good ones",
       [&] {
         fs().file("/src/a", "1", T1);
         fs().file("/src/b", "2", T1);
         fs().fail("CopyFileW", 112, "/src/b");
       },
       3, {"synced: /src/a\n", "112: failed to copy /src/b\n"}},
      {"a failed save",
       [&] {
         fs().file("/src/a", "new", T2);
         fs().file("/dst/a", "old", T1);
         // No link can be made there, and the copy that stands in fails.
         fs().fail("BlLinkForSave", 50, "/dst/a");
         fs().fail("CopyFileW", 112, "/dst/a");
       },
       3, {"112: failed to backup: /dst/a\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake::reset();
    c.setup();
    EXPECT_EQ(mirror(), c.code);
    EXPECT_EQ(lines(), c.lines);
  }
}

TEST_F(Main, EmptyRootsAreRefusedBeforeAnythingIsTouched) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"", "/dst"}, "brimlake: the source folder's path is empty"},
      {{"/src", ""}, "brimlake: the destination folder's path is empty"},
      {{"", ""}, "brimlake: the source folder's path is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    fake::reset();
    fs().file("/src/f.txt", "x", T1);
    fs().mkdir("/dst/_BRIMLAKE_");
    auto before = fs().tree("/");
    EXPECT_EQ(run(c.args), 2);
    ASSERT_EQ(fs().messages.size(), 1u);
    EXPECT_EQ(fake::show(fs().messages[0].text), c.message);
    EXPECT_EQ(fake::show(fs().messages[0].caption), "brimlake");
    for (const std::string& op : fs().ops())
      EXPECT_THAT(op, ::testing::AnyOf("GetLocalTime", "BlWidenArgument",
                                       "MessageBoxW"));
    EXPECT_TRUE(fs().console.empty());
    EXPECT_EQ(fs().tree("/"), before);
  }
}

// Where names cannot hold some characters (Windows), a root holding one is
// refused before anything is touched, saying which; a quote at the end, as
// the command line makes of "D:\backup\", says what caused it.
TEST_F(Main, RootsHoldingWhatNoNameMayHoldAreRefusedBeforeAnythingIsTouched) {
  const std::string quote =
      ": the backslash before its closing quote made the quote part of it "
      "(type \"D:\\backup\" or \"D:\\backup\\\\\", not \"D:\\backup\\\")";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"/src", "/dst\""},
       "brimlake: the destination folder's path ends in \", which no file "
       "name may hold" + quote},
      {{"/src\"", "/dst"},
       "brimlake: the source folder's path ends in \", which no file name "
       "may hold" + quote},
      {{"/src", "/d\"st"},
       "brimlake: the destination folder's path holds \", which no file "
       "name may hold"},
      {{"/s<rc", "/dst"},
       "brimlake: the source folder's path holds <, which no file name may "
       "hold"},
      {{"/src", "/dst*"},
       "brimlake: the destination folder's path ends in *, which no file "
       "name may hold"},
      {{"/src", "/d\x01st"},
       "brimlake: the destination folder's path holds \\x01, which no file "
       "name may hold"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    fake::reset();
    fs().windowsnames = true;
    fs().file("/src/f.txt", "x", T1);
    fs().mkdir("/dst/_BRIMLAKE_");
    auto before = fs().tree("/");
    EXPECT_EQ(run(c.args), 2);
    ASSERT_EQ(fs().messages.size(), 1u);
    // Compared unit for unit: the backslashes are the message's own.
    const wstr& got = fs().messages[0].text;
    EXPECT_EQ(std::string(got.begin(), got.end()), c.message);
    for (const std::string& op : fs().ops())
      EXPECT_THAT(op, ::testing::AnyOf("GetLocalTime", "BlWidenArgument",
                                       "MessageBoxW"));
    EXPECT_TRUE(fs().console.empty());
    EXPECT_EQ(fs().tree("/"), before);
  }
  // Where names may hold them (POSIX), such roots are roots like any other.
  fake::reset();
  fs().file("/src\"/f.txt", "x", T1);
  EXPECT_EQ(run({"/src\"", "/dst"}), 0);
  EXPECT_TRUE(fs().messages.empty());
  EXPECT_EQ(fs().content("/dst/f.txt"), "x");
}

TEST_F(Main, EachRootIsToldToThePlatformOnceBeforeTheRun) {
  fs().file("/src/f.txt", "x", T1);
  EXPECT_EQ(run({"/src/", "/dst/"}), 0);
  EXPECT_EQ(fs().roots, (std::vector<wstr>{P("/src"), P("/dst")}));
  std::vector<std::string> ops = fs().ops();
  auto first = [&](const std::string& op) {
    return std::find(ops.begin(), ops.end(), op) - ops.begin();
  };
  EXPECT_LT(first("BlUseRoot"), first("BlOpenAppend"));
  EXPECT_LT(first("BlUseRoot"), first("FindFirstFileW"));
  EXPECT_EQ(fs().count("BlUseRoot"), 2);
}
