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

// The start of a local calendar time, as parsetime reads it.
uint64_t start(const std::string& text, uint64_t now = 0) {
  moment m;
  EXPECT_TRUE(parsetime(text, now, &m)) << text;
  EXPECT_FALSE(m.now);
  return m.last - (TICKS_PER_SECOND - 1);
}

TEST(VersionsTool, TimeForms) {
  // The calendar forms of one moment, or of its day's start; each stands
  // for its whole second.
  const uint64_t a = start("20220110T080000");
  for (const char* same : {"2022-01-10 08:00:00", "2022-01-10 08:00",
                           "2022-01-10T08:00", "2022-01-10T08:00:00"})
    EXPECT_EQ(start(same), a) << same;
  EXPECT_EQ(a - start("2022-01-10"), 8 * 3600 * TICKS_PER_SECOND);
  EXPECT_EQ(start("2022-01-10T08:00:01") - a, TICKS_PER_SECOND);
  start("2024-02-29");
  moment m;
  for (const char* bad :
       {"", "2022-01-10 ", "2022-01-10 8:00", "2022-1-10", "22-01-10",
        "2022/01/10", "20220110 080000", "2022-01-10T08", "2022-01-10T8:00",
        "2022-01-10t08:00", "20220110T0800", "2022-02-29", "2100-02-29",
        "2022-02-30", "2022-04-31", "2022-00-10", "2022-01-00",
        "2022-01-10 24:00", "2022-01-10 23:60", "2022-01-10 23:59:60",
        "1600-12-31", "+022-01-10", "2022-01-10 08:00:00.5", "Now", "now ",
        "today", "-3", "-d", "3d", "-3w", "-3D", "- 3d", "-1234567890d",
        "-3dd", "yesterday 08:00"})
    EXPECT_FALSE(parsetime(bad, a, &m)) << "'" << bad << "'";
}

TEST(VersionsTool, TimesRelativeToNow) {
  // Local noon, whatever zone the tests run in.
  const uint64_t now = start("2022-01-10 12:00");
  moment m;
  ASSERT_TRUE(parsetime("now", now, &m));
  EXPECT_TRUE(m.now);
  EXPECT_EQ(m.last, now);
  const struct {
    const char* text;
    uint64_t ago;
  } cases[] = {{"-0d", 0},
               {"-3d", 3 * TICKS_PER_DAY},
               {"-2h", 2 * 3600 * TICKS_PER_SECOND},
               {"-90m", 90 * 60 * TICKS_PER_SECOND},
               {"-400d", 400 * TICKS_PER_DAY}};
  for (const auto& c : cases) {
    ASSERT_TRUE(parsetime(c.text, now, &m)) << c.text;
    EXPECT_FALSE(m.now) << c.text;
    EXPECT_EQ(m.last, now - c.ago) << c.text;
  }
  // Yesterday is 00:00 of the local day before, a whole second.
  EXPECT_EQ(start("yesterday", now), start("2022-01-09"));
  EXPECT_EQ(start("yesterday", start("2022-03-01 00:00:30")),
            start("2022-02-28"));
  // Shown times read back as the second they show.
  EXPECT_EQ(localtext(now), "2022-01-10T12:00:00");
  EXPECT_EQ(start(localtext(now + 5)), now);
}

// A file's copies in save order, newest first, and which was current when.
TEST(VersionsTool, TheCopyCurrentAtATime) {
  const uint64_t S = TICKS_PER_SECOND;
  // v1 last written at 10, saved at 100; v2 written at 5 (an older time),
  // saved at 200; the mirror's copy since 200.
  std::vector<copyinfo> three = {
      {wstr(), wstr(), 7 * S, 1, 0, 0},
      {w("20000101T000005"), wstr(), 5 * S, 2, 200 * S, 0},
      {w("20000101T000010"), wstr(), 10 * S, 3, 100 * S, 0}};
  const struct {
    uint64_t at;
    int want;
  } cases[] = {{9 * S, -1},   // before v1 was written: nothing there
               {10 * S, 2},   {99 * S, 2},  {100 * S - 1, 2},
               {100 * S, 1},  // saved away: its successor from then on
               {150 * S, 1},  {200 * S, 0}, {~0ull, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(currentat(three, c.at), c.want) << c.at;

  // The mirror's copy alone: from when it arrived.
  std::vector<copyinfo> alone = {{wstr(), wstr(), 7 * S, 1, 0, 50 * S}};
  EXPECT_EQ(currentat(alone, 50 * S - 1), -1);
  EXPECT_EQ(currentat(alone, 50 * S), 0);

  // A saved version written after it was saved (a time in the future):
  // current from its save, never before.
  std::vector<copyinfo> future = {
      {wstr(), wstr(), 7 * S, 1, 0, 0},
      {w("20300101T000000"), wstr(), 900 * S, 2, 100 * S, 0},
      {w("20000101T000000"), wstr(), 1 * S, 3, 50 * S, 0}};
  EXPECT_EQ(currentat(future, 60 * S), 1);
  EXPECT_EQ(currentat(future, 40 * S), 2);

  // With the mirror's copy gone, nothing is known after the last save.
  std::vector<copyinfo> gone = {three[1], three[2]};
  EXPECT_EQ(currentat(gone, 150 * S), 0);
  EXPECT_EQ(currentat(gone, 200 * S), -1);
  EXPECT_EQ(currentat({}, 1), -1);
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
