#include <time.h>

#include <mutex>

#include <stdlib.h>
#include <string.h>

#include "beneath.h"
#include "civil.h"
#include "posix.h"

namespace plat {

// tzset rereads TZ and frees what it read before: the C library guards
// that with a lock of its own, which a thread checker cannot see. The
// layer's conversions in the zone take this one as well.
std::mutex zonelock;

// The zone as tzset read it last: for which TZ and which run (the guarded
// roots' generation). tzset looks at the zone's file again on every call
// (a lookup a saved version's stamp would cost), so it is read once a run,
// and again when TZ changes.
static unsigned zonegeneration;
static bool zonetzset;
static char zonetz[256];

void readzone() {
  const char* tz = getenv("TZ");
  unsigned gen = guardgeneration();
  size_t n = tz ? strlen(tz) : 0;
  if (zonegeneration == gen && zonetzset == (tz != nullptr) &&
      n < sizeof zonetz && (!tz || strcmp(zonetz, tz) == 0))
    return;
  tzset();
  zonegeneration = gen;
  zonetzset = tz != nullptr;
  if (n < sizeof zonetz) {
    memcpy(zonetz, tz ? tz : "", n + 1);
  } else {
    zonegeneration = 0;  // too long to remember: read again next time
  }
}

static void fromtm(const struct tm* t, WORD ms, SYSTEMTIME* st) {
  st->wYear = (WORD)(t->tm_year + 1900);
  st->wMonth = (WORD)(t->tm_mon + 1);
  st->wDayOfWeek = (WORD)t->tm_wday;
  st->wDay = (WORD)t->tm_mday;
  st->wHour = (WORD)t->tm_hour;
  st->wMinute = (WORD)t->tm_min;
  st->wSecond = (WORD)t->tm_sec;
  st->wMilliseconds = ms;
}

void GetLocalTime(SYSTEMTIME* st) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm t;
  std::lock_guard<std::mutex> held(zonelock);
  readzone();
  time_t secs = now.tv_sec;
  if (!localtime_r(&secs, &t)) {
    *st = SYSTEMTIME{1970, 1, 4, 1, 0, 0, 0, 0};
    return;
  }
  fromtm(&t, (WORD)(now.tv_nsec / 1000000), st);
}

// The coarse clock is read from memory the kernel shares, never by a
// system call; its few milliseconds of grain are plenty here.
uint64_t GetTickCount64() {
  struct timespec now;
  if (clock_gettime(CLOCK_MONOTONIC_COARSE, &now) != 0)
    clock_gettime(CLOCK_MONOTONIC, &now);
  return (uint64_t)now.tv_sec * 1000 + (uint64_t)(now.tv_nsec / 1000000);
}

BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st) {
  uint64_t ticks = ticksof(*ft);
  if (ticks >= 0x8000000000000000ull) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  systemtimeofticks(ticks, st);
  return TRUE;
}

BOOL SystemTimeToTzSpecificLocalTime(const void* zone, const SYSTEMTIME* utc,
                                     SYSTEMTIME* local) {
  if (zone || utc->wYear < 1601 || utc->wYear > 30827 || utc->wMonth < 1 ||
      utc->wMonth > 12 || utc->wDay < 1 || utc->wDay > 31 ||
      utc->wHour > 23 || utc->wMinute > 59 || utc->wSecond > 59 ||
      utc->wMilliseconds > 999) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int64_t secs = daysfromcivil(utc->wYear, utc->wMonth, utc->wDay) * 86400 +
                 utc->wHour * 3600 + utc->wMinute * 60 + utc->wSecond;
  time_t t = (time_t)secs;
  struct tm lt;
  std::lock_guard<std::mutex> held(zonelock);
  readzone();
  if ((int64_t)t != secs || !localtime_r(&t, &lt) ||
      lt.tm_year + 1900 < 1601 || lt.tm_year + 1900 > 30827) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  fromtm(&lt, utc->wMilliseconds, local);
  return TRUE;
}

}  // namespace plat
