// The fake platform answers as Win32 would; the core's tests rely on it.
#include <gtest/gtest-spi.h>

#include "fixture.h"

using fake::P;
using fake::U;
using fake::wstr;
using namespace plat;

typedef Core Fake;

TEST_F(Fake, CopyAndCreateFailWithWin32Codes) {
  fs().file("/d/f.txt", "x", T1);
  fs().mkdir("/d/sub");
  struct Case {
    const char* what;
    std::function<BOOL()> call;
    DWORD code;
  } cases[] = {
      {"copy from a folder", [] { return CopyFileW(P("/d/sub").c_str(), P("/d/g").c_str(), FALSE); }, 5},
      {"copy from a missing file", [] { return CopyFileW(P("/d/none").c_str(), P("/d/g").c_str(), FALSE); }, 2},
      {"copy from a missing folder", [] { return CopyFileW(P("/nope/f").c_str(), P("/d/g").c_str(), FALSE); }, 3},
      {"copy into a missing folder", [] { return CopyFileW(P("/d/f.txt").c_str(), P("/nope/g").c_str(), FALSE); }, 3},
      {"copy over a folder", [] { return CopyFileW(P("/d/f.txt").c_str(), P("/d/sub").c_str(), FALSE); }, 5},
      {"copy over a file, fail if exists", [] {
         fake::fs().file("/d/h", "y", T2);
         return CopyFileW(P("/d/f.txt").c_str(), P("/d/h").c_str(), TRUE); }, 80},
      {"create an existing folder", [] { return CreateDirectoryW(P("/d/sub").c_str(), nullptr); }, 183},
      {"create over a file", [] { return CreateDirectoryW(P("/d/f.txt").c_str(), nullptr); }, 183},
      {"create under a missing parent", [] { return CreateDirectoryW(P("/d/x/y").c_str(), nullptr); }, 3},
      {"create under a file", [] { return CreateDirectoryW(P("/d/f.txt/y").c_str(), nullptr); }, 3},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(c.call());
    EXPECT_EQ(fs().lasterror, c.code);
  }
}

TEST_F(Fake, CopyCarriesContentTimeAndAttributesAndReplaces) {
  fs().file("/d/f.txt", "new", T2, FILE_ATTRIBUTE_HIDDEN);
  fs().file("/d/g.txt", "old", T1);
  uint64_t oldid = fs().find("/d/g.txt")->id;
  ASSERT_TRUE(CopyFileW(P("/d/f.txt").c_str(), P("/d/g.txt").c_str(), FALSE));
  EXPECT_EQ(fs().content("/d/g.txt"), "new");
  EXPECT_EQ(fs().mtime("/d/g.txt"), T2);
  EXPECT_EQ(fs().find("/d/g.txt")->attributes, FILE_ATTRIBUTE_HIDDEN);
  EXPECT_NE(fs().find("/d/g.txt")->id, oldid);
}

TEST_F(Fake, EnumerationYieldsDotsThenEntriesAndFollowsLinks) {
  fs().file("/d/b", "", T1);
  fs().mkdir("/d/a");
  fs().link("/e", "/d");
  for (bool last : {false, true}) {
    SCOPED_TRACE(last ? "dots last" : "dots first");
    fs().dotslast = last;
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(P("/e/*.*").c_str(), &fd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::vector<std::string> names;
    std::vector<bool> dirs;
    do {
      names.push_back(fake::show(fd.cFileName));
      dirs.push_back((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
    } while (FindNextFileW(h, &fd));
    EXPECT_EQ(fs().lasterror, ERROR_NO_MORE_FILES);
    EXPECT_TRUE(FindClose(h));
    if (last) {
      EXPECT_EQ(names, (std::vector<std::string>{"a", "b", ".", ".."}));
      EXPECT_EQ(dirs, (std::vector<bool>{true, false, true, true}));
    } else {
      EXPECT_EQ(names, (std::vector<std::string>{".", "..", "a", "b"}));
      EXPECT_EQ(dirs, (std::vector<bool>{true, true, true, false}));
    }
  }
  EXPECT_EQ(fs().openfinds(), 0);
  WIN32_FIND_DATAW fd;
  EXPECT_EQ(FindFirstFileW(P("/d/b/*.*").c_str(), &fd), INVALID_HANDLE_VALUE);
  EXPECT_EQ(FindFirstFileW(P("/none/*.*").c_str(), &fd), INVALID_HANDLE_VALUE);
}

TEST_F(Fake, LinksShareTheIdentityOfTheirTarget) {
  fs().mkdir("/d/a");
  fs().link("/d/a/up", "/d");
  FILEID a, b, c;
  ASSERT_TRUE(BlGetFileIdentity(P("/d").c_str(), &a));
  ASSERT_TRUE(BlGetFileIdentity(P("/d/a/up").c_str(), &b));
  ASSERT_TRUE(BlGetFileIdentity(P("/d/a/up/a").c_str(), &c));
  EXPECT_EQ(a.index, b.index);
  EXPECT_NE(a.index, c.index);
  EXPECT_EQ(GetFileAttributesW(P("/d/a/up").c_str()) & FILE_ATTRIBUTE_DIRECTORY,
            FILE_ATTRIBUTE_DIRECTORY);
}

TEST_F(Fake, FaultsByPathAndByCallNumber) {
  fs().file("/d/f", "x", T1);
  fs().fail("CreateDirectoryW", 5, "/d/b");
  fs().fail("CopyFileW", 112, "", 2);
  EXPECT_TRUE(CreateDirectoryW(P("/d/a").c_str(), nullptr));
  EXPECT_FALSE(CreateDirectoryW(P("/d/b").c_str(), nullptr));
  EXPECT_EQ(fs().lasterror, 5u);
  EXPECT_TRUE(CopyFileW(P("/d/f").c_str(), P("/d/g").c_str(), FALSE));
  EXPECT_FALSE(CopyFileW(P("/d/f").c_str(), P("/d/h").c_str(), FALSE));
  EXPECT_EQ(GetLastError(), 112u);
  EXPECT_TRUE(CopyFileW(P("/d/f").c_str(), P("/d/i").c_str(), FALSE));
  EXPECT_FALSE(fs().exists("/d/b"));
  EXPECT_FALSE(fs().exists("/d/h"));
  EXPECT_EQ(fs().trace({"CreateDirectoryW", "CopyFileW"}),
            (std::vector<std::string>{
                "CreateDirectoryW /d/a", "CreateDirectoryW /d/b",
                "CopyFileW /d/f -> /d/g", "CopyFileW /d/f -> /d/h",
                "CopyFileW /d/f -> /d/i"}));
}

// A fault that could never fire is refused loudly, not left to inject
// nothing while the test passes.
TEST_F(Fake, FaultsOnlyOnOperationsItRecordsAndFails) {
  EXPECT_NONFATAL_FAILURE(fs().fail("CopyFile", 5), "never records");
  EXPECT_NONFATAL_FAILURE(fs().fail("BlCopyFileFlushed", 5), "never records");
  EXPECT_NONFATAL_FAILURE(fs().fail("GetLocalTime", 5), "never fails");
  EXPECT_TRUE(fs().faults.empty());
  fs().fail("CopyFileW", 5);
  fs().file("/d/f", "x", T1);
  EXPECT_FALSE(BlCopyFileFlushed(P("/d/f").c_str(), P("/d/g").c_str()));
  EXPECT_EQ(fs().calls.back().arg, 2);
}

TEST_F(Fake, TimeConversions) {
  SYSTEMTIME st;
  FILETIME ft = fake::filetime(fake::ticks(2020, 2, 29, 23, 59, 58) + 1234567);
  ASSERT_TRUE(FileTimeToSystemTime(&ft, &st));
  EXPECT_EQ(st.wYear, 2020);
  EXPECT_EQ(st.wMonth, 2);
  EXPECT_EQ(st.wDay, 29);
  EXPECT_EQ(st.wDayOfWeek, 6);  // a Saturday
  EXPECT_EQ(st.wHour, 23);
  EXPECT_EQ(st.wMinute, 59);
  EXPECT_EQ(st.wSecond, 58);
  EXPECT_EQ(st.wMilliseconds, 123);
  fs().offsetminutes = 330;
  SYSTEMTIME lt;
  ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &st, &lt));
  EXPECT_EQ(lt.wMonth, 3);
  EXPECT_EQ(lt.wDay, 1);
  EXPECT_EQ(lt.wHour, 5);
  EXPECT_EQ(lt.wMinute, 29);
  ft = fake::filetime(0x8000000000000000ull);
  EXPECT_FALSE(FileTimeToSystemTime(&ft, &st));
  fs().offsetminutes = -60;
  SYSTEMTIME first = {1601, 1, 1, 1, 0, 0, 0, 0};
  EXPECT_FALSE(SystemTimeToTzSpecificLocalTime(nullptr, &first, &lt));
}
