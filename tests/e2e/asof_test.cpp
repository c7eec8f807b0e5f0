// brimlake-versions on stores made by real runs seconds apart: what "as of"
// gives back is what the destination held then, whatever times the copies
// carry; and runs, on the run log.
#include <time.h>
#include <unistd.h>

#include "harness.h"

namespace e2e {
namespace {

// A UTC calendar time in ns since 1970.
int64_t utcat(int y, int mo, int d) {
  struct tm t = {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  return (int64_t)timegm(&t) * SEC;
}

class AsOf : public Test {
 protected:
  void mirror() {
    RunResult r = sync("src", "dst", utc());
    ASSERT_EQ(r.code, 0) << r.out << r.err;
  }
  RunResult tool(const std::vector<std::string>& args) {
    return versions(args, utc());
  }
  // restore of the whole destination into a fresh folder out<n>; the extra
  // arguments follow.
  Tree restored(const std::vector<std::string>& extra, int* code) {
    std::string out = "out" + std::to_string(++outs_);
    std::vector<std::string> args = {"restore", arg(at("dst")), ".",
                                     arg(at(out))};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = tool(args);
    *code = r.code;
    EXPECT_EQ(r.code, 0) << r.err;
    return exists(out) ? tree(out) : Tree();
  }
  int outs_ = 0;
};

// The archive case, a rewrite that keeps its time and a file that first
// reached the destination later, in two runs a few seconds apart:
//   archive.txt  "v1", last written 2026-06-01, mirrored by run 1; then
//                the same file as unpacked from an archive, "v2 from the
//                archive", last written 2020-01-01, copied by run 2
//   kept.txt     "good", rewritten before run 2 as "damaged!" with the
//                same last-write time (only its size tells)
//   late.txt     last written 2020-01-01, first mirrored by run 2
TEST_F(AsOf, TheDestinationAsItStoodBetweenTwoRuns) {
  const int64_t june = utcat(2026, 6, 1), old = utcat(2020, 1, 1);
  const int64_t kept = utcat(2024, 5, 5) + 123456700;
  write("src/archive.txt", "v1", june);
  write("src/kept.txt", "good", kept);
  mirror();
  // The second of the restore lies after run 1 and, after the pause, before
  // run 2: whole seconds apart on every clock involved.
  const int64_t between = (now() / SEC + 1) * SEC;
  while (now() < between + 2 * SEC) usleep(100 * 1000);
  write("src/archive.txt", "v2 from the archive", old);
  write("src/kept.txt", "damaged!", kept);
  write("src/late.txt", "late", old);
  mirror();
  ASSERT_TRUE(exists("dst/_BRIMLAKE_/archive.txt"));
  ASSERT_TRUE(exists("dst/_BRIMLAKE_/kept.txt"));

  // Now, given or not, is the mirror byte for byte, times included.
  int code;
  const Tree mirror = tree("dst", "_BRIMLAKE_");
  EXPECT_EQ(restored({}, &code), mirror);
  EXPECT_EQ(restored({"--as-of", "now"}, &code), mirror);

  // Between the runs: the copies current then, with their own times.
  Tree then;
  then["archive.txt"] = {'f', "v1", june};
  then["kept.txt"] = {'f', "good", kept};
  EXPECT_EQ(restored({"--as-of", utctext(between)}, &code), then);

  // A path given whole, with <dst> as typed, or as a relative path of the
  // same folder.
  for (const std::string& d : {arg(at("dst")), std::string("dst")}) {
    std::string to = "k" + std::to_string(++outs_) + ".txt";
    RunResult k = tool({"restore", d, arg(at("dst/kept.txt")), arg(at(to)),
                        "--as-of", utctext(between)});
    EXPECT_EQ(k.code, 0) << d << ": " << k.err;
    EXPECT_EQ(read(to), "good") << d;
  }

  // Long before: archive.txt's v1 had not been written, and what replaced
  // it reached the destination only today.
  RunResult r = tool({"restore", arg(at("dst")), "archive.txt",
                      arg(at("early.txt")), "--as-of", "2021-01-01"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("nothing to restore"), std::string::npos) << r.err;
  EXPECT_FALSE(exists("early.txt"));

  // list names each saved version's save, after the pause.
  r = tool({"list", arg(at("dst")), "archive.txt"});
  EXPECT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(r.lines().size(), 2u) << r.out;
  EXPECT_EQ(r.lines()[0], "current\t19\tcurrent\t" + shown("archive.txt"));
  const std::string v = r.lines()[1];
  EXPECT_EQ(v.substr(0, v.find('\t')), stamp(june, "UTC"));
  std::string savedat = v.substr(v.find('\t', v.find('\t') + 1) + 1, 19);
  EXPECT_GT(savedat, utctext(between + SEC)) << v;
}

// ------------------------------------------------------------------ runs

class Runs : public AsOf {
 protected:
  const std::string log = "dst/_BRIMLAKE_/log.htm";
  static std::string start(const std::string& stampstr) {
    return logline("#000080", stampstr, "sync started");
  }
  static std::string done(const std::string& stampstr, int n, int m) {
    return logline("#000080", stampstr, finished(n, m));
  }
  static std::string green(const std::string& stampstr,
                           const std::string& path) {
    return logline("#008000", stampstr, "synced: " + path);
  }
  static std::string red(const std::string& stampstr, const std::string& t) {
    return logline("#800000", stampstr, t);
  }
};

// The three endings a run can have, one log per case, as brimlake writes
// its lines.
TEST_F(Runs, OneLinePerRunAndTheLastOnesEnding) {
  const std::string a = "2:00 17/12/2026", b = "2:00 18/12/2026",
                    c = "14:05 18/12/2026";
  const std::string clean = start(a) + green(a, "/src/x") + done(a, 1, 0);
  const std::string failing = start(b) + green(b, "/src/y") +
                              red(b, "5: failed to copy: /src/a&amp;b") +
                              red(b, "112: failed to backup: /dst/z") +
                              done(b, 1, 2);
  const std::string cut = start(c) + green(c, "/src/p") + green(c, "/src/q") +
                          red(c, "32: failed to copy: /src/r") +
                          "<font color=\"#008000\">14:05 18/12/2026 syn";
  const std::string l1 = "2026-12-17T02:00\t1 synced\t0 failed\tfinished";
  const std::string l2 = "2026-12-18T02:00\t1 synced\t2 failed\tfinished";
  const std::string l3 = "2026-12-18T14:05\t2 synced\t1 failed\tcut short";
  const struct {
    const char* name;
    std::string log;
    int code;
    std::vector<std::string> lines, last;  // runs; runs --last adds
  } cases[] = {
      {"clean last", failing + clean, 0, {l2, l1}, {}},
      {"failures last",
       clean + failing,
       3,
       {l1, l2},
       {"5: failed to copy: /src/a&b", "112: failed to backup: /dst/z"}},
      {"cut short last",
       clean + failing + cut,
       5,
       {l1, l2, l3},
       {"32: failed to copy: /src/r"}},
      {"text before the first run", "<p>notes</p>\r\n" + clean, 0, {l1}, {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    write(log, k.log, T0);
    RunResult r = tool({"runs", arg(at("dst"))});
    EXPECT_EQ(r.code, k.code) << r.err;
    EXPECT_EQ(r.lines(), k.lines);
    r = tool({"runs", arg(at("dst")), "--last"});
    EXPECT_EQ(r.code, k.code) << r.err;
    std::vector<std::string> want = k.lines;
    want.insert(want.end(), k.last.begin(), k.last.end());
    EXPECT_EQ(r.lines(), want);
  }
}

TEST_F(Runs, NoLogOrNoRunIsExitTwo) {
  mkdir("dst");
  RunResult r = tool({"runs", arg(at("dst"))});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("no run log"), std::string::npos) << r.err;
  write(log, "", T0);
  r = tool({"runs", arg(at("dst"))});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("records no run"), std::string::npos) << r.err;
}

// What real runs write reads back: a run that copied one file, and one
// whose copy failed.
TEST_F(Runs, TheLogOfRealRuns) {
  mkdir("dst/_BRIMLAKE_");  // so that the first run is logged too
  write("src/a.txt", "a", T0);
  mirror();
  RunResult r = tool({"runs", arg(at("dst"))});
  EXPECT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(r.lines().size(), 1u) << r.out;
  EXPECT_NE(r.lines()[0].find("\t1 synced\t0 failed\tfinished"),
            std::string::npos)
      << r.out;
  // A folder where the copy must go: its save fails, and so the copy.
  write("src/b.txt", "b", T0);
  mkdir("dst/b.txt");
  r = sync("src", "dst", utc());
  ASSERT_EQ(r.code, 3) << r.out;
  r = tool({"runs", arg(at("dst")), "--last"});
  EXPECT_EQ(r.code, 3) << r.err;
  ASSERT_EQ(r.lines().size(), 3u) << r.out;
  EXPECT_NE(r.lines()[1].find("\t0 synced\t1 failed\tfinished"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.lines()[2].find(": failed to backup: " + shown(at("dst/b.txt"))),
            std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace e2e
