// What the store's management needs beyond the walk: removing files and
// folders, the current time, and local calendar times back to file times.
#include <fcntl.h>
#include <errno.h>
#include <time.h>
#include <unistd.h>

#include "civil.h"
#include "layer.h"
#include "posix.h"
#include "syscalls.h"

namespace plat {

static const int64_t DAYS_1601_TO_1970 = EPOCH_SECONDS / 86400;

// Permission bits do not guard a name on POSIX: a file without write
// permission goes as any other, as a read-only one does on Windows here.
BOOL BlDeleteFile(const WCHAR* path) { return DeleteFileW(path); }

BOOL RemoveDirectoryW(const WCHAR* path) {
  char p[NATIVEBUF];
  if (!native(p, path)) return FALSE;
  const char* name;
  int dir = guardedfolder(p, &name);
  if (dir == -1 ||
      (dir == AT_FDCWD ? sys.rmdir(p) : sys.unlinkat(dir, name, AT_REMOVEDIR)) != 0) {
    // Some systems answer EEXIST for a folder that is not empty.
    seterrno(errno == EEXIST ? ENOTEMPTY : errno);
    return FALSE;
  }
  return TRUE;
}

void GetSystemTimeAsFileTime(FILETIME* ft) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  *ft = filetimeof(ticksoftime(now));
}

// Whether the fields name a real time in the range of SYSTEMTIME.
static bool validfields(const SYSTEMTIME* st) {
  if (st->wYear < 1601 || st->wYear > 30827 || st->wMonth < 1 ||
      st->wMonth > 12 || st->wDay < 1 || st->wHour > 23 ||
      st->wMinute > 59 || st->wSecond > 59 || st->wMilliseconds > 999)
    return false;
  return st->wDay <= daysinmonth(st->wYear, st->wMonth);
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft) {
  if (!validfields(st)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int64_t days = daysfromcivil(st->wYear, st->wMonth, st->wDay) +
                 DAYS_1601_TO_1970;
  uint64_t t = ((uint64_t)days * 86400 + st->wHour * 3600u +
                st->wMinute * 60u + st->wSecond) *
                   TICKS_PER_SECOND +
               st->wMilliseconds * 10000u;
  *ft = filetimeof(t);
  return TRUE;
}

BOOL TzSpecificLocalTimeToSystemTime(const void* zone, const SYSTEMTIME* local,
                                     SYSTEMTIME* utc) {
  if (zone || !validfields(local)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  struct tm t = {};
  t.tm_year = local->wYear - 1900;
  t.tm_mon = local->wMonth - 1;
  t.tm_mday = local->wDay;
  t.tm_hour = local->wHour;
  t.tm_min = local->wMinute;
  t.tm_sec = local->wSecond;
  t.tm_isdst = -1;  // the zone's own rule for that date
  t.tm_wday = -1;   // set by a successful conversion, whatever its result
  std::unique_lock<std::mutex> held(zonelock);
  readzone();
  time_t secs = mktime(&t);
  held.unlock();
  if (t.tm_wday < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int64_t days = (int64_t)secs / 86400 - ((int64_t)secs % 86400 < 0);
  int64_t secs1601 = (days + DAYS_1601_TO_1970) * 86400 +
                      ((int64_t)secs - days * 86400);
  if (secs1601 < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  systemtimeofticks((uint64_t)secs1601 * TICKS_PER_SECOND +
                        local->wMilliseconds * 10000u,
                    utc);
  if (utc->wYear > 30827) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

}  // namespace plat
