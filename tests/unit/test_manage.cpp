// The platform operations brimlake-versions adds (removing files and
// folders, the current time, local calendar times to file times), against
// the real layer of this build: the same cases run on POSIX and, cross-built,
// on Windows (Wine), so that both behave alike.
#include "platform.h"  // before GoogleTest, which may bring <windows.h>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

namespace {

using plat::DWORD;
using plat::FILETIME;
using plat::SYSTEMTIME;
using plat::WCHAR;
using plat::WORD;
typedef std::basic_string<WCHAR> W;

const uint64_t TICKS = 10000000ull;
const uint64_t UNIX_EPOCH = 11644473600ull;  // seconds 1601..1970

uint64_t ticks(const FILETIME& f) {
  return ((uint64_t)f.dwHighDateTime << 32) | f.dwLowDateTime;
}

W wide(const std::string& s) { return W(s.begin(), s.end()); }

TEST(Manage, SystemTimeToFileTimeTable) {
  struct Case {
    SYSTEMTIME st;
    uint64_t t;
  } cases[] = {
      {{1601, 1, 0, 1, 0, 0, 0, 0}, 0},
      {{1970, 1, 0, 1, 0, 0, 0, 0}, UNIX_EPOCH * TICKS},
      // The day of the week is not read.
      {{2000, 2, 6, 29, 12, 34, 56, 789},
       (UNIX_EPOCH + 951827696) * TICKS + 7890000},
      {{2022, 1, 0, 10, 8, 0, 0, 0}, (UNIX_EPOCH + 1641801600) * TICKS},
  };
  for (const Case& c : cases) {
    FILETIME f;
    ASSERT_TRUE(plat::SystemTimeToFileTime(&c.st, &f)) << c.st.wYear;
    EXPECT_EQ(ticks(f), c.t) << c.st.wYear;
  }
}

TEST(Manage, FieldsOutOfRangeAreRefused) {
  // Windows refuses February 29 of a year that is not a leap year (2022,
  // 1900); Wine 8 takes it as March 1, so those two are left to POSIX, and
  // brimlake-versions checks the day of the month itself.
  const SYSTEMTIME bad[] = {
#ifndef _WIN32
      {2022, 2, 0, 29, 0, 0, 0, 0},   {1900, 2, 0, 29, 0, 0, 0, 0},
#endif
      {2022, 2, 0, 30, 0, 0, 0, 0},
      {2022, 4, 0, 31, 0, 0, 0, 0},   {2022, 13, 0, 1, 0, 0, 0, 0},
      {2022, 0, 0, 1, 0, 0, 0, 0},    {2022, 1, 0, 0, 0, 0, 0, 0},
      {2022, 1, 0, 1, 24, 0, 0, 0},   {2022, 1, 0, 1, 0, 60, 0, 0},
      {2022, 1, 0, 1, 0, 0, 60, 0},   {2022, 1, 0, 1, 0, 0, 0, 1000},
      {1600, 12, 0, 31, 0, 0, 0, 0},
  };
  for (const SYSTEMTIME& st : bad) {
    FILETIME f;
    SYSTEMTIME u;
    EXPECT_FALSE(plat::SystemTimeToFileTime(&st, &f))
        << st.wYear << "-" << st.wMonth << "-" << st.wDay;
    EXPECT_FALSE(plat::TzSpecificLocalTimeToSystemTime(nullptr, &st, &u))
        << st.wYear << "-" << st.wMonth << "-" << st.wDay;
  }
  const SYSTEMTIME leap = {2024, 2, 0, 29, 0, 0, 0, 0};
  FILETIME f;
  EXPECT_TRUE(plat::SystemTimeToFileTime(&leap, &f));
}

// Local to UTC and back gives the time again, in whatever zone the machine
// has (times away from any daylight-saving change).
TEST(Manage, LocalTimeRoundTrips) {
  const SYSTEMTIME times[] = {{2022, 1, 1, 10, 12, 0, 0, 0},
                              {2022, 7, 5, 15, 12, 30, 45, 500},
                              {1999, 12, 5, 31, 23, 59, 59, 0}};
  for (const SYSTEMTIME& local : times) {
    SYSTEMTIME u, back;
    ASSERT_TRUE(plat::TzSpecificLocalTimeToSystemTime(nullptr, &local, &u));
    ASSERT_TRUE(plat::SystemTimeToTzSpecificLocalTime(nullptr, &u, &back));
    EXPECT_EQ(back.wYear, local.wYear);
    EXPECT_EQ(back.wMonth, local.wMonth);
    EXPECT_EQ(back.wDay, local.wDay);
    EXPECT_EQ(back.wHour, local.wHour);
    EXPECT_EQ(back.wMinute, local.wMinute);
    EXPECT_EQ(back.wSecond, local.wSecond);
    EXPECT_EQ(back.wMilliseconds, local.wMilliseconds);
  }
}

#ifndef _WIN32
// The zone's rule for the date converted: TZ on POSIX.
TEST(Manage, LocalTimeFollowsTheZoneOfTheDate) {
  const char* old = getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
  struct Case {
    SYSTEMTIME local;
    WORD hour, day;  // in UTC
  } cases[] = {{{2022, 2, 0, 10, 3, 0, 0, 0}, 8, 10},     // EST, -5
               {{2022, 7, 0, 10, 3, 0, 0, 0}, 7, 10},     // EDT, -4
               {{2022, 12, 0, 31, 22, 0, 0, 0}, 3, 1}};   // the next day
  for (const Case& c : cases) {
    SYSTEMTIME u;
    ASSERT_TRUE(plat::TzSpecificLocalTimeToSystemTime(nullptr, &c.local, &u));
    EXPECT_EQ(u.wHour, c.hour) << c.local.wMonth;
    EXPECT_EQ(u.wDay, c.day) << c.local.wMonth;
  }
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}
#endif

TEST(Manage, NowIsNow) {
  FILETIME f;
  plat::GetSystemTimeAsFileTime(&f);
  uint64_t unixnow = (uint64_t)time(nullptr);
  uint64_t secs = ticks(f) / TICKS - UNIX_EPOCH;
  EXPECT_LE(secs > unixnow ? secs - unixnow : unixnow - secs, 2u);
}

// Files and folders, in a fresh folder of the working folder.
class ManageFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    FILETIME f;
    plat::GetSystemTimeAsFileTime(&f);
    root_ = wide("bl-manage-" + std::to_string(ticks(f)));
    ASSERT_TRUE(plat::CreateDirectoryW(root_.c_str(), nullptr));
  }
  void TearDown() override {
    for (const W& p : made_) {
      plat::BlDeleteFile(p.c_str());
      plat::RemoveDirectoryW(p.c_str());
    }
    plat::RemoveDirectoryW(root_.c_str());
  }
  W at(const std::string& rel) {
    W p = root_ + plat::SEP + wide(rel);
    made_.insert(made_.begin(), p);
    return p;
  }
  void file(const W& p) {
    plat::HANDLE h = plat::BlOpenAppend(p.c_str());
    ASSERT_NE(h, plat::INVALID_HANDLE_VALUE);
    DWORD n;
    plat::WriteFile(h, "x", 1, &n, nullptr);
    plat::CloseHandle(h);
  }
  W root_;
  std::vector<W> made_;
};

TEST_F(ManageFiles, RemovingFilesAndFolders) {
  W dir = at("d"), inner = at("d" + std::string(1, (char)plat::SEP) + "f"),
    loose = at("f");
  ASSERT_TRUE(plat::CreateDirectoryW(dir.c_str(), nullptr));
  file(inner);
  file(loose);

  EXPECT_FALSE(plat::RemoveDirectoryW(dir.c_str()));
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_DIR_NOT_EMPTY);
  EXPECT_FALSE(plat::BlDeleteFile(dir.c_str()));
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_ACCESS_DENIED);
  EXPECT_FALSE(plat::RemoveDirectoryW(loose.c_str()));

  EXPECT_TRUE(plat::BlDeleteFile(inner.c_str()));
  EXPECT_EQ(plat::GetFileAttributesW(inner.c_str()), plat::INVALID_FILE_ATTRIBUTES);
  EXPECT_FALSE(plat::BlDeleteFile(inner.c_str()));
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(plat::RemoveDirectoryW(dir.c_str()));
  EXPECT_FALSE(plat::RemoveDirectoryW(dir.c_str()));
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(plat::BlDeleteFile(loose.c_str()));
}

}  // namespace
