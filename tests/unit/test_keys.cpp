// The keys of names: one for any two spellings a file system blind to case
// may take for one name, different ones for names that differ in more; and
// the keys met in each folder visit.
#include <gtest/gtest.h>

#include <string>

#include "keys.h"

namespace {

typedef std::basic_string<WCHAR> wstr;

// A name from UTF-16 code units.
wstr W(std::initializer_list<unsigned> units) {
  wstr s;
  for (unsigned u : units) s += (WCHAR)u;
  return s;
}
wstr A(const char* s) {
  wstr w;
  for (; *s; s++) w += (WCHAR)(unsigned char)*s;
  return w;
}

TEST(Keys, SpellingsOneFileSystemOrAnotherTakesForOneShareAKey) {
  const struct {
    const char* why;
    wstr a, b;
  } same[] = {
      {"ASCII case", A("Report.txt"), A("rEPORT.TXT")},
      {"a path", A("/d/Sub/x.TXT"), A("/D/sub/X.txt")},
      {"Kelvin sign", W({0x212A, 'e', 'l', 'v', 'i', 'n'}), A("kelvin")},
      {"long s", W({'a', 0x017F}), A("AS")},
      {"dotless i", W({0x0131, 'd'}), A("Id")},
      {"sharp s", W({'s', 't', 'r', 'a', 0x00DF, 'e'}), A("STRASSE")},
      {"capital sharp s", W({0x1E9E}), A("ss")},
      {"ligature", W({0xFB01, 'l', 'e'}), A("FILE")},
      {"Greek question mark", W({'a', 0x037E}), A("a;")},
      {"NFC and NFD",  W({'c', 'a', 'f', 0xE9, '.', 't'}),
       W({'C', 'A', 'F', 'E', 0x0301, '.', 't'})},
      {"Latin-1 case", W({'x', 0xC9}), W({'X', 0xE9})},
      {"not equal", W({'a', 0x2260, 'b'}), W({'a', '=', 0x0338, 'b'})},
      {"Greek sigmas", W({0x03A3, '1'}), W({0x03C2, '1'})},
      {"Hangul syllable and its jamo", W({0xD55C, '.', 'x'}),
       W({0x1112, 0x1161, 0x11AB, '.', 'x'})},
      {"full folding to two letters", W({0x1F80}), W({0x1F00, 0x03B9})},
      {"capital I with dot, folded", W({0x0130}), W({'i', 0x0307})},
      {"Cyrillic case", W({0x0416, 0x0439}), W({0x0436, 0x0438, 0x0306})},
      {"Ohm sign and omega", W({0x2126}), W({0x03C9})},
      {"Angstrom sign and a with ring", W({0x212B}), W({0xE5})},
      {"compatibility ideograph", W({0xF900}), W({0x8C48})},
      {"kana with voicing mark", W({0x304C}), W({0x304B, 0x3099})},
      {"a character beyond the BMP", W({0xD801, 0xDC00}), W({0xD801, 0xDC28})},
  };
  for (const auto& c : same)
    EXPECT_EQ(foldkey(c.a.c_str()), foldkey(c.b.c_str())) << c.why;
}

TEST(Keys, NamesThatDifferInMoreHaveTheirOwnKeys) {
  const struct {
    const char* why;
    wstr a, b;
  } differ[] = {
      {"another letter", A("a.txt"), A("b.txt")},
      {"another digit", W({0xE9, '1'}), W({0xE9, '2'})},
      {"Cyrillic a and Latin a", W({0x0430}), A("a")},
      {"two Cyrillic letters", W({0x044F, '.', 'x'}), W({0x044E, '.', 'x'})},
      {"two CJK ideographs", W({0x4E00}), W({0x4E8C})},
      {"another folder", A("/d/a/x"), A("/d/b/x")},
      {"a letter more", A("ab"), A("abc")},
      {"punctuation apart", A("a.b"), A("ab.")},
  };
  for (const auto& c : differ)
    EXPECT_NE(foldkey(c.a.c_str()), foldkey(c.b.c_str())) << c.why;
}

TEST(Keys, EachVisitMeetsItsOwnKeysAndLosesThemAtItsEnd) {
  keyset outer, inner;
  keysbegin(&outer);
  EXPECT_FALSE(keysmet(&outer, 7));
  EXPECT_TRUE(keysmet(&outer, 7));
  EXPECT_FALSE(keysmet(&outer, 0));  // any value is a key
  EXPECT_TRUE(keysmet(&outer, 0));
  keysbegin(&inner);
  EXPECT_FALSE(keysmet(&inner, 7));
  // Many keys: the table grows, and keeps what it held.
  for (uint32_t k = 100; k < 20100; k++)
    EXPECT_FALSE(keysmet(&inner, k * 7919u));
  for (uint32_t k = 100; k < 20100; k += 997)
    EXPECT_TRUE(keysmet(&inner, k * 7919u));
  keysend(&inner);
  EXPECT_TRUE(keysmet(&outer, 7));
  EXPECT_FALSE(keysmet(&outer, 8));
  // The outer visit grows over where the inner one was.
  for (uint32_t k = 1; k < 5000; k++)
    EXPECT_FALSE(keysmet(&outer, k * 104729u));
  EXPECT_TRUE(keysmet(&outer, 7));
  keysend(&outer);
  keysbegin(&outer);
  EXPECT_FALSE(keysmet(&outer, 7));
  keysend(&outer);
}

}  // namespace
