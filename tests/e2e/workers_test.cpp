// Many files at once: a run with its default workers prints the lines, and
// writes the log lines, of a run on one thread, in the same order and
// byte for byte, and leaves the same trees behind.
#include <filesystem>
#include <regex>

#include "harness.h"

namespace e2e {
namespace {

class Workers : public Test {
 protected:
  // A tree with copies, saves, failed copies, failed saves and a folder
  // whose files are not saved, at t/.
  void build() {
    mkdir("t/dst/_BRIMLAKE_");  // so that the run has a log
    for (int f = 0; f < 24; f++) {
      std::string dir = "t/src/d" + std::to_string(f) + "/";
      std::string old = "t/dst/d" + std::to_string(f) + "/";
      for (int k = 0; k < 16; k++) {
        std::string name = "f" + std::to_string(k);
        write(dir + name, dir + name, T0 + SEC);
        // Some copies are there already, some older (saved, then
        // overwritten), the rest missing.
        if (k % 3 == 0) write(old + name, dir + name, T0 + SEC);
        if (k % 3 == 1) write(old + name, "old " + name, T0);
      }
      if (f % 5 == 0) write(dir + "sub/deeper/x", "x", T0);
    }
    // No saves in this folder: its old copies are simply overwritten.
    write("t/src/d3/_brimlake_noversioncontrol_", "", T0);
    // A destination that is a folder where the source has a file: its save
    // fails, and it stays.
    write("t/src/d7/clash", "file", T0 + SEC);
    mkdir("t/dst/d7/clash/inside");
    settime("t/dst/d7/clash", T0);  // the stamp its save is tried under
    // A destination file where the source has a folder: the folder's files
    // cannot be copied.
    write("t/src/d9/blocked/y", "y", T0);
    write("t/dst/d9/blocked", "a file", T0);
    // A file in the source root named like the version store.
    write("t/src/_BRIMLAKE_", "no", T0);
  }

  static std::string untimed(const std::string& log) {
    static const std::regex stamp(">[0-9]+:[0-9][0-9] [0-9]+/[0-9][0-9]/[0-9]+ ");
    return std::regex_replace(log, stamp, ">TIME ");
  }

  struct Outcome {
    RunResult r;
    std::string log;
    Tree dst;
  };
  Outcome once(const char* threads) {
    std::filesystem::remove_all(at("t"));
    build();
    RunOptions o;
    if (threads)
      o.env = {{"BRIMLAKE_THREADS", threads}};
    else
      o.unset = {"BRIMLAKE_THREADS"};
    Outcome out;
    out.r = sync("t/src", "t/dst", o);
    out.log = untimed(read("t/dst/_BRIMLAKE_/log.htm"));
    out.dst = tree("t/dst");
    out.dst.erase("_BRIMLAKE_/log.htm");  // its lines are compared above
    return out;
  }
};

TEST_F(Workers, LinesLogAndTreesAreThoseOfOneThread) {
  Outcome one = once("1");
  ASSERT_EQ(one.r.code, 3) << one.r.out;
  // The tree holds every kind of line.
  EXPECT_NE(one.r.out.find("synced: "), std::string::npos);
  EXPECT_NE(one.r.out.find("failed to copy"), std::string::npos);
  EXPECT_NE(one.r.out.find("failed to backup"), std::string::npos);
  for (const char* threads : {(const char*)nullptr, "4", "64"}) {
    SCOPED_TRACE(threads ? threads : "default");
    Outcome many = once(threads);
    EXPECT_EQ(many.r.code, one.r.code);
    EXPECT_EQ(many.r.out, one.r.out);
    EXPECT_EQ(many.log, one.log);
    EXPECT_EQ(many.dst.size(), one.dst.size());
    for (const auto& e : one.dst) {
      auto it = many.dst.find(e.first);
      if (it == many.dst.end())
        ADD_FAILURE() << e.first << " is missing";
      else
        EXPECT_EQ(it->second, e.second) << e.first;
    }
  }
}

}  // namespace
}  // namespace e2e
