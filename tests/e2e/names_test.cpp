// Names as bytes: round trips, and how they are shown on the console.
#include <algorithm>

#include "harness.h"

namespace e2e {
namespace {

// Whether s holds a byte that a terminal would act on.
bool hasterminalcontrol(const std::string& s) {
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = (unsigned char)s[i];
    if (c == '\n') continue;
    if (onwindows() && c == '\r' && i + 1 < s.size() && s[i + 1] == '\n')
      continue;
    if (c < 0x20 || c == 0x7f) return true;
    // C1 controls: raw bytes (Latin-1 output) or UTF-8 encoded.
    if (onwindows() && c >= 0x80 && c <= 0x9f) return true;
    if (c == 0xc2 && i + 1 < s.size() && (unsigned char)s[i + 1] >= 0x80 &&
        (unsigned char)s[i + 1] <= 0x9f)
      return true;
  }
  return false;
}

class Names : public Test {
 protected:
  // Copies each name as a file and as a folder holding a file, then checks
  // that the destination has the same bytes and the console the escaped
  // form, and that a second run finds nothing to do.
  void roundtrip(const std::vector<std::string>& names) {
    std::vector<std::string> want;
    for (size_t i = 0; i < names.size(); i++) {
      // Distinct times, each a whole number of the 100 ns a copy keeps.
      write("src/" + names[i], "file " + std::to_string(i),
            T0 + (int64_t)i * 100);
      write("src/d" + std::to_string(i) + names[i] + "/in", "nested", T0);
      want.push_back(synced(at("src/" + names[i])));
      want.push_back(synced(at("src/d" + std::to_string(i) + names[i] + "/in")));
    }
    RunResult r = sync("src", "dst");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(sorted(r.lines()), sorted(want));
    EXPECT_FALSE(hasterminalcontrol(r.out)) << r.out;
    EXPECT_FALSE(hasterminalcontrol(r.err)) << r.err;
    EXPECT_EQ(tree("dst"), tree("src"));
    RunResult again = sync("src", "dst");
    EXPECT_EQ(again.out, "");
  }
};

TEST_F(Names, UnicodeNamesRoundTrip) {
  // Latin-1, beyond Latin-1, astral (a surrogate pair on Windows), and a C1
  // control character, which must be escaped like any control.
  roundtrip({"caf\xc3\xa9.txt", "\xe4\xb8\xad\xe6\x96\x87",
             "smile\xf0\x9f\x98\x80", "c1\xc2\x9b[2J", "nbsp\xc2\xa0x"});
}

TEST_F(Names, BytesThatAreNotUtf8RoundTripAndAreShownEscaped) {
  E2E_SKIP_ON_WINDOWS("names that are not UTF-8");
  roundtrip({"latin1-caf\xe9", "\xff\xfe", "trunc\xe4\xb8", "overlong\xc0\xaf",
             "surrogate\xed\xa0\x80", "cont\x80\x80"});
  // Spot-check the escaped form itself rather than only the harness's idea
  // of it.
  write("src2/x\xe9y", "", T0);
  RunResult r = sync("src2", "dst2");
  EXPECT_EQ(r.lines(),
            std::vector<std::string>{"synced: " + at("src2") + "/x\\xe9y"});
}

TEST_F(Names, TerminalControlsInNamesNeverReachTheConsoleRaw) {
  const std::vector<std::string> names = {
      "esc\x1b]0;title\x07", "clear\x1b[2J\x1b[H", "bell\x07", "cr\rover",
      "tab\tx", "del\x7f", "nl\nname"};
  if (onwindows()) {
    // Such names are not valid Windows names: Wine lists them but cannot
    // copy them. What matters is how they are shown.
    for (const auto& n : names) write("src/" + n, "x", T0);
    RunResult r = sync("src", "dst");
    EXPECT_FALSE(hasterminalcontrol(r.out)) << r.out;
    std::vector<std::string> lines = r.lines();
    EXPECT_EQ(lines.size(), names.size());
    for (const auto& n : names) {
      std::string tail = " " + shown(at("src/" + n));
      EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                              [&](const std::string& l) {
                                return l.size() >= tail.size() &&
                                       l.compare(l.size() - tail.size(),
                                                 tail.size(), tail) == 0;
                              }),
                1)
          << tail;
    }
    return;
  }
  roundtrip(names);
  write("src2/a\x1b[31mb", "", T0);
  RunResult r = sync("src2", "dst2");
  EXPECT_EQ(r.lines(),
            std::vector<std::string>{"synced: " + at("src2") + "/a\\x1b[31mb"});
}

TEST_F(Names, BackslashIsAnOrdinaryCharacter) {
  E2E_SKIP_ON_WINDOWS("backslashes in names");
  roundtrip({"back\\slash", "trailing\\", "\\lead"});
}

TEST_F(Names, LongestNameFits) {
  roundtrip({std::string(255 - 2, 'n')});  // "d0" + name for the folder
}

}  // namespace
}  // namespace e2e
