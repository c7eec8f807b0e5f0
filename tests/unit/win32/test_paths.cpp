// The Windows layer's path form: what the API is given for each path the
// core composes.
#include "win32.h"  // before GoogleTest, which may bring <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace {

std::wstring apiform(const std::wstring& p, int cap = plat::EXTBUF) {
  std::wstring out((size_t)cap, L'#');
  if (!plat::apipath(&out[0], cap, p.c_str())) return L"<refused>";
  return std::wstring(out.c_str());
}

std::wstring cwd() {
  wchar_t buf[4096];
  DWORD n = ::GetCurrentDirectoryW(4096, buf);
  std::wstring s(buf, n);
  if (!s.empty() && s.back() == L'\\') s.pop_back();
  return s;
}

struct Case {
  const wchar_t* path;
  const wchar_t* api;
};

TEST(ApiPath, FullPathsGetTheExtendedLengthPrefix) {
  const Case cases[] = {
      {L"Z:\\a\\b", L"\\\\?\\Z:\\a\\b"},
      {L"c:\\x", L"\\\\?\\c:\\x"},
      {L"Z:\\", L"\\\\?\\Z:\\"},
      {L"Z:\\dir\\*.*", L"\\\\?\\Z:\\dir\\*.*"},
      // Names Win32 would trim or reinterpret stay as they are.
      {L"Z:\\a\\name.", L"\\\\?\\Z:\\a\\name."},
      {L"Z:\\a\\name ", L"\\\\?\\Z:\\a\\name "},
      {L"Z:\\a\\con", L"\\\\?\\Z:\\a\\con"},
      {L"\\\\server\\share\\x\\y", L"\\\\?\\UNC\\server\\share\\x\\y"},
      {L"\\\\server\\share", L"\\\\?\\UNC\\server\\share"},
      // A bare drive is its root: the core composes "Z:\name" under it.
      {L"Z:", L"\\\\?\\Z:\\"},
      // Already extended or a device: unchanged.
      {L"\\\\?\\Z:\\a", L"\\\\?\\Z:\\a"},
      {L"\\\\?\\UNC\\s\\h\\a", L"\\\\?\\UNC\\s\\h\\a"},
      {L"\\\\.\\pipe\\p", L"\\\\.\\pipe\\p"},
      {L"\\??\\Z:\\a", L"\\??\\Z:\\a"},
  };
  for (const Case& c : cases) EXPECT_EQ(apiform(c.path), c.api) << c.path;
}

TEST(ApiPath, PathsThatAreNotPlainAreMadeFullFirst) {
  const Case cases[] = {
      {L"Z:\\a\\..\\b", L"\\\\?\\Z:\\b"},
      {L"Z:\\a\\.\\b", L"\\\\?\\Z:\\a\\b"},
      {L"Z:/a/b", L"\\\\?\\Z:\\a\\b"},
      {L"Z:\\a\\\\b", L"\\\\?\\Z:\\a\\b"},
      {L"//server/share/x", L"\\\\?\\UNC\\server\\share\\x"},
  };
  for (const Case& c : cases) EXPECT_EQ(apiform(c.path), c.api) << c.path;
}

TEST(ApiPath, RelativePathsAreResolvedAgainstTheWorkingFolder) {
  std::wstring here = cwd();
  ASSERT_GE(here.size(), 2u);
  EXPECT_EQ(apiform(L"a\\b"), L"\\\\?\\" + here + L"\\a\\b");
  EXPECT_EQ(apiform(L".\\a"), L"\\\\?\\" + here + L"\\a");
  // Drive-relative, on the working folder's own drive.
  std::wstring drive = here.substr(0, 2);
  EXPECT_EQ(apiform(drive + L"a"), L"\\\\?\\" + here + L"\\a");
  // Rooted on the current drive.
  EXPECT_EQ(apiform(L"\\top\\x"), L"\\\\?\\" + drive + L"\\top\\x");
}

TEST(ApiPath, ResultsThatDoNotFitAreRefused) {
  std::wstring p = L"Z:\\" + std::wstring(100, L'n');
  const int exact = 4 + (int)p.size() + 1;  // prefix, path, terminator
  EXPECT_EQ(apiform(p, exact), L"\\\\?\\" + p);
  ::SetLastError(0);
  EXPECT_EQ(apiform(p, exact - 1), L"<refused>");
  EXPECT_EQ(::GetLastError(), (DWORD)ERROR_FILENAME_EXCED_RANGE);
  // Longer than any path the system takes.
  std::wstring huge = L"a\\" + std::wstring(40000, L'x');
  EXPECT_EQ(apiform(huge), L"<refused>");
}

// Once the core has told the layer of its roots, only the roots are made
// full: every name the core appends is taken literally, however the root
// was spelled.
class ApiPathRoots : public ::testing::Test {
 protected:
  void TearDown() override { plat::forgetroots(); }
};

TEST_F(ApiPathRoots, NamesAfterAKnownRootAreTakenLiterally) {
  std::wstring here = cwd();
  plat::BlUseRoot(L"src");
  plat::BlUseRoot(L"..\\out/dst");
  std::wstring parent = here.substr(0, here.rfind(L'\\'));
  const std::wstring names[] = {L"a.", L"b ", L"con", L"nul.txt", L"x\\..\\y",
                                L"sub\\c.", L"*.*"};
  for (const std::wstring& n : names) {
    EXPECT_EQ(apiform(L"src\\" + n), L"\\\\?\\" + here + L"\\src\\" + n) << n;
    EXPECT_EQ(apiform(L"..\\out/dst\\" + n),
              L"\\\\?\\" + parent + L"\\out\\dst\\" + n)
        << n;
  }
  // The root itself, as the folder it names.
  EXPECT_EQ(apiform(L"src"), L"\\\\?\\" + here + L"\\src");
  // A path that only starts with the same letters is not under the root.
  EXPECT_EQ(apiform(L"srcx\\a."), L"\\\\?\\" + here + L"\\srcx\\a");
  // Without the roots, the old conversion (which trims) applies again.
  plat::forgetroots();
  EXPECT_EQ(apiform(L"src\\a."), L"\\\\?\\" + here + L"\\src\\a");
}

TEST_F(ApiPathRoots, RootsOfEverySpelling) {
  std::wstring here = cwd();
  std::wstring drive = here.substr(0, 2);
  struct RootCase {
    std::wstring root;  // as the core holds it, stripped
    std::wstring self;  // what the root itself becomes
    std::wstring under; // what root\\con. becomes
  } cases[] = {
      {L"Z:\\m\\.\\s", L"\\\\?\\Z:\\m\\s", L"\\\\?\\Z:\\m\\s\\con."},
      {L"Z:/m/s", L"\\\\?\\Z:\\m\\s", L"\\\\?\\Z:\\m\\s\\con."},
      {L"Z:\\m\\s", L"\\\\?\\Z:\\m\\s", L"\\\\?\\Z:\\m\\s\\con."},
      // A drive typed with its backslash: the drive's root.
      {L"Z:", L"\\\\?\\Z:\\", L"\\\\?\\Z:\\con."},
      // A lone backslash typed: the current drive's root.
      {L"", L"\\\\?\\" + drive + L"\\", L"\\\\?\\" + drive + L"\\con."},
      {L"\\\\server\\share", L"\\\\?\\UNC\\server\\share",
       L"\\\\?\\UNC\\server\\share\\con."},
      {L"\\\\?\\Z:\\m", L"\\\\?\\Z:\\m", L"\\\\?\\Z:\\m\\con."},
  };
  for (const RootCase& c : cases) {
    plat::forgetroots();
    plat::BlUseRoot(c.root.c_str());
    EXPECT_EQ(apiform(c.root), c.self) << c.root;
    EXPECT_EQ(apiform(c.root + L"\\con."), c.under) << c.root;
  }
}

TEST_F(ApiPathRoots, TheLongerOfTwoRootsWins) {
  // A destination typed inside the source, with a part that is made full.
  plat::BlUseRoot(L"Z:\\t");
  plat::BlUseRoot(L"Z:\\t\\x\\..\\out");
  EXPECT_EQ(apiform(L"Z:\\t\\x\\..\\out\\f"), L"\\\\?\\Z:\\t\\out\\f");
  EXPECT_EQ(apiform(L"Z:\\t\\x\\..\\f"), L"\\\\?\\Z:\\t\\x\\..\\f");
}

TEST(BlSameName, IgnoresCaseAsTheFileSystemDoes) {
  EXPECT_TRUE(plat::BlSameName(L"_BRIMLAKE_", L"_BRIMLAKE_"));
  EXPECT_TRUE(plat::BlSameName(L"_brimlake_", L"_BRIMLAKE_"));
  EXPECT_TRUE(plat::BlSameName(L"_BrImLaKe_", L"_BRIMLAKE_"));
  EXPECT_FALSE(plat::BlSameName(L"_BRIMLAKE", L"_BRIMLAKE_"));
  EXPECT_FALSE(plat::BlSameName(L"_BRIMLAKE_ ", L"_BRIMLAKE_"));
  EXPECT_TRUE(plat::BlSameName(L"\x00e9t\x00e9", L"\x00c9T\x00c9"));
}

TEST(BlWidenArgument, CopiesWithinTheBuffer) {
  plat::WCHAR buf[8];
  EXPECT_EQ(plat::BlWidenArgument(buf, 8, L"Z:\\ab\x65e5"), 6);
  EXPECT_EQ(std::wstring(buf), L"Z:\\ab\x65e5");
  EXPECT_EQ(plat::BlWidenArgument(buf, 8, L"1234567"), 7);
  EXPECT_EQ(plat::BlWidenArgument(buf, 8, L"12345678"), -1);
  EXPECT_EQ(buf[0], 0);
}

}  // namespace
