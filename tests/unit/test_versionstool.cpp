// brimlake-versions' own rules, on the real platform layer of this build:
// which folder names are stamps, how paths are ordered, and which times
// --as-of takes.
#include "versions.h"  // before GoogleTest, which may bring <windows.h>
#include "tempname.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

wstr w(const std::string& s) {
  wstr out;
  for (char c : s) out += c == '/' ? plat::SEP : (WCHAR)(unsigned char)c;
  return out;
}

TEST(VersionsTool, StampNames) {
  for (const char* yes : {"20220110T080000", "20220110T080000-2",
                          "20220110T080000-13", "00000T000000",
                          "308271231T235959", "16010101T000000"})
    EXPECT_TRUE(isstamp(w(yes))) << yes;
  for (const char* no : {"", "20220110", "20220110T08000", "20220110T0800000",
                         "2022011T080000x", "20220110T080000-", "0000T000000",
                         "20220110t080000", "20220110T080000-2a",
                         "20220110T080000_2", "keep-me", "log.htm"})
    EXPECT_FALSE(isstamp(w(no))) << no;
}

TEST(VersionsTool, PathOrderIsPartByPart) {
  std::vector<std::string> in = {"a-b", "a/b", "a", "b", "a/b/c", "A", "a b",
                                 "ab"};
  std::vector<wstr> v;
  for (const auto& s : in) v.push_back(w(s));
  std::sort(v.begin(), v.end(), pathorder());
  std::vector<wstr> want;
  for (const char* s : {"A", "a", "a/b", "a/b/c", "a b", "a-b", "ab", "b"})
    want.push_back(w(s));
  EXPECT_EQ(v, want);
}

TEST(VersionsTool, TimeForms) {
  uint64_t a, b;
  // The four forms of one moment, or of its day's start.
  ASSERT_TRUE(parsetime("20220110T080000", &a));
  ASSERT_TRUE(parsetime("2022-01-10 08:00:00", &b));
  EXPECT_EQ(a, b);
  ASSERT_TRUE(parsetime("2022-01-10 08:00", &b));
  EXPECT_EQ(a, b);
  ASSERT_TRUE(parsetime("2022-01-10", &b));
  EXPECT_EQ(a - b, 8 * 3600 * TICKS_PER_SECOND);
  ASSERT_TRUE(parsetime("2022-01-10 08:00:01", &b));
  EXPECT_EQ(b - a, TICKS_PER_SECOND);
  ASSERT_TRUE(parsetime("2024-02-29", &b));
  for (const char* bad :
       {"", "2022-01-10 ", "2022-01-10 8:00", "2022-1-10", "22-01-10",
        "2022/01/10", "2022-01-10T08:00:00", "20220110 080000",
        "20220110T0800", "2022-02-29", "2100-02-29", "2022-02-30",
        "2022-04-31", "2022-00-10", "2022-01-00", "2022-01-10 24:00",
        "2022-01-10 23:60", "2022-01-10 23:59:60", "1600-12-31", "+022-01-10",
        "2022-01-10 08:00:00.5", "now"})
    EXPECT_FALSE(parsetime(bad, &b)) << "'" << bad << "'";
}

// Only the root entry named like the run log moves, with all below it; on
// Windows in any letter case, as names are compared there.
TEST(VersionsTool, TheRootLogHtmIsKeptOneFolderDown) {
  const bool anycase = plat::BlSameName(w("Log.HTM").c_str(), LOGNAME);
  const struct {
    const char* rel;
    const char* stored;
  } cases[] = {{"log.htm", "_BRIMLAKE_/log.htm"},
               {"log.htm/a.txt", "_BRIMLAKE_/log.htm/a.txt"},
               {"sub/log.htm", "sub/log.htm"},
               {"log.html", "log.html"},
               {"xlog.htm", "xlog.htm"},
               {"", ""},
               {"Log.HTM", anycase ? "_BRIMLAKE_/Log.HTM" : "Log.HTM"}};
  for (const auto& c : cases)
    EXPECT_EQ(storerel(w(c.rel)), w(c.stored)) << c.rel;
}

TEST(VersionsTool, TemporaryNames) {
  const std::string p = std::string(1, plat::TEMPLEAD) + "bl";
  for (const std::string& yes : {p + "0a1b2c3d.tmp", p + "00000000.tmp"})
    EXPECT_TRUE(istemporary(w(yes))) << yes;
  for (const std::string& no :
       {p + "0a1b2c3.tmp", p + "0a1b2c3d0.tmp", p + "0A1B2C3D.tmp",
        p + "0a1b2c3g.tmp", p + "0a1b2c3d.tm", p + "0a1b2c3d.clk",
        "x" + p.substr(1) + "0a1b2c3d.tmp", std::string("doc.txt"),
        std::string("")})
    EXPECT_FALSE(istemporary(w(no))) << no;
}

}  // namespace
