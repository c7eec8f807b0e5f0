// Time: the Win32 calls over records laid out as Win32's.
#include "win32.h"

namespace plat {

static_assert(sizeof(SYSTEMTIME) == sizeof(::SYSTEMTIME) &&
                  sizeof(FILETIME) == sizeof(::FILETIME),
              "time records laid out as Win32's");

void GetLocalTime(SYSTEMTIME* st) { ::GetLocalTime((::SYSTEMTIME*)st); }

uint64_t GetTickCount64() { return ::GetTickCount64(); }

BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st) {
  return ::FileTimeToSystemTime((const ::FILETIME*)ft, (::SYSTEMTIME*)st);
}

BOOL SystemTimeToTzSpecificLocalTime(const void* zone, const SYSTEMTIME* utc,
                                     SYSTEMTIME* local) {
  return ::SystemTimeToTzSpecificLocalTime(
      (const ::TIME_ZONE_INFORMATION*)zone, (const ::SYSTEMTIME*)utc,
      (::SYSTEMTIME*)local);
}

}  // namespace plat
