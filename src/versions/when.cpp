// The times --as-of takes, read as local time, and times shown.
#include <stdio.h>

#include "versions.h"

using namespace plat;

const char TIMEFORMS[] =
    "YYYY-MM-DD, YYYY-MM-DDTHH:MM[:SS], YYYY-MM-DD HH:MM[:SS], "
    "YYYYMMDDTHHMMSS, now, yesterday, -Nd, -Nh or -Nm";

uint64_t nowticks() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  return ticksof(ft);
}

// Reads n digits of text at *i into *v.
static bool digits(const std::string& text, size_t* i, int n, WORD* v) {
  unsigned x = 0;
  for (int k = 0; k < n; k++, (*i)++) {
    if (*i >= text.size() || text[*i] < '0' || text[*i] > '9') return false;
    x = x * 10 + (unsigned)(text[*i] - '0');
  }
  *v = (WORD)x;
  return true;
}

static bool literal(const std::string& text, size_t* i, char c) {
  if (*i >= text.size() || text[*i] != c) return false;
  (*i)++;
  return true;
}

// The calendar fields of text, in one of the calendar forms.
static bool fields(const std::string& text, SYSTEMTIME* st) {
  size_t i = 0;
  bool ok;
  if (text.size() == 15) {  // YYYYMMDDTHHMMSS, a stamp's own form
    ok = digits(text, &i, 4, &st->wYear) && digits(text, &i, 2, &st->wMonth) &&
         digits(text, &i, 2, &st->wDay) && literal(text, &i, 'T') &&
         digits(text, &i, 2, &st->wHour) &&
         digits(text, &i, 2, &st->wMinute) && digits(text, &i, 2, &st->wSecond);
  } else {  // YYYY-MM-DD, then " HH:MM" or "THH:MM", then ":SS"
    ok = digits(text, &i, 4, &st->wYear) && literal(text, &i, '-') &&
         digits(text, &i, 2, &st->wMonth) && literal(text, &i, '-') &&
         digits(text, &i, 2, &st->wDay);
    if (ok && i < text.size())
      ok = (literal(text, &i, ' ') || literal(text, &i, 'T')) &&
           digits(text, &i, 2, &st->wHour) && literal(text, &i, ':') &&
           digits(text, &i, 2, &st->wMinute);
    if (ok && i < text.size())
      ok = literal(text, &i, ':') && digits(text, &i, 2, &st->wSecond);
  }
  return ok && i == text.size();
}

// A local calendar time to the tick count of its start in UTC.
static bool fromlocal(SYSTEMTIME st, uint64_t* ticks) {
  // The day of the month is checked here: Wine's conversion takes 29
  // February of any year. Other fields out of range (a month 13, an hour 24)
  // are refused by the conversions.
  if (st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1 ||
      st.wDay > daysinmonth(st.wYear, st.wMonth))
    return false;
  SYSTEMTIME utc;
  FILETIME ft;
  if (!SystemTimeToFileTime(&st, &ft) ||
      !TzSpecificLocalTimeToSystemTime(nullptr, &st, &utc) ||
      !SystemTimeToFileTime(&utc, &ft))
    return false;
  *ticks = ticksof(ft);
  return true;
}

// The local calendar fields of a time; false where it has none.
static bool tolocal(uint64_t ticks, SYSTEMTIME* local) {
  FILETIME ft = filetimeof(ticks);
  SYSTEMTIME utc;
  return FileTimeToSystemTime(&ft, &utc) &&
         SystemTimeToTzSpecificLocalTime(nullptr, &utc, local);
}

// 00:00 of the local day before the one now is in.
static bool yesterday(uint64_t now, uint64_t* ticks) {
  SYSTEMTIME st;
  if (!tolocal(now, &st)) return false;
  int64_t y;
  unsigned m, d;
  civilfromdays(daysfromcivil(st.wYear, st.wMonth, st.wDay) - 1, &y, &m, &d);
  SYSTEMTIME day = {(WORD)y, (WORD)m, 0, (WORD)d, 0, 0, 0, 0};
  return fromlocal(day, ticks);
}

// -Nd, -Nh or -Nm: N (one to nine digits) days, hours or minutes before now.
static bool before(const std::string& text, uint64_t now, uint64_t* ticks) {
  size_t n = text.size();
  if (n < 3 || n > 11 || text[0] != '-') return false;
  uint64_t count = 0;
  for (size_t i = 1; i + 1 < n; i++) {
    if (text[i] < '0' || text[i] > '9') return false;
    count = count * 10 + (uint64_t)(text[i] - '0');
  }
  char unit = text[n - 1];
  uint64_t step = unit == 'd'   ? TICKS_PER_DAY
                  : unit == 'h' ? TICKS_PER_SECOND * 3600
                  : unit == 'm' ? TICKS_PER_SECOND * 60
                                : 0;
  if (step == 0 || count > now / step) return false;
  *ticks = now - count * step;
  return true;
}

bool parsetime(const std::string& text, uint64_t now, moment* out) {
  out->now = false;
  if (text == "now") {
    out->now = true;
    out->last = now;
    return true;
  }
  uint64_t start;
  if (before(text, now, &start)) {
    out->last = start;
    return true;
  }
  if (text == "yesterday") {
    if (!yesterday(now, &start)) return false;
  } else {
    SYSTEMTIME st = {};
    if (!fields(text, &st) || !fromlocal(st, &start)) return false;
  }
  out->last = start + TICKS_PER_SECOND - 1;  // the whole second
  return true;
}

std::string localtext(uint64_t ticks) {
  SYSTEMTIME st;
  if (!tolocal(ticks, &st)) return "-";
  char text[40];
  snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u",
           (unsigned)st.wYear, (unsigned)st.wMonth, (unsigned)st.wDay,
           (unsigned)st.wHour, (unsigned)st.wMinute, (unsigned)st.wSecond);
  return text;
}
