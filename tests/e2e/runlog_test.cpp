// The run log, _BRIMLAKE_/log.htm under the destination root.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include <algorithm>
#include <map>

#include "harness.h"

namespace e2e {
namespace {

const char NAVY[] = "#000080";
const char GREEN[] = "#008000";
const char MAROON[] = "#800000";

class RunLog : public Test {
 protected:
  // Runs and returns the result with the stamp the run's lines must carry:
  // the start time as "H:MM D/MM/YYYY", one of the minutes around the run.
  RunResult timedsync(const std::string& src, const std::string& dst,
                      std::vector<std::string>* stamps,
                      RunOptions o = RunOptions()) {
    if (o.env.empty()) o = utc();
    int64_t before = now();
    RunResult r = sync(src, dst, o);
    int64_t after = now();
    stamps->clear();
    stamps->push_back(logtime(before, "UTC"));
    if (logtime(after, "UTC") != stamps->back())
      stamps->push_back(logtime(after, "UTC"));
    return r;
  }

  // The stamp of a start line, checked against the candidates.
  std::string startstamp(const std::string& line,
                         const std::vector<std::string>& stamps) {
    for (const auto& s : stamps)
      if (line == logline(NAVY, s, "sync started")) return s;
    ADD_FAILURE() << "not a start line of this run: " << line;
    return stamps.front();
  }

  // The log lines that the console lines stand for, in the same order:
  // each console line is looked up among the expected pairs.
  std::vector<std::string> aslog(
      const std::vector<std::string>& console, const std::string& stampstr,
      const std::map<std::string, std::string>& pairs) {
    std::vector<std::string> v;
    for (const auto& c : console) {
      auto it = pairs.find(c);
      if (it == pairs.end()) {
        ADD_FAILURE() << "unexpected console line: " << c;
        continue;
      }
      v.push_back(it->first.rfind("synced: ", 0) == 0
                      ? logline(GREEN, stampstr, it->second)
                      : logline(MAROON, stampstr, it->second));
    }
    return v;
  }

  // Console line -> the log line's text, for each kind of event.
  static std::pair<std::string, std::string> syncedpair(const std::string& p) {
    return {synced(p), "synced: " + logged(p)};
  }
  static std::pair<std::string, std::string> copypair(int code,
                                                      const std::string& p) {
    return {failedcopy(code, p),
            std::to_string(code) + ": failed to copy: " + logged(p)};
  }
  static std::pair<std::string, std::string> backuppair(int code,
                                                        const std::string& p) {
    return {failedbackup(code, p),
            std::to_string(code) + ": failed to backup: " + logged(p)};
  }

  static void expectcrlf(const std::string& log) {
    for (size_t i = 0; i < log.size(); i++) {
      if (log[i] == '\n') {
        EXPECT_TRUE(i > 0 && log[i - 1] == '\r') << "bare LF at " << i;
      } else if (log[i] == '\r') {
        EXPECT_TRUE(i + 1 < log.size() && log[i + 1] == '\n')
            << "bare CR at " << i;
      }
    }
    if (!log.empty()) {
      EXPECT_EQ(log.substr(log.size() - 2), "\r\n");
    }
  }
};

TEST_F(RunLog, FirstRunWritesNoLogAndTheNextStartsIt) {
  write("src/a.txt", "new a", T0 + SEC);
  write("dst/a.txt", "old a", T0);
  std::vector<std::string> stamps;
  RunResult r = timedsync("src", "dst", &stamps);
  EXPECT_EQ(r.lines(), std::vector<std::string>{synced(at("src/a.txt"))});
  EXPECT_TRUE(exists("dst/_BRIMLAKE_")) << "the save made the folder";
  EXPECT_FALSE(exists("dst/_BRIMLAKE_/log.htm"));

  write("src/b.txt", "b", T0);
  settime("src/a.txt", T0 + 2 * SEC);
  r = timedsync("src", "dst", &stamps);
  std::string log = read("dst/_BRIMLAKE_/log.htm");
  std::vector<std::string> lines = loglines(log);
  ASSERT_EQ(lines.size(), 4u) << log;
  std::string s = startstamp(lines[0], stamps);
  std::map<std::string, std::string> pairs = {syncedpair(at("src/a.txt")),
                                              syncedpair(at("src/b.txt"))};
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end() - 1),
            aslog(r.lines(), s, pairs));
  EXPECT_EQ(lines.back(), logline(NAVY, s, finished(2, 0)));
  expectcrlf(log);

  // A silent run still logs its start and its end, after what is there.
  r = timedsync("src", "dst", &stamps);
  EXPECT_EQ(r.out, "");
  std::string log2 = read("dst/_BRIMLAKE_/log.htm");
  ASSERT_EQ(log2.substr(0, log.size()), log);
  std::vector<std::string> added = loglines(log2.substr(log.size()));
  ASSERT_EQ(added.size(), 2u);
  s = startstamp(added[0], stamps);
  EXPECT_EQ(added[1], logline(NAVY, s, finished(0, 0)));
}

TEST_F(RunLog, FailuresCarryTheConsoleCodesInConsoleOrder) {
  const std::string earlier = "earlier content, kept\r\n";
  write("dst/_BRIMLAKE_/log.htm", earlier, T0);
  write("src/ok.txt", "ok", T0);
  write("src/f", "file where dst has a folder", T0);
  mkdir("dst/f");
  write("src/g/x", "x", T0);
  write("dst/g", "file where src has a folder", T0);
  write("src/m/_brimlake_noversioncontrol_", "", T0);
  write("src/m/f", "marked: copy fails, no save", T0);
  mkdir("dst/m/f");
  write("src/m/ok2.txt", "ok2", T0);
  std::map<std::string, std::string> pairs = {
      syncedpair(at("src/ok.txt")),
      backuppair(5, at("dst/f")),
      copypair(3, at("src/g/x")),
      syncedpair(at("src/m/_brimlake_noversioncontrol_")),
      copypair(5, at("src/m/f")),
      syncedpair(at("src/m/ok2.txt"))};

  std::vector<std::string> stamps1, stamps2;
  RunResult r1 = timedsync("src", "dst", &stamps1);
  EXPECT_EQ(r1.lines().size(), pairs.size()) << r1.out;
  // The same failures again, and an append after the first run's lines.
  RunResult r2 = timedsync("src", "dst", &stamps2);
  EXPECT_EQ(r2.lines().size(), 3u) << r2.out;

  std::string log = read("dst/_BRIMLAKE_/log.htm");
  ASSERT_EQ(log.substr(0, earlier.size()), earlier);
  std::vector<std::string> lines = loglines(log.substr(earlier.size()));
  ASSERT_EQ(lines.size(), 4 + r1.lines().size() + r2.lines().size()) << log;
  // Each run: its start line, its events, and its finished line with the
  // counts of its green and red lines.
  std::string s1 = startstamp(lines[0], stamps1);
  std::vector<std::string> want = {lines[0]};
  for (auto& l : aslog(r1.lines(), s1, pairs)) want.push_back(l);
  want.push_back(logline(NAVY, s1, finished(3, 3)));
  size_t second = 2 + r1.lines().size();
  std::string s2 = startstamp(lines[second], stamps2);
  want.push_back(lines[second]);
  for (auto& l : aslog(r2.lines(), s2, pairs)) want.push_back(l);
  want.push_back(logline(NAVY, s2, finished(0, 3)));
  EXPECT_EQ(lines, want);
  expectcrlf(log);
}

TEST_F(RunLog, NamesAreEscapedForHtml) {
  write("dst/_BRIMLAKE_/log.htm", "", T0);
  // Valid in Windows names too: ampersand, Latin-1, beyond Latin-1, astral.
  std::vector<std::string> names = {"a&b \xc3\xa9\xc3\xbf \xe4\xb8\xad "
                                    "\xf0\x9f\x98\x80.txt"};
  if (!onwindows()) {
    names.push_back("q\"<script>x</script>\".txt");
    names.push_back("raw\xff-byte");  // not UTF-8: shown as on the console
  }
  std::map<std::string, std::string> pairs;
  for (const auto& n : names) {
    write("src/" + n, n, T0);
    pairs.insert(syncedpair(at("src/" + n)));
  }
  std::vector<std::string> stamps;
  RunResult r = timedsync("src", "dst", &stamps);
  std::vector<std::string> lines = loglines(read("dst/_BRIMLAKE_/log.htm"));
  ASSERT_EQ(lines.size(), 2 + names.size());
  std::string s = startstamp(lines[0], stamps);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end() - 1),
            aslog(r.lines(), s, pairs));
  // Spelled out, not only through the harness's own escaping.
  std::string all = read("dst/_BRIMLAKE_/log.htm");
  EXPECT_NE(all.find("a&amp;b \xe9\xff &#20013; &#128512;.txt"),
            std::string::npos)
      << all;
  if (!onwindows()) {
    EXPECT_NE(all.find("q&quot;&lt;script&gt;x&lt;/script&gt;&quot;.txt"),
              std::string::npos);
    EXPECT_NE(all.find("raw\\xff-byte"), std::string::npos);
    EXPECT_EQ(all.find("<script>"), std::string::npos);
  }
}

TEST_F(RunLog, LongDestinationRootStillLogs) {
  // Over 240 units, and with characters beyond U+00FF in it.
  std::string dst = at("d/" + std::string(150, 'l') + "/\xe4\xb8\xad" +
                       std::string(120, 'm'));
  ASSERT_GT((int)arg(dst).size(), 240);
  write(dst + "/_BRIMLAKE_/log.htm", "", T0);
  write("src/a.txt", "a", T0);
  std::vector<std::string> stamps;
  RunResult r = timedsync("src", dst, &stamps);
  EXPECT_EQ(r.lines(), std::vector<std::string>{synced(at("src/a.txt"))});
  std::vector<std::string> lines = loglines(read(dst + "/_BRIMLAKE_/log.htm"));
  ASSERT_EQ(lines.size(), 3u);
  std::string s = startstamp(lines[0], stamps);
  EXPECT_EQ(lines[1], logline(GREEN, s, "synced: " + logged(at("src/a.txt"))));
  EXPECT_EQ(lines[2], logline(NAVY, s, finished(1, 0)));
}

// The widest lines: paths near the limit made of characters that take a
// numeric reference each, on the console and in the log, are never cut.
TEST_F(RunLog, WidestPathsAreLoggedWhole) {
  write("dst/_BRIMLAKE_/log.htm", "", T0);
  const std::string han = "\xe4\xb8\xad";  // U+4E2D, "&#20013;" in the log
  // Folders of 80 such characters (240 bytes, under the 255-byte limit of
  // a name), then a file name that brings the path to 779 units.
  std::string p = at("src");
  while (779 - units(p) - 1 > 80) {
    int take = std::min(80, 779 - units(p) - 1 - 41);
    std::string part;
    for (int i = 0; i < take; i++) part += han;
    p += "/" + part;
  }
  std::string fits = p + "/";
  while (units(fits) < 779) fits += han;
  std::string over = fits + "y";
  ASSERT_EQ(units(fits), 779);
  write(fits, "fits", T0);
  write(over, "does not", T0);
  std::map<std::string, std::string> pairs = {syncedpair(fits),
                                              copypair(206, over)};
  std::vector<std::string> stamps;
  RunResult r = timedsync("src", "dst", &stamps);
  EXPECT_EQ(r.lines().size(), 2u);
  std::vector<std::string> lines = loglines(read("dst/_BRIMLAKE_/log.htm"));
  ASSERT_EQ(lines.size(), 4u);
  std::string s = startstamp(lines[0], stamps);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end() - 1),
            aslog(r.lines(), s, pairs));
  EXPECT_EQ(lines.back(), logline(NAVY, s, finished(1, 1)));
}

// A run killed half way leaves its start line and some of its events, and no
// finished line: the next run's start line follows them directly.
TEST_F(RunLog, AKilledRunWritesNoFinishedLine) {
  write("dst/_BRIMLAKE_/log.htm", "", T0);
  // Enough files that the log is written (a buffer of 4 KiB at a time) long
  // before the run ends; more on each try whose run ended before the kill.
  int files = 0;
  bool killed = false;
  for (int attempt = 0; attempt < 4 && !killed; attempt++) {
    for (int n = files * 2 + 2000; files < n; files++)
      write("src/d" + std::to_string(files / 100) + "/" +
                std::string(60, 'n') + std::to_string(files),
            "x", T0 + SEC);
    write("dst/_BRIMLAKE_/log.htm", "", T0);
    for (auto& e : tree("dst", "_BRIMLAKE_"))
      if (e.second.kind == 'f') settime("dst/" + e.first, T0);
    RunOptions quiet = utc();
    quiet.discard = true;
    Process p = start({arg(at("src")), arg(at("dst"))}, quiet);
    ASSERT_GT(p.pid, 0);
    // Killed as soon as the log has grown: the run is under way.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
      struct stat st;
      if (::stat(at("dst/_BRIMLAKE_/log.htm").c_str(), &st) == 0 &&
          st.st_size > 0) {
        kill(-p.pid, SIGKILL);
        break;
      }
      ended = waitpid(p.pid, &status, WNOHANG) == p.pid;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (!ended) {
      kill(-p.pid, SIGKILL);
      ASSERT_EQ(waitpid(p.pid, &status, 0), p.pid);
    }
    killed = WIFSIGNALED(status);
  }
  ASSERT_TRUE(killed) << "every run of " << files << " files ended first";
  std::string cut = read("dst/_BRIMLAKE_/log.htm");
  ASSERT_FALSE(cut.empty());
  EXPECT_EQ(cut.rfind("<font color=\"#000080\">", 0), 0u) << "a start line";
  EXPECT_EQ(cut.find("sync finished"), std::string::npos);
  EXPECT_LT(loglines(cut).size(), (size_t)files + 1) << "killed half way";

  // The next run finishes what the killed one left.
  std::vector<std::string> stamps;
  RunResult r = timedsync("src", "dst", &stamps);
  EXPECT_EQ(r.code, 0);
  std::string log = read("dst/_BRIMLAKE_/log.htm");
  ASSERT_EQ(log.substr(0, cut.size()), cut);
  std::vector<std::string> lines = loglines(log.substr(cut.size()));
  ASSERT_GE(lines.size(), 2u);
  std::string s = startstamp(lines[0], stamps);
  EXPECT_EQ(lines.back(),
            logline(NAVY, s, finished((int)r.lines().size(), 0)));
  EXPECT_EQ(lines.size(), r.lines().size() + 2);
}

// How many bytes wait in a pipe, and how many it holds.
static int pipebytes(int fd) {
  int n = 0;
  return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// Reads what the pipe fd holds until it has been quiet for a while or has
// ended (wine's server may hold it open after the program is gone).
static void drain(int fd, std::string* out) {
  char buf[65536];
  for (;;) {
    struct pollfd pf = {fd, POLLIN, 0};
    if (poll(&pf, 1, 500) <= 0) return;
    ssize_t k = ::read(fd, buf, sizeof buf);
    if (k <= 0) return;
    out->append(buf, (size_t)k);
  }
}

// A killed run leaves its start line, written before the first copy, and
// every line it printed more than a second before the kill. The run is held
// still by its own output: standard output is a pipe read no further than
// the first line, and every console line is as long as the others, so what
// the pipe holds tells how many lines were printed before the run had to
// wait. Those must all reach the log while it waits; then it is killed.
TEST_F(RunLog, AKilledRunLeavesItsStartLineAndAllButItsLastSecondsLines) {
  // The run before finished.
  const std::string before =
      "<font color=\"#000080\">0:00 1/01/2000 sync finished: 0 synced, 0 "
      "failed</font></br>\r\n";
  write("dst/_BRIMLAKE_/log.htm", before, T0);
  // Each line (its line end included) a whole fraction of a page, so that
  // a pipe with no room for one more is full to the byte.
  const int files = 4000;
  size_t bare = synced(at("src/") + "123456").size() + (onwindows() ? 2 : 1);
  size_t want = (bare + 127) / 128 * 128;
  if (want - bare < 8) want += 128;
  std::string pad(want - bare, 'f');
  for (int i = 0; i < files; i++)
    write("src/" + pad + std::to_string(100000 + i), "x", T0);
  Process p = start({arg(at("src")), arg(at("dst"))}, utc());
  ASSERT_GT(p.pid, 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto killrun = [&]() {
    kill(-p.pid, SIGKILL);
    kill(p.pid, SIGKILL);
    int status = 0;
    waitpid(p.pid, &status, 0);
    return status;
  };
  // The first line: by then the start line is in the file.
  std::string out;
  char c;
  while (out.find('\n') == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    struct pollfd pf = {p.out, POLLIN, 0};
    if (poll(&pf, 1, 100) > 0 && ::read(p.out, &c, 1) == 1) out += c;
  }
  ASSERT_NE(out.find('\n'), std::string::npos) << "no first line";
  size_t linelen = out.size();
  ASSERT_EQ(linelen, want) << out;
  std::string log = read("dst/_BRIMLAKE_/log.htm");
  ASSERT_GT(log.size(), before.size());
  std::vector<std::string> first = loglines(log.substr(before.size()));
  ASSERT_FALSE(first.empty());
  EXPECT_NE(first[0].find("sync started"), std::string::npos) << first[0];
  // The run waits once the pipe is full: what it holds and the first line
  // read from it (whose room is not used again) fill its pages.
  int cap = fcntl(p.out, F_GETPIPE_SZ);
  ASSERT_GT(cap, 0);
  while (std::chrono::steady_clock::now() < deadline &&
         pipebytes(p.out) + (int)linelen < cap)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  int held = pipebytes(p.out);
  ASSERT_GE(held + (int)linelen, cap) << "the run never waited";
  size_t printed = (linelen + (size_t)held) / linelen;
  ASSERT_LT(printed, (size_t)files);
  // Every line printed reaches the log within about a second, whole: the
  // log ends with a line end, not inside a line as a buffer written when
  // full does. (Standard output is buffered, so the run may have printed a
  // few lines more than the pipe shows; they are in the log too.)
  size_t logged = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    log = read("dst/_BRIMLAKE_/log.htm");
    logged = loglines(log.substr(before.size())).size() - 1;
    if (logged >= printed && log.size() >= 2 &&
        log.compare(log.size() - 2, 2, "\r\n") == 0)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  int status = killrun();
  ASSERT_TRUE(WIFSIGNALED(status) || onwindows());
  drain(p.out, &out);
  close(p.out);
  if (p.err >= 0) close(p.err);
  log = read("dst/_BRIMLAKE_/log.htm");
  ASSERT_EQ(log.substr(0, before.size()), before);
  ASSERT_EQ(log.compare(log.size() - 2, 2, "\r\n"), 0) << "ends in a line";
  std::vector<std::string> lines = loglines(log.substr(before.size()));
  ASSERT_GE(lines.size(), printed + 1);
  EXPECT_LE(lines.size(), printed + 1 + 4096 / linelen + 2);
  EXPECT_NE(lines[0].find("sync started"), std::string::npos);
  EXPECT_EQ(log.find("sync finished", before.size()), std::string::npos);
  // The log's lines are the console's, in its order.
  ASSERT_GE(out.size(), printed * linelen);
  for (size_t i = 0; i < printed; i++) {
    std::string name = out.substr(i * linelen, linelen);
    name = name.substr(name.rfind(sep()) + 1);
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r'))
      name.pop_back();
    ASSERT_NE(lines[i + 1].find("synced: "), std::string::npos) << lines[i + 1];
    ASSERT_NE(lines[i + 1].find(name + "</font>"), std::string::npos)
        << i << ": " << lines[i + 1] << " / " << name;
  }
}

TEST_F(RunLog, LogNamedByAFolderGivesNoLogAndNoMessage) {
  mkdir("dst/_BRIMLAKE_/log.htm");
  write("src/a.txt", "a", T0);
  RunResult r = sync("src", "dst", utc());
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.lines(), std::vector<std::string>{synced(at("src/a.txt"))});
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(tree("dst/_BRIMLAKE_/log.htm").empty());
}

TEST_F(RunLog, UnwritableLogGivesNoLogAndNoMessage) {
  E2E_SKIP_ON_WINDOWS("permission bits");
  E2E_SKIP_UNLESS_ROOT("runs the program as another user");
  const std::string content = "read-only log\r\n";
  write("dst/_BRIMLAKE_/log.htm", content, T0);
  write("src/a.txt", "a", T0);
  // The trees belong to the unprivileged user, except the log.
  for (const char* p : {"src", "src/a.txt", "dst", "dst/_BRIMLAKE_"})
    ASSERT_EQ(lchown(at(p).c_str(), 65534, 65534), 0) << p;
  chmod("dst/_BRIMLAKE_/log.htm", 0444);
  RunOptions o = utc();
  o.uid = o.gid = 65534;
  RunResult r = sync("src", "dst", o);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.lines(), std::vector<std::string>{synced(at("src/a.txt"))});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read("dst/_BRIMLAKE_/log.htm"), content);
  EXPECT_EQ(read("dst/a.txt"), "a") << "the run itself went on";
}

}  // namespace
}  // namespace e2e
