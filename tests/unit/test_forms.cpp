// How a path reaches the console: escaped controls, and on consoles of one
// byte per unit, '?' for what does not fit.
#include "fixture.h"
#include "forms.h"
#include "mirror.h"

using fake::P;
using fake::U;
using fake::wstr;
using ::testing::ElementsAre;

typedef Core Forms;

static std::string console(const wstr& s) {
  char out[512];
  int pos = 0;
  EXPECT_TRUE(consoleform(out, sizeof out, &pos, s.c_str()));
  return std::string(out, (size_t)pos);
}

TEST_F(Forms, ControlCharactersAreEscaped) {
  struct Case {
    wstr in;
    const char* out;
  } cases[] = {
      {U("a\x1b[2Jb"), "a\\x1b[2Jb"},
      {U("\x01\x07\x08\x09\x0a\x0d\x1f"), "\\x01\\x07\\x08\\x09\\x0a\\x0d\\x1f"},
      {U("\x7f"), "\\x7f"},
      {wstr{0x80, 0x9B, 0x9F}, "\\x80\\x9b\\x9f"},
      {U(" ~plain!"), " ~plain!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(console(c.in), c.out);
  }
}

// Where a backslash is a name's own character it is shown as two, so that
// a name holding the text \x41 cannot pass for an escaped byte; where it is
// the separator it is shown as itself.
TEST_F(Forms, ABackslashInANameIsShownDoubledWhereItIsNotTheSeparator) {
  const bool doubled = plat::SHOWN_BACKSLASH_DOUBLED;
  EXPECT_EQ(plat::SEP != (WCHAR)'\\', doubled);
  EXPECT_EQ(console(U("\\x41")), doubled ? "\\\\x41" : "\\x41");
  EXPECT_EQ(console(U("a\\\x1b")), doubled ? "a\\\\\\x1b" : "a\\\\x1b");
}

TEST_F(Forms, WhatLiesAboveAsciiDependsOnTheConsole) {
  struct Case {
    wstr in;
    const char* utf8;
    const char* bytes;
  } cases[] = {
      {wstr{0xE9}, "\xC3\xA9", "\xE9"},
      {wstr{0xA0, 0xFF}, "\xC2\xA0\xC3\xBF", "\xA0\xFF"},
      {wstr{0x20AC}, "\xE2\x82\xAC", "?"},
      {wstr{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80", "??"},
      {wstr{0xD83D, 'x'}, "?x", "?x"},
      {wstr{0xDE00}, "?", "?"},
      // An undecodable byte carried as U+DC80 + byte.
      {wstr{0xDCFF, 0xDC80}, "\\xff\\x80", "??"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(plat::CONSOLE_UTF8 ? c.utf8 : c.bytes);
    EXPECT_EQ(console(c.in), plat::CONSOLE_UTF8 ? c.utf8 : c.bytes);
  }
}

TEST_F(Forms, AConsoleLineIsCutButAlwaysEnds) {
  wstr path = P("/s/") + wstr(400, (WCHAR)0x1b);
  for (int cap : {1, 10, 37, 100}) {
    SCOPED_TRACE(cap);
    std::vector<char> out((size_t)cap + 16, '#');
    int n = formatconsoleline(out.data(), cap, LOG_COPYFAILED, 206,
                              path.c_str(), nullptr);
    ASSERT_LE(n, cap);
    ASSERT_GE(n, 1);
    EXPECT_EQ(out[(size_t)n - 1], '\n');
    for (size_t i = (size_t)cap; i < out.size(); i++) ASSERT_EQ(out[i], '#');
    std::string s(out.data(), (size_t)n - 1);
    // An escape is written whole or not at all.
    size_t bs = s.rfind('\\');
    if (bs != std::string::npos) EXPECT_EQ(s.size() - bs, 4u) << s;
  }
}

TEST_F(Forms, ANameCannotDriveTheTerminal) {
  wstr hostile = U("x\x1b]0;title\x07\x1b[2J\x9b" "31m");
  fs().file(P("/src/") + hostile, "x", T1);
  fs().fail("CopyFileW", 5);
  EXPECT_EQ(mirror(), 3);
  // Compared as written: on Windows the separator is a backslash too.
  EXPECT_EQ(fs().out(), nat("5: failed to copy /src/") +
                            "x\\x1b]0;title\\x07\\x1b[2J\\x9b31m\n");
  for (char c : fs().out())
    EXPECT_FALSE((unsigned char)c < 0x20 && c != '\n') << (int)c;
}

TEST_F(Forms, ConsoleLinesHaveNoColonAfterCopyButOneAfterBackup) {
  char out[256];
  wstr p = P("/p");
  int n = formatconsoleline(out, sizeof out, LOG_COPYFAILED, 5, p.c_str(),
                            nullptr);
  EXPECT_EQ(std::string(out, (size_t)n), "5: failed to copy " + nat("/p") + "\n");
  n = formatconsoleline(out, sizeof out, LOG_BACKUPFAILED, 5, p.c_str(),
                        nullptr);
  EXPECT_EQ(std::string(out, (size_t)n),
            "5: failed to backup: " + nat("/p") + "\n");
  n = formatconsoleline(out, sizeof out, LOG_SYNCED, 0, p.c_str(), nullptr);
  EXPECT_EQ(std::string(out, (size_t)n), "synced: " + nat("/p") + "\n");
}
