// Cases of the Windows program alone: wide roots, paths past MAX_PATH,
// read-only and hidden files, the usage box, a copy cut short by a full
// disk. They run when the suite drives the Windows build (BRIMLAKE_PATHS=
// windows), normally under Wine, whose own tools set and read attributes.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "harness.h"

namespace e2e {
namespace {

// A word for a shell command line.
std::string shq(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

// Runs a shell command; returns its exit code and collects its output.
int shell(const std::string& cmd, std::string* out) {
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
  int st = pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool hastool(const std::string& name) {
  std::string out;
  return shell("command -v " + shq(name), &out) == 0;
}

// The Wine loader the program is run with, or "" when it is not run so.
std::string wineloader() {
  const std::vector<std::string>& p = program();
  if (p.size() < 2) return "";
  const std::string& w = p[0];
  size_t slash = w.rfind('/');
  std::string base = slash == std::string::npos ? w : w.substr(slash + 1);
  return base.rfind("wine", 0) == 0 ? w : "";
}

// The UTF-8 text s as the Windows program prints it: code units up to
// U+00FF as single bytes, every other one as '?'.
std::string narrowed(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = (unsigned char)s[i];
    unsigned cp;
    int len;
    if (c < 0x80) { cp = c; len = 1; }
    else if (c < 0xE0) { cp = c & 0x1F; len = 2; }
    else if (c < 0xF0) { cp = c & 0x0F; len = 3; }
    else { cp = c & 0x07; len = 4; }
    for (int k = 1; k < len; k++) cp = (cp << 6) | ((unsigned char)s[i + k] & 0x3F);
    i += (size_t)len;
    if (cp <= 0xFF) out += (char)cp;
    else out += cp >= 0x10000 ? "??" : "?";
  }
  return out;
}

class Windows : public Test {
 protected:
  void SetUp() override {
    if (!onwindows())
      GTEST_SKIP() << "Windows build only (BRIMLAKE_PATHS=windows)";
    Test::SetUp();
  }


  // Sets or clears attributes (e.g. "+r +h") with Wine's attrib, one at a
  // time: given several at once it applies only the last.
  void attrib(const std::string& flags, const std::string& rel) {
    for (size_t i = 0; i < flags.size(); i += 3) {
      std::string out;
      std::string cmd = shq(wineloader()) + " cmd /c attrib " +
                        flags.substr(i, 2) + " " + shq(arg(at(rel)));
      ASSERT_EQ(shell(cmd, &out), 0) << cmd << "\n" << out;
    }
  }

  // The attributes Windows sees on a file, as the letters of R, H and S it
  // carries, in that order.
  std::string attributes(const std::string& rel) {
    std::string out;
    std::string cmd =
        shq(wineloader()) + " cmd /c attrib " + shq(arg(at(rel)));
    EXPECT_EQ(shell(cmd, &out), 0) << cmd << "\n" << out;
    size_t drive = out.find("Z:\\");
    std::string flags = out.substr(0, drive == std::string::npos ? 0 : drive);
    std::string has;
    for (char c : std::string("RHS"))
      if (flags.find(c) != std::string::npos) has += c;
    return has;
  }

  void needwine() {
    if (wineloader().empty())
      GTEST_SKIP() << "sets attributes with Wine's attrib; the program is "
                      "not run under Wine";
  }
};

// Roots named outside any ANSI code page reach the walk as typed, whether
// given in full or relative to the working folder.
TEST_F(Windows, RootsOutsideTheAnsiCodePage) {
  const std::string src = "src-日本語-Ωψ-ф";
  const std::string dst = "dst-€-中";
  write(src + "/a.txt", "a", T0);
  write(src + "/ü-ж/b.txt", "b", T0 + SEC);
  mkdir(dst + "/_BRIMLAKE_");

  RunResult r = sync(src, dst, utc());
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(sorted(r.lines()), sorted({synced(at(src + "/a.txt")),
                                       synced(at(src + "/ü-ж/b.txt"))}));
  EXPECT_EQ(tree(dst, "_BRIMLAKE_"), tree(src));
  std::string log = read(dst + "/_BRIMLAKE_/log.htm");
  EXPECT_NE(log.find("synced: " + logged(at(src + "/ü-ж/b.txt"))),
            std::string::npos)
      << log;

  // The same roots, relative: the lines show them as typed.
  write(src + "/a.txt", "a2", T0 + 2 * SEC);
  RunResult rel = run({arg(src), arg(dst)}, utc());
  EXPECT_EQ(rel.code, 0);
  EXPECT_EQ(rel.lines(),
            std::vector<std::string>{"synced: " + narrowed(src + "\\a.txt")});
  EXPECT_EQ(read(dst + "/a.txt"), "a2");
  EXPECT_EQ(sync(src, dst).out, "");
}

// A file whose paths run well past MAX_PATH (260) is mirrored, saved as a
// version when it changes, and logged, all under the path as composed.
TEST_F(Windows, PathsLongerThanMaxPath) {
  std::string rel = "src";
  for (int i = 0; i < 5; i++) rel += "/" + std::string(55, (char)('a' + i));
  const std::string file = rel + "/file.txt";
  const std::string dstfile = "dst" + file.substr(3);
  ASSERT_GT(arg(at(file)).size(), 300u);
  mkdir("dst/_BRIMLAKE_");
  write(file, "old", T0);

  RunResult first = sync("src", "dst", utc());
  EXPECT_EQ(first.code, 0);
  EXPECT_EQ(first.lines(), std::vector<std::string>{synced(at(file))});
  EXPECT_EQ(read(dstfile), "old");
  EXPECT_EQ(mtime(dstfile), T0);

  write(file, "new", T0 + 10 * SEC);
  RunResult second = sync("src", "dst", utc());
  EXPECT_EQ(second.lines(), std::vector<std::string>{synced(at(file))});
  EXPECT_EQ(read(dstfile), "new");
  const std::string version = "dst/_BRIMLAKE_" + rel.substr(3) +
                              "/file.txt/" + stamp(T0, "UTC") + "/file.txt";
  ASSERT_GT(arg(at(version)).size(), 300u);
  EXPECT_EQ(read(version), "old");
  EXPECT_EQ(mtime(version), T0);

  std::vector<std::string> log = loglines(read("dst/_BRIMLAKE_/log.htm"));
  int seen = 0;
  for (const auto& l : log)
    if (l.find("synced: " + logged(at(file)) + "</font>") != std::string::npos)
      seen++;
  EXPECT_EQ(seen, 2) << read("dst/_BRIMLAKE_/log.htm");
  EXPECT_EQ(sync("src", "dst").out, "");
}

// A read-only or hidden source file (desktop.ini, say) is copied with its
// attributes, and when it changes its copy is saved and replaced like any
// other file.
TEST_F(Windows, ReadOnlyAndHiddenFilesAreUpdatedOnLaterRuns) {
  needwine();
  struct Case {
    const char* name;
    const char* flags;
    const char* want;
  };
  const Case cases[] = {{"readonly.txt", "+r", "R"},
                        {"hidden.txt", "+h", "H"},
                        {"desktop.ini", "+h +s", "HS"},
                        {"both.txt", "+r +h", "RH"}};
  mkdir("dst/_BRIMLAKE_");
  std::vector<std::string> all;
  for (const Case& c : cases) {
    write(std::string("src/") + c.name, "one", T0);
    attrib(c.flags, std::string("src/") + c.name);
    ASSERT_EQ(attributes(std::string("src/") + c.name), c.want) << c.name;
    all.push_back(synced(at(std::string("src/") + c.name)));
  }

  RunResult first = sync("src", "dst", utc());
  EXPECT_EQ(sorted(first.lines()), sorted(all));
  for (const Case& c : cases)
    EXPECT_EQ(attributes(std::string("dst/") + c.name), c.want) << c.name;

  // A later version of each source file; the attributes stay on it.
  for (const Case& c : cases) {
    std::string p = std::string("src/") + c.name;
    write(p, "two", T0 + 5 * SEC);
    ASSERT_EQ(attributes(p), c.want) << c.name;
  }
  RunResult second = sync("src", "dst", utc());
  EXPECT_EQ(sorted(second.lines()), sorted(all));
  for (const Case& c : cases) {
    std::string d = std::string("dst/") + c.name;
    EXPECT_EQ(read(d), "two") << c.name;
    EXPECT_EQ(mtime(d), T0 + 5 * SEC) << c.name;
    EXPECT_EQ(attributes(d), c.want) << c.name;
    std::string v = std::string("dst/_BRIMLAKE_/") + c.name + "/" +
                    stamp(T0, "UTC") + "/" + c.name;
    EXPECT_EQ(read(v), "one") << c.name;
  }
  EXPECT_EQ(sync("src", "dst").out, "");
}

// A wrong argument count shows the usage box, which returns even with no
// display to show it on; the exit code is 1 and nothing is touched. Roots
// too long are refused with 2.
TEST_F(Windows, UsageBoxReturnsAndExitsWithOne) {
  RunOptions headless;
  headless.env.push_back({"DISPLAY", ""});
  write("src/a.txt", "a", T0);
  const std::vector<std::vector<std::string>> wrong = {
      {}, {arg(at("src"))}, {arg(at("src")), arg(at("dst")), arg(at("x"))}};
  for (const auto& args : wrong) {
    RunResult r = run(args, headless);
    EXPECT_EQ(r.code, 1) << args.size() << " arguments";
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(exists("dst"));
  EXPECT_FALSE(exists("x"));

  const std::string longsrc = arg(at("src")) + "\\" + std::string(780, 's');
  const std::string longdst = arg(at("dst")) + "\\" + std::string(770, 'd');
  EXPECT_EQ(run({longsrc, arg(at("dst"))}, headless).code, 2);
  EXPECT_EQ(run({arg(at("src")), longdst}, headless).code, 2);
  EXPECT_FALSE(exists("dst"));
}

// With a display: the box is a window titled "brimlake" that holds the
// program until it is closed; Enter closes it, and the exit code is 1.
TEST_F(Windows, UsageBoxIsAWindowThatEnterCloses) {
  if (wineloader().empty())
    GTEST_SKIP() << "drives Wine's window; the program is not run under Wine";
  if (!hastool("xvfb-run") || !hastool("xdotool"))
    GTEST_SKIP() << "needs xvfb-run and xdotool";
  // A Wine server still up from a run without a display would keep the
  // box off this one: wait for it to go first.
  std::string server = wineloader();
  server = server.substr(0, server.rfind('/') + 1) + "wineserver";
  std::string ignored;
  if (access(server.c_str(), X_OK) == 0)
    shell("timeout 60 " + shq(server) + " -w", &ignored);
  const std::string script = at("box.sh");
  write("box.sh",
        "\"$@\" &\n"
        "pid=$!\n"
        "win=\n"
        "for i in $(seq 600); do\n"
        "  win=$(xdotool search --name '^brimlake$' 2>/dev/null | head -1)\n"
        "  [ -n \"$win\" ] && break\n"
        "  kill -0 $pid 2>/dev/null || break\n"
        "  sleep 0.1\n"
        "done\n"
        "if [ -z \"$win\" ]; then\n"
        "  kill $pid 2>/dev/null; wait $pid; echo \"no window, exit=$?\"; exit 3\n"
        "fi\n"
        "sleep 1\n"
        "kill -0 $pid 2>/dev/null || { echo 'gone before Enter'; exit 4; }\n"
        "xdotool windowfocus --sync \"$win\" 2>/dev/null\n"
        "xdotool key Return\n"
        "wait $pid\n"
        "echo \"exit=$?\"\n");
  std::string cmd = "timeout 120 xvfb-run -a bash " + shq(script);
  for (const auto& w : program()) cmd += " " + shq(w);
  cmd += " " + shq(arg(at("onlyone")));
  std::string out;
  int rc = shell(cmd, &out);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("exit=1\n"), std::string::npos) << out;
}

// A copy that fails part way (the disk fills) leaves the old destination
// as it was and no temporary file beside it.
class WindowsFullDisk : public Windows {
 protected:
  void SetUp() override {
    Windows::SetUp();
    if (IsSkipped()) return;
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
    mkdir("small");
    if (mount("tmpfs", at("small").c_str(), "tmpfs", 0, "size=256k") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here";
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) umount2(at("small").c_str(), MNT_DETACH);
    Windows::TearDown();
  }
  bool mounted_ = false;
};

TEST_F(WindowsFullDisk, FailedCopyKeepsTheOldDestination) {
  write("src/big.bin", std::string(1 << 20, 'n'), T0 + SEC);
  write("src/_brimlake_noversioncontrol_", "", T0);
  write("small/dst/big.bin", "old contents", T0);
  Tree before = tree("small/dst");
  RunResult r = sync("src", "small/dst");
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(sorted(r.lines()),
            sorted({failedcopy(112, at("src/big.bin")),
                    synced(at("src/_brimlake_noversioncontrol_"))}));
  EXPECT_EQ(tree("small/dst", "_brimlake_noversioncontrol_"), before);
  EXPECT_EQ(read("small/dst/big.bin"), "old contents");
}

}  // namespace
}  // namespace e2e
