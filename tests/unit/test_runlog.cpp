// The run log: its line formats, when it is opened, written and closed.
#include <algorithm>
#include <chrono>
#include <thread>

#include "fixture.h"
#include "mirror.h"

using fake::P;
using fake::U;
using fake::wstr;
using ::testing::ElementsAre;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

typedef Core RunLog;

static std::string startline(const plat::SYSTEMTIME& st) {
  char out[256];
  int n = formatstartline(out, sizeof out, &st);
  return std::string(out, (size_t)n);
}

static std::string finishedline(const plat::SYSTEMTIME& st, int synced,
                                int failed) {
  char out[256];
  int n = formatfinishedline(out, sizeof out, &st, synced, failed);
  return std::string(out, (size_t)n);
}

static std::string logline(const plat::SYSTEMTIME& st, logevent ev,
                           plat::DWORD code, const wstr& dir,
                           const wstr* name = nullptr) {
  std::vector<char> out(8192);
  int n = formatlogline(out.data(), (int)out.size(), &st, ev, code,
                        dir.c_str(), name ? name->c_str() : nullptr);
  return std::string(out.data(), (size_t)n);
}

TEST_F(RunLog, LineFormats) {
  plat::SYSTEMTIME st = {2021, 3, 0, 7, 9, 5, 30, 250};
  EXPECT_EQ(startline(st),
            "<font color=\"#000080\">9:05 7/03/2021 sync started</font></br>\r\n");
  EXPECT_EQ(logline(st, LOG_SYNCED, 0, P("/src/a.txt")),
            "<font color=\"#008000\">9:05 7/03/2021 synced: " +
                nat("/src/a.txt") + "</font></br>\r\n");
  EXPECT_EQ(logline(st, LOG_COPYFAILED, 112, P("/src/a.txt")),
            "<font color=\"#800000\">9:05 7/03/2021 112: failed to copy: " +
                nat("/src/a.txt") + "</font></br>\r\n");
  EXPECT_EQ(finishedline(st, 12, 0),
            "<font color=\"#000080\">9:05 7/03/2021 sync finished: 12 synced, "
            "0 failed</font></br>\r\n");
  EXPECT_EQ(finishedline(st, 0, 2147483647),
            "<font color=\"#000080\">9:05 7/03/2021 sync finished: 0 synced, "
            "2147483647 failed</font></br>\r\n");
  EXPECT_EQ(logline(st, LOG_BACKUPFAILED, 5, P("/dst/a.txt")),
            "<font color=\"#800000\">9:05 7/03/2021 5: failed to backup: " +
                nat("/dst/a.txt") + "</font></br>\r\n");
  EXPECT_EQ(logline(st, LOG_COPYFAILED, 0x80070005u, P("/s")),
            "<font color=\"#800000\">9:05 7/03/2021 -2147024891: failed to "
            "copy: " + nat("/s") + "</font></br>\r\n");
  // A path given as folder and name is joined with the separator.
  wstr name = P("b.txt");
  EXPECT_EQ(logline(st, LOG_COPYFAILED, 206, P("/src/a"), &name),
            "<font color=\"#800000\">9:05 7/03/2021 206: failed to copy: " +
                nat("/src/a/b.txt") + "</font></br>\r\n");
}

TEST_F(RunLog, TimeStampTable) {
  struct Case {
    plat::SYSTEMTIME st;
    const char* stamp;
  } cases[] = {
      {{2024, 1, 1, 1, 0, 0, 0, 0}, "0:00 1/01/2024"},
      {{1999, 12, 5, 31, 23, 59, 59, 999}, "23:59 31/12/1999"},
      {{2021, 3, 0, 7, 9, 5, 0, 0}, "9:05 7/03/2021"},
      {{2030, 10, 0, 10, 10, 10, 0, 0}, "10:10 10/10/2030"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stamp);
    EXPECT_EQ(startline(c.st), std::string("<font color=\"#000080\">") +
                                   c.stamp + " sync started</font></br>\r\n");
  }
}

TEST_F(RunLog, PathsAreEscapedForHtmlAndKeepLatin1AsSingleBytes) {
  plat::SYSTEMTIME st = {2021, 3, 0, 7, 9, 5, 0, 0};
  struct Case {
    const char* what;
    wstr name;
    std::string logged;
  } cases[] = {
      {"markup", U("a&b<c>\"d'"), "a&amp;b&lt;c&gt;&quot;d'"},
      {"script", U("<script>x</script>"), "&lt;script&gt;x&lt;/script&gt;"},
      {"Latin-1", wstr{0xE9, 0xA0, 0xFF}, "\xE9\xA0\xFF"},
      // Controls as on the console, so that the log replays nothing in a
      // terminal (cat, tail -f).
      {"C0 and C1 controls", wstr{0x1B, '[', '2', 'J', 0x07, 0x80, 0x9B, 0x7F},
       "\\x1b[2J\\x07\\x80\\x9b\\x7f"},
      {"line breaks", U("a\r\nb"), "a\\x0d\\x0ab"},
      {"above U+00FF", wstr{0x20AC, 0x100}, "&#8364;&#256;"},
      {"astral pair", wstr{'x', 0xD83D, 0xDE00, 'y'}, "x&#128512;y"},
      {"lone high surrogate", wstr{0xD83D, 'y'}, "&#65533;y"},
      {"lone low surrogate", wstr{'x', 0xDE00}, "x&#65533;"},
      {"two highs then a low", wstr{0xD83D, 0xD83D, 0xDE00},
       "&#65533;&#128512;"},
      // Where names carry undecodable bytes it is one of those, shown as on
      // the console; elsewhere a lone surrogate like any other.
      {"carried byte", wstr{0xDCFF, 0xDC80},
       plat::CONSOLE_UTF8 ? "\\xff\\x80" : "&#65533;&#65533;"},
      // A name's own backslash is doubled, so that \xNN is always an escape.
      {"backslash", U("\\x41\\"),
       plat::SHOWN_BACKSLASH_DOUBLED ? "\\\\x41\\\\" : "\\x41\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(logline(st, LOG_SYNCED, 0, P("/s/") + c.name),
              "<font color=\"#008000\">9:05 7/03/2021 synced: " + nat("/s/") +
                  c.logged + "</font></br>\r\n");
  }
}

TEST_F(RunLog, ALineIsCutButNeverOverrunsAndAlwaysEnds) {
  plat::SYSTEMTIME st = {2021, 3, 0, 7, 9, 5, 0, 0};
  wstr path = P("/s/") + wstr(300, (WCHAR)'&');
  for (int cap : {15, 40, 80, 200}) {
    SCOPED_TRACE(cap);
    std::vector<char> out((size_t)cap + 32, '#');
    int n = formatlogline(out.data(), cap, &st, LOG_SYNCED, 0, path.c_str(),
                          nullptr);
    ASSERT_LE(n, cap);
    std::string s(out.data(), (size_t)n);
    EXPECT_EQ(s.substr(s.size() - 14), "</font></br>\r\n");
    for (size_t i = (size_t)cap; i < out.size(); i++) ASSERT_EQ(out[i], '#');
    // An escape is written whole or not at all.
    size_t amp = s.rfind('&');
    if (amp != std::string::npos)
      EXPECT_EQ(s.compare(amp, 5, "&amp;"), 0);
  }
}

// A destination with its version-control folder, so that the log opens.
static void withlog() { fake::fs().mkdir("/dst/_BRIMLAKE_"); }

// The operations on the log file, in order.
static std::vector<std::string> logops() {
  std::vector<std::string> r;
  for (const fake::Call& c : fake::fs().calls)
    if (fake::show(c.path) == "/dst/_BRIMLAKE_/log.htm") r.push_back(c.op);
  return r;
}

TEST_F(RunLog, ARunLogsEveryConsoleLineInOrderWithTheSameCodes) {
  withlog();
  fs().localnow = {2024, 1, 1, 1, 0, 0, 0, 0};
  fs().file("/src/a", "A", T2);
  fs().file("/src/b", "B", T2);
  fs().file("/dst/b", "old", T1);
  fs().file("/src/c", "C", T2);
  fs().file("/dst/c", "old", T1);
  fs().fail("BlLinkForSave", 1, "/dst/_BRIMLAKE_/b/20200611T093005/b");
  fs().fail("CopyFileW", 112, "/dst/_BRIMLAKE_/b/20200611T093005/b");
  fs().fail("CopyFileW", 32, "/src/c");
  EXPECT_EQ(mirror(), 3);
  EXPECT_THAT(lines(), ElementsAre("synced: /src/a\n",
                                   "112: failed to backup: /dst/b\n",
                                   "32: failed to copy /src/c\n"));
  const std::string t = "0:00 1/01/2024 ";
  EXPECT_EQ(fs().content("/dst/_BRIMLAKE_/log.htm"),
            "<font color=\"#000080\">" + t + "sync started</font></br>\r\n" +
                "<font color=\"#008000\">" + t + "synced: " + nat("/src/a") +
                "</font></br>\r\n" + "<font color=\"#800000\">" + t +
                "112: failed to backup: " + nat("/dst/b") +
                "</font></br>\r\n" + "<font color=\"#800000\">" + t +
                "32: failed to copy: " + nat("/src/c") + "</font></br>\r\n" +
                "<font color=\"#000080\">" + t +
                "sync finished: 1 synced, 2 failed</font></br>\r\n");
  EXPECT_EQ(fs().opens, 1);
  EXPECT_EQ(fs().closes, 1);
}

TEST_F(RunLog, ARunWithoutChangesWritesOnlyItsStartAndFinishedLines) {
  withlog();
  fs().file("/src/a", "A", T1);
  fs().file("/dst/a", "A", T1);
  EXPECT_EQ(mirror(), 0);
  EXPECT_EQ(fs().content("/dst/_BRIMLAKE_/log.htm"),
            startline(fs().localnow) + finishedline(fs().localnow, 0, 0));
}

// A source root that cannot be listed is one red line, and the run still
// finishes.
TEST_F(RunLog, AnUnlistableSourceRootIsCountedAsFailed) {
  withlog();
  EXPECT_EQ(mirror(), 3);
  std::string log = fs().content("/dst/_BRIMLAKE_/log.htm");
  std::string last = finishedline(fs().localnow, 0, 1);
  ASSERT_GE(log.size(), last.size());
  EXPECT_EQ(log.substr(log.size() - last.size()), last);
}

TEST_F(RunLog, AnOverlongEntryIsLoggedWithItsFullSourcePath) {
  withlog();
  std::string deep = "/src/" + std::string(200, 'A') + "/" +
                     std::string(200, 'B') + "/" + std::string(200, 'C');
  std::string f = deep + "/" + std::string(200, 'f');
  fs().file(f, "x", T1);
  EXPECT_EQ(mirror(), 3);
  std::string log = fs().content("/dst/_BRIMLAKE_/log.htm");
  EXPECT_NE(log.find("206: failed to copy: " + nat(f) + "</font></br>\r\n"),
            std::string::npos);
}

TEST_F(RunLog, AppendsToWhatIsThereAndNeverReadsIt) {
  withlog();
  fs().file("/dst/_BRIMLAKE_/log.htm", "earlier runs\r\n", T1);
  fs().file("/src/a", "A", T2);
  EXPECT_EQ(mirror(), 0);
  EXPECT_EQ(mirror(), 0);
  std::string log = fs().content("/dst/_BRIMLAKE_/log.htm");
  std::string start = startline(fs().localnow);
  EXPECT_EQ(log.substr(0, 14), "earlier runs\r\n");
  EXPECT_EQ(log.substr(14, start.size()), start);
  // The second run changed nothing: its start and finished lines come last.
  std::string second = start + finishedline(fs().localnow, 0, 0);
  EXPECT_EQ(log.substr(log.size() - second.size()), second);
  EXPECT_NE(log.find(finishedline(fs().localnow, 1, 0)), std::string::npos)
      << "the first run's own finished line";
}

TEST_F(RunLog, FirstRunIntoAFreshDestinationHasNoLogEvenAfterASave) {
  fs().file("/src/a", "A", T2);
  fs().file("/dst/a", "old", T1);
  EXPECT_EQ(mirror(), 0);
  EXPECT_TRUE(fs().isdir("/dst/_BRIMLAKE_"));
  EXPECT_FALSE(fs().exists("/dst/_BRIMLAKE_/log.htm"));
  EXPECT_EQ(fs().count("BlOpenAppend"), 1);
  EXPECT_EQ(fs().count("WriteFile"), 0);
  EXPECT_EQ(fs().closes, 0);
  // The next run has it.
  fs().file("/src/a", "A2", T3);
  EXPECT_EQ(mirror(), 0);
  EXPECT_EQ(fs().content("/dst/_BRIMLAKE_/log.htm").substr(0, 22),
            "<font color=\"#000080\">");
}

TEST_F(RunLog, NoLogChangesNothingElse) {
  auto runonce = [&](const std::function<void()>& spoil) {
    fake::reset();
    withlog();
    fs().file("/src/a", "A", T2);
    fs().file("/src/b/c", "C", T2);
    fs().file("/dst/b/c", "old", T1);
    fs().fail("CopyFileW", 5, "/src/a");
    spoil();
    EXPECT_EQ(mirror(), 3);
    std::vector<std::string> tree = fs().tree("/dst");
    tree.erase(std::remove_if(tree.begin(), tree.end(),
                              [](const std::string& s) {
                                return s.find("log.htm") != std::string::npos;
                              }),
               tree.end());
    return std::make_tuple(
        fs().traceexcept({"BlOpenAppend", "BlLockOpenFile", "WriteFile",
                          "CloseHandle", "GetLastError", "BlErrorLine"}),
        fs().out(),
        tree);
  };
  auto with = runonce([] {});
  EXPECT_FALSE(std::get<1>(with).empty());
  struct Case {
    const char* what;
    std::function<void()> spoil;
  } cases[] = {
      {"cannot be opened", [] { fake::fs().fail("BlOpenAppend", 5); }},
      {"a folder named log.htm",
       [] { fake::fs().mkdir("/dst/_BRIMLAKE_/log.htm"); }},
      {"read-only",
       [] {
         fake::fs().file("/dst/_BRIMLAKE_/log.htm", "", T1,
                         plat::FILE_ATTRIBUTE_READONLY);
       }},
      {"every write fails", [] { fake::fs().fail("WriteFile", 112); }},
      {"a link", [] { fake::fs().fail("BlOpenAppend", 1921); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto without = runonce(c.spoil);
    EXPECT_EQ(std::get<0>(without), std::get<0>(with));
    EXPECT_EQ(std::get<1>(without), std::get<1>(with));
    EXPECT_EQ(std::get<2>(without), std::get<2>(with));
    // Only a log that a link leads to is reported, once, on standard
    // error; any other log that cannot be written is left out silently.
    std::vector<std::string> said;
    for (const fake::wstr& line : fs().errors) said.push_back(fake::show(line));
    if (std::string(c.what) == "a link")
      EXPECT_THAT(said, ElementsAre("brimlake: _BRIMLAKE_/log.htm is a link "
                                    "or lies behind one: this run writes no "
                                    "log"));
    else
      EXPECT_THAT(said, ElementsAre());
    if (std::string(c.what) != "every write fails") {
      EXPECT_EQ(fs().count("WriteFile"), 0);
      EXPECT_EQ(fs().closes, 0);
    }
  }
}

TEST_F(RunLog, TheStartLineAtOnceThenWholeBuffersAndOnceMoreAtTheClose) {
  withlog();
  // Enough lines for several buffers.
  for (int i = 0; i < 120; i++)
    fs().file("/src/" + std::string(60, 'n') + std::to_string(1000 + i), "x",
              T1);
  EXPECT_EQ(mirror(), 0);
  ASSERT_GE(fs().writes.size(), 4u);
  EXPECT_EQ(fs().writes[0], startline(fs().localnow).size());
  for (size_t i = 1; i + 1 < fs().writes.size(); i++)
    EXPECT_EQ(fs().writes[i], 4096u) << i;
  EXPECT_GT(fs().writes.back(), 0u);
  EXPECT_LE(fs().writes.back(), 4096u);
  size_t total = 0;
  for (size_t w : fs().writes) total += w;
  EXPECT_EQ(total, fs().content("/dst/_BRIMLAKE_/log.htm").size());
  // The last write comes right before the close.
  std::vector<std::string> ops = logops();
  ASSERT_GE(ops.size(), 2u);
  EXPECT_EQ(ops[ops.size() - 1], "CloseHandle");
  EXPECT_EQ(ops[ops.size() - 2], "WriteFile");
  // Every line arrived whole, in order.
  std::string log = fs().content("/dst/_BRIMLAKE_/log.htm");
  size_t lines = 0;
  for (size_t p = 0; (p = log.find("</font></br>\r\n", p)) != std::string::npos;
       p++)
    lines++;
  EXPECT_EQ(lines, 122u);
  std::string last = finishedline(fs().localnow, 120, 0);
  EXPECT_EQ(log.substr(log.size() - last.size()), last);
}

// The start line is in the file before the walk touches anything, so that
// a run killed at its first copy is seen as one that did not finish; the
// rest comes at the close.
TEST_F(RunLog, ASmallRunWritesItsStartLineFirstAndTheRestAtTheClose) {
  withlog();
  fs().file("/src/a", "A", T2);
  EXPECT_EQ(mirror(), 0);
  EXPECT_EQ(fs().count("WriteFile"), 2);
  std::vector<std::string> ops = fs().ops();
  auto firstwrite = std::find(ops.begin(), ops.end(), "WriteFile");
  auto firstfind = std::find(ops.begin(), ops.end(), "FindFirstFileW");
  EXPECT_LT(firstwrite - ops.begin(), firstfind - ops.begin());
  EXPECT_EQ(fs().writes[0], startline(fs().localnow).size());
  std::vector<std::string> logged = logops();
  EXPECT_EQ(logged[logged.size() - 2], "WriteFile");
}

// A red line reaches the file at once, with the lines before it; green
// lines wait in the buffer.
TEST_F(RunLog, ARedLineIsWrittenAtOnceWithEveryLineBeforeIt) {
  withlog();
  fs().file("/src/a", "A", T2);
  fs().file("/src/b", "B", T2);
  fs().file("/src/c", "C", T2);
  fs().fail("CopyFileW", 5, "/src/b");
  EXPECT_EQ(mirror(), 3);
  std::string a = logline(fs().localnow, LOG_SYNCED, 0, P("/src/a"));
  std::string b = logline(fs().localnow, LOG_COPYFAILED, 5, P("/src/b"));
  std::vector<std::string> ops = fs().trace({"CopyFileW", "WriteFile"});
  ASSERT_EQ(fs().writes.size(), 3u);
  EXPECT_EQ(fs().writes[1], a.size() + b.size());
  // The write of the red line comes before the next file's copy.
  ASSERT_EQ(ops.size(), 6u);
  EXPECT_EQ(ops[3].substr(0, 9), "WriteFile");
  EXPECT_EQ(ops[4].substr(0, 9), "CopyFileW");
}

// The log's own thread writes what has waited LOGDELAY, while the run
// prints nothing more: the tick count the platform gives decides, so the
// fake's, standing still, keeps every other test's writes as they are.
TEST_F(RunLog, LinesThatWaitedASecondAreWrittenByTheLogsThread) {
  withlog();
  fs().file("/dst/_BRIMLAKE_/log.htm", "", T1);
  reporter rep;
  reportstart(&rep);
  logopen(&rep, P("/dst").c_str());
  ASSERT_NE(rep.logfile, plat::INVALID_HANDLE_VALUE);
  logbegin(&rep);
  std::string start = startline(fs().localnow);
  EXPECT_EQ(fs().content("/dst/_BRIMLAKE_/log.htm"), start);
  {
    std::lock_guard<std::recursive_mutex> held(fs().mu);
    fs().tickms = 5000;
  }
  printline(&rep, LOG_SYNCED, 0, P("/src/a").c_str(), nullptr);
  std::string a = logline(fs().localnow, LOG_SYNCED, 0, P("/src/a"));
  EXPECT_EQ(fs().content("/dst/_BRIMLAKE_/log.htm"), start);
  {
    std::lock_guard<std::recursive_mutex> held(fs().mu);
    fs().tickms = 5000 + LOGDELAY;
  }
  // Bounded by time, not by the machine's speed: the thread wakes within
  // LOGDELAY of real time, however slowly.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard<std::recursive_mutex> held(fs().mu);
      if (fs().content("/dst/_BRIMLAKE_/log.htm") == start + a) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(fs().content("/dst/_BRIMLAKE_/log.htm"), start + a);
  logclose(&rep);
  EXPECT_EQ(fs().content("/dst/_BRIMLAKE_/log.htm"), start + a);
}

// What the log's thread does when it wakes: writes the lines waiting once
// the oldest of them has waited LOGDELAY, and not before.
TEST_F(RunLog, WaitingLinesAreDueOnceTheOldestHasWaitedTheDelay) {
  withlog();
  fs().file("/dst/_BRIMLAKE_/log.htm", "", T1);
  reporter rep;
  reportstart(&rep);
  fs().tickms = 1000;  // the start line waits from here
  logopen(&rep, P("/dst").c_str());
  ASSERT_NE(rep.logfile, plat::INVALID_HANDLE_VALUE);
  fs().tickms = 1000 + LOGDELAY - 1;
  printline(&rep, LOG_SYNCED, 0, P("/src/a").c_str(), nullptr);
  EXPECT_FALSE(logdue(&rep));
  EXPECT_EQ(fs().count("WriteFile"), 0);
  fs().tickms = 1000 + LOGDELAY;
  EXPECT_TRUE(logdue(&rep));
  EXPECT_EQ(fs().content("/dst/_BRIMLAKE_/log.htm"),
            startline(fs().localnow) +
                logline(fs().localnow, LOG_SYNCED, 0, P("/src/a")));
  EXPECT_FALSE(logdue(&rep)) << "nothing waits";
  logclose(&rep);
  EXPECT_EQ(fs().count("WriteFile"), 1);
}

TEST_F(RunLog, ALongDestinationRootStillGetsItsLog) {
  std::string dst = "/d/" + std::string(200, 'x') + "/" +
                    std::string(200, 'y') + "/" + std::string(300, 'z');
  ASSERT_GT(dst.size(), 700u);
  fs().mkdir(dst + "/_BRIMLAKE_");
  fs().file("/src/a", "A", T2);
  EXPECT_EQ(run({"/src", dst}), 0);
  EXPECT_EQ(fs().paths("BlOpenAppend"),
            std::vector<std::string>{dst + "/_BRIMLAKE_/log.htm"});
  EXPECT_NE(fs().content(dst + "/_BRIMLAKE_/log.htm").find("synced:"),
            std::string::npos);
}
