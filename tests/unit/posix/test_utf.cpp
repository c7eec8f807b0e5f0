// Names as bytes: UTF-8 decoded, anything else carried byte by byte, so
// every byte string comes back exactly.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "posix.h"

using plat::WCHAR;
typedef std::basic_string<WCHAR> wstr;

static wstr widen(const std::string& s) {
  WCHAR out[1024];
  int n = plat::fromnative(out, 1024, s.data(), s.size());
  EXPECT_GE(n, 0);
  return n < 0 ? wstr() : wstr(out, (size_t)n);
}

static std::string narrow(const wstr& w) {
  char out[4096];
  int n = plat::tonative(out, sizeof out, w.c_str());
  EXPECT_GE(n, 0);
  return n < 0 ? std::string("<refused>") : std::string(out, (size_t)n);
}

TEST(Utf, ValidUtf8IsDecoded) {
  struct Case {
    const char* bytes;
    wstr units;
  } cases[] = {
      {"abc", {'a', 'b', 'c'}},
      {"\xC3\xA9", {0xE9}},
      {"\xDF\xBF", {0x7FF}},
      {"\xE0\xA0\x80", {0x800}},
      {"\xE2\x82\xAC", {0x20AC}},
      {"\xEF\xBF\xBD", {0xFFFD}},
      {"\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},
      {"\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(widen(c.bytes), c.units);
    EXPECT_EQ(narrow(c.units), c.bytes);
  }
}

TEST(Utf, InvalidBytesAreCarriedOneByOne) {
  struct Case {
    const char* what;
    std::string bytes;
    wstr units;
  } cases[] = {
      {"a lone byte above 0x7F", "\xFF", {0xDCFF}},
      {"a lone continuation byte", "a\x80z", {'a', 0xDC80, 'z'}},
      {"a cut sequence", "\xE2\x82", {0xDCE2, 0xDC82}},
      {"a cut sequence before ASCII", "\xC3x", {0xDCC3, 'x'}},
      {"an overlong slash", "\xC0\xAF", {0xDCC0, 0xDCAF}},
      {"an overlong three-byte form", "\xE0\x80\xAF", {0xDCE0, 0xDC80, 0xDCAF}},
      {"an encoded surrogate", "\xED\xA0\x80", {0xDCED, 0xDCA0, 0xDC80}},
      {"above U+10FFFF", "\xF4\x90\x80\x80",
       {0xDCF4, 0xDC90, 0xDC80, 0xDC80}},
      {"Latin-1 text", "caf\xE9", {'c', 'a', 'f', 0xDCE9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(widen(c.bytes), c.units);
    EXPECT_EQ(narrow(c.units), c.bytes);
  }
}

TEST(Utf, EveryTwoByteStringAndManyOthersRoundTrip) {
  for (int a = 1; a < 256; a++) {
    for (int b = 1; b < 256; b++) {
      std::string s = {(char)a, (char)b};
      ASSERT_EQ(narrow(widen(s)), s) << a << " " << b;
    }
  }
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> len(1, 16), byte(1, 255), pick(0, 3);
  const unsigned char lead[] = {0xC2, 0xE0, 0xED, 0xF0, 0xF4, 0xE2};
  for (int i = 0; i < 20000; i++) {
    std::string s;
    int n = len(rng);
    for (int j = 0; j < n; j++) {
      // Mostly bytes near the UTF-8 boundaries, to hit sequences.
      int p = pick(rng);
      if (p == 0)
        s += (char)lead[(size_t)byte(rng) % sizeof lead];
      else if (p == 1)
        s += (char)(0x80 + byte(rng) % 0x40);
      else
        s += (char)byte(rng);
    }
    ASSERT_EQ(narrow(widen(s)), s);
  }
}

TEST(Utf, LoneSurrogatesThatCarryNoByteAreRefused) {
  for (wstr w : {wstr{0xD800}, wstr{'a', 0xDBFF}, wstr{0xDC7F}, wstr{0xDD00},
                 wstr{0xDE00, 'x'}}) {
    char out[64];
    EXPECT_EQ(plat::tonative(out, sizeof out, w.c_str()), -1);
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_NAME);
  }
}

TEST(Utf, BuffersAreNeverOverrun) {
  // "a\xE2\x82\xAC" is two units and four bytes.
  WCHAR w[8];
  for (WCHAR& c : w) c = 0x2A;
  EXPECT_EQ(plat::fromnative(w, 2, "a\xE2\x82\xAC", 4), -1);
  EXPECT_EQ(plat::fromnative(w, 3, "a\xE2\x82\xAC", 4), 2);
  EXPECT_EQ(w[2], 0);
  EXPECT_EQ(w[3], 0x2A);
  // A pair needs both units and the terminator.
  EXPECT_EQ(plat::fromnative(w, 2, "\xF0\x9F\x98\x80", 4), -1);
  char b[8];
  for (char& c : b) c = '#';
  wstr s = {'a', 0x20AC};
  EXPECT_EQ(plat::tonative(b, 4, s.c_str()), -1);
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_FILENAME_EXCED_RANGE);
  EXPECT_EQ(plat::tonative(b, 5, s.c_str()), 4);
  EXPECT_EQ(b[4], 0);
  EXPECT_EQ(b[5], '#');
}

TEST(Utf, BlWidenArgumentRefusesWhatDoesNotFit) {
  WCHAR w[plat::PATHBUF];
  std::string arg(779, 'a');
  EXPECT_EQ(plat::BlWidenArgument(w, plat::PATHBUF, arg.c_str()), 779);
  arg += 'a';
  EXPECT_EQ(plat::BlWidenArgument(w, plat::PATHBUF, arg.c_str()), -1);
  EXPECT_EQ(plat::BlWidenArgument(w, plat::PATHBUF, "\xFF/x"), 3);
  EXPECT_EQ(w[0], 0xDCFF);
}
