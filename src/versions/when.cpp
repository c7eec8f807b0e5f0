// The times --as-of takes, read as local time.
#include "versions.h"

using namespace plat;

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

bool parsetime(const std::string& text, uint64_t* ticks) {
  SYSTEMTIME st = {};
  size_t i = 0;
  bool ok;
  if (text.size() == 15) {  // YYYYMMDDTHHMMSS, a stamp's own form
    ok = digits(text, &i, 4, &st.wYear) && digits(text, &i, 2, &st.wMonth) &&
         digits(text, &i, 2, &st.wDay) && literal(text, &i, 'T') &&
         digits(text, &i, 2, &st.wHour) && digits(text, &i, 2, &st.wMinute) &&
         digits(text, &i, 2, &st.wSecond);
  } else {  // YYYY-MM-DD, then " HH:MM", then ":SS"
    ok = digits(text, &i, 4, &st.wYear) && literal(text, &i, '-') &&
         digits(text, &i, 2, &st.wMonth) && literal(text, &i, '-') &&
         digits(text, &i, 2, &st.wDay);
    if (ok && i < text.size())
      ok = literal(text, &i, ' ') && digits(text, &i, 2, &st.wHour) &&
           literal(text, &i, ':') && digits(text, &i, 2, &st.wMinute);
    if (ok && i < text.size())
      ok = literal(text, &i, ':') && digits(text, &i, 2, &st.wSecond);
  }
  if (!ok || i != text.size()) return false;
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
