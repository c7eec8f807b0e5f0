// Proleptic Gregorian calendar arithmetic, for platform layers that convert
// times themselves.
#ifndef BRIMLAKE_CIVIL_H
#define BRIMLAKE_CIVIL_H

#include <stdint.h>

#include "platform.h"

namespace plat {

// A FILETIME (plat's or Win32's, laid out alike) as one count of 100 ns
// ticks since 1601, and back.
template <class FT>
inline uint64_t ticksof(const FT& ft) {
  return ((uint64_t)ft.dwHighDateTime << 32) | ft.dwLowDateTime;
}
inline FILETIME filetimeof(uint64_t ticks) {
  FILETIME ft = {(DWORD)ticks, (DWORD)(ticks >> 32)};
  return ft;
}

inline bool isleapyear(unsigned y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// The days of month m (1 to 12) of year y.
inline unsigned daysinmonth(unsigned y, unsigned m) {
  static const unsigned char days[] = {31, 28, 31, 30, 31, 30,
                                       31, 31, 30, 31, 30, 31};
  return days[m - 1] + (m == 2 && isleapyear(y));
}

// Days from 1970-01-01 of a date, and back.
inline int64_t daysfromcivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = (unsigned)(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + (int64_t)doe - 719468;
}

inline void civilfromdays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = (unsigned)(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = (int64_t)yoe + era * 400 + (*m <= 2);
}

// A count of 100 ns ticks since 1601-01-01 UTC (below 2^63) as calendar
// fields.
inline void systemtimeofticks(uint64_t ticks, SYSTEMTIME* st) {
  const uint64_t second = 10000000, day = second * 86400;
  const int64_t days1601to1970 = 134774;
  int64_t days = (int64_t)(ticks / day);
  uint64_t rest = ticks % day;
  int64_t y;
  unsigned m, d;
  civilfromdays(days - days1601to1970, &y, &m, &d);
  st->wYear = (WORD)y;
  st->wMonth = (WORD)m;
  st->wDay = (WORD)d;
  st->wDayOfWeek = (WORD)((days + 1) % 7);  // 1601-01-01 was a Monday
  st->wHour = (WORD)(rest / (second * 3600));
  st->wMinute = (WORD)(rest / (second * 60) % 60);
  st->wSecond = (WORD)(rest / second % 60);
  st->wMilliseconds = (WORD)(rest / 10000 % 1000);
}

}  // namespace plat

#endif
