// Times: FILETIME to calendar time, and UTC to local time under TZ.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "posix.h"

using plat::FILETIME;
using plat::SYSTEMTIME;

static const uint64_t TICKS = 10000000ull;
static const uint64_t UNIX_EPOCH = 11644473600ull;  // seconds 1601..1970

static FILETIME ft(uint64_t t) {
  FILETIME f = {(plat::DWORD)t, (plat::DWORD)(t >> 32)};
  return f;
}
static uint64_t fromunix(int64_t secs) {
  return (uint64_t)(secs + (int64_t)UNIX_EPOCH) * TICKS;
}

static std::string show(const SYSTEMTIME& s) {
  char b[64];
  snprintf(b, sizeof b, "%04u-%02u-%02u %02u:%02u:%02u.%03u w%u", s.wYear,
           s.wMonth, s.wDay, s.wHour, s.wMinute, s.wSecond, s.wMilliseconds,
           s.wDayOfWeek);
  return b;
}

TEST(Times, FileTimeToSystemTimeTable) {
  struct Case {
    uint64_t t;
    const char* st;
  } cases[] = {
      {0, "1601-01-01 00:00:00.000 w1"},
      {fromunix(0), "1970-01-01 00:00:00.000 w4"},
      {fromunix(951827696) + 7899999, "2000-02-29 12:34:56.789 w2"},
      {fromunix(2147483648), "2038-01-19 03:14:08.000 w2"},
      {fromunix(253402300799) + 9990000, "9999-12-31 23:59:59.999 w5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.st);
    FILETIME f = ft(c.t);
    SYSTEMTIME s;
    ASSERT_TRUE(plat::FileTimeToSystemTime(&f, &s));
    EXPECT_EQ(show(s), c.st);
  }
  FILETIME f = ft(0x7FFFFFFFFFFFFFFFull);
  SYSTEMTIME s;
  ASSERT_TRUE(plat::FileTimeToSystemTime(&f, &s));
  EXPECT_EQ(show(s).substr(0, 24), "30828-09-14 02:48:05.477");
  for (uint64_t bad : {0x8000000000000000ull, 0xFFFFFFFFFFFFFFFFull}) {
    f = ft(bad);
    EXPECT_FALSE(plat::FileTimeToSystemTime(&f, &s));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_INVALID_PARAMETER);
  }
}

class LocalTime : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    had = tz != nullptr;
    if (had) saved = tz;
  }
  void TearDown() override {
    if (had)
      setenv("TZ", saved.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  // Sets TZ; false when it names a zone this machine has no data for.
  bool zone(const char* tz) {
    // A zone name (Area/City) needs the zone data; a rule does not.
    std::string s = tz;
    if (s.find('/') != std::string::npos && s.find(',') == std::string::npos &&
        access(("/usr/share/zoneinfo/" + std::string(tz)).c_str(), R_OK) != 0)
      return false;
    setenv("TZ", tz, 1);
    tzset();
    return true;
  }
  static std::string local(SYSTEMTIME utc) {
    SYSTEMTIME l;
    if (!plat::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &l))
      return "failed";
    return show(l);
  }
  bool had = false;
  std::string saved;
};

struct ZoneCase {
  SYSTEMTIME utc;
  const char* local;
};

static void check(const ZoneCase* cases, size_t n) {
  for (size_t i = 0; i < n; i++) {
    SCOPED_TRACE(show(cases[i].utc));
    SYSTEMTIME l;
    SYSTEMTIME u = cases[i].utc;
    bool ok = plat::SystemTimeToTzSpecificLocalTime(nullptr, &u, &l);
    EXPECT_EQ(ok ? show(l) : std::string("failed"), cases[i].local);
  }
}

TEST_F(LocalTime, HalfHourZone) {
  ZoneCase cases[] = {
      {{2021, 1, 6, 2, 3, 4, 5, 250}, "2021-01-02 08:34:05.250 w6"},
      {{2020, 12, 4, 31, 23, 45, 0, 0}, "2021-01-01 05:15:00.000 w5"},
      {{2021, 7, 4, 1, 12, 0, 0, 0}, "2021-07-01 17:30:00.000 w4"},
  };
  for (const char* tz : {"Asia/Kolkata", "IST-5:30"}) {
    SCOPED_TRACE(tz);
    if (!zone(tz)) {
      std::cout << "no zone data for " << tz << "\n";
      continue;
    }
    check(cases, sizeof cases / sizeof cases[0]);
  }
}

TEST_F(LocalTime, DaylightSavingOfTheDateConvertedNotOfToday) {
  // Summer and winter dates in one zone, whatever today is.
  ZoneCase berlin[] = {
      {{2021, 7, 4, 1, 10, 0, 0, 0}, "2021-07-01 12:00:00.000 w4"},
      {{2021, 1, 5, 15, 10, 0, 0, 0}, "2021-01-15 11:00:00.000 w5"},
      // The spring change: 01:00 UTC on the last Sunday of March.
      {{2021, 3, 0, 28, 0, 59, 59, 0}, "2021-03-28 01:59:59.000 w0"},
      {{2021, 3, 0, 28, 1, 0, 0, 0}, "2021-03-28 03:00:00.000 w0"},
      // The autumn change: the hour 02:00-03:00 comes twice.
      {{2021, 10, 0, 31, 0, 30, 0, 0}, "2021-10-31 02:30:00.000 w0"},
      {{2021, 10, 0, 31, 1, 30, 0, 0}, "2021-10-31 02:30:00.000 w0"},
  };
  for (const char* tz : {"Europe/Berlin", "CET-1CEST,M3.5.0,M10.5.0/3"}) {
    SCOPED_TRACE(tz);
    if (!zone(tz)) {
      std::cout << "no zone data for " << tz << "\n";
      continue;
    }
    check(berlin, sizeof berlin / sizeof berlin[0]);
  }
  ZoneCase newyork[] = {
      {{2021, 7, 0, 4, 16, 0, 0, 0}, "2021-07-04 12:00:00.000 w0"},
      {{2021, 12, 6, 25, 17, 0, 0, 0}, "2021-12-25 12:00:00.000 w6"},
      {{2021, 1, 5, 1, 3, 0, 0, 0}, "2020-12-31 22:00:00.000 w4"},
  };
  for (const char* tz : {"America/New_York", "EST5EDT,M3.2.0,M11.1.0"}) {
    SCOPED_TRACE(tz);
    if (!zone(tz)) {
      std::cout << "no zone data for " << tz << "\n";
      continue;
    }
    check(newyork, sizeof newyork / sizeof newyork[0]);
  }
}

TEST_F(LocalTime, OutOfRangeTimesFail) {
  ASSERT_TRUE(zone("EST5EDT,M3.2.0,M11.1.0"));
  ZoneCase cases[] = {
      {{1600, 12, 0, 31, 23, 0, 0, 0}, "failed"},
      {{2021, 13, 0, 1, 0, 0, 0, 0}, "failed"},
      {{2021, 0, 0, 1, 0, 0, 0, 0}, "failed"},
      {{2021, 1, 0, 0, 0, 0, 0, 0}, "failed"},
      {{2021, 1, 0, 1, 24, 0, 0, 0}, "failed"},
      {{2021, 1, 0, 1, 0, 60, 0, 0}, "failed"},
      {{2021, 1, 0, 1, 0, 0, 60, 0}, "failed"},
      {{2021, 1, 0, 1, 0, 0, 0, 1000}, "failed"},
      // Local time before 1601.
      {{1601, 1, 1, 1, 0, 0, 0, 0}, "failed"},
      {{1601, 1, 1, 1, 5, 0, 0, 0}, "1601-01-01 00:00:00.000 w1"},
  };
  check(cases, sizeof cases / sizeof cases[0]);
  ASSERT_TRUE(zone("IST-5:30"));
  ZoneCase late[] = {
      {{30827, 12, 0, 31, 12, 0, 0, 0}, "30827-12-31 17:30:00.000 w5"},
      {{30827, 12, 0, 31, 20, 0, 0, 0}, "failed"},
  };
  check(late, sizeof late / sizeof late[0]);
  SYSTEMTIME u = {2021, 1, 0, 1, 0, 0, 0, 0}, l;
  int zonerecord = 0;
  EXPECT_FALSE(plat::SystemTimeToTzSpecificLocalTime(&zonerecord, &u, &l));
}

TEST_F(LocalTime, FollowsTZChangesWithinTheProcess) {
  SYSTEMTIME u = {2021, 1, 5, 15, 10, 0, 0, 0};
  ASSERT_TRUE(zone("UTC0"));
  EXPECT_EQ(local(u), "2021-01-15 10:00:00.000 w5");
  ASSERT_TRUE(zone("IST-5:30"));
  EXPECT_EQ(local(u), "2021-01-15 15:30:00.000 w5");
}
