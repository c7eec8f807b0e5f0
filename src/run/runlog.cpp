#include "runlog.h"

#include "forms.h"
#include "paths.h"

using namespace plat;

SYSTEMTIME startst;
HANDLE logfile = INVALID_HANDLE_VALUE;

// The log is fully buffered: the file is written when the buffer is full
// and once more at the close.
static char logbuf[4096];
static int logused;

// The longest line: two paths' worth of the widest form plus the markup.
static const int LOGLINE = (PATHMAX + 260) * FORMMAX + 128;

static void flushlog() {
  if (logused > 0) {
    DWORD written;
    WriteFile(logfile, logbuf, (DWORD)logused, &written, nullptr);
  }
  logused = 0;
}

static void logwrite(const char* b, int n) {
  while (n > 0) {
    int take = (int)sizeof logbuf - logused;
    if (take > n) take = n;
    for (int i = 0; i < take; i++) logbuf[logused + i] = b[i];
    logused += take;
    b += take;
    n -= take;
    if (logused == (int)sizeof logbuf) flushlog();
  }
}

static bool putopen(char* out, int cap, int* pos, const char* colour,
                    const SYSTEMTIME* st) {
  return putstr(out, cap, pos, "<font color=\"") &&
         putstr(out, cap, pos, colour) && putstr(out, cap, pos, "\">") &&
         putint(out, cap, pos, st->wHour, 0) && putstr(out, cap, pos, ":") &&
         putint(out, cap, pos, st->wMinute, 2) &&
         putstr(out, cap, pos, " ") && putint(out, cap, pos, st->wDay, 0) &&
         putstr(out, cap, pos, "/") && putint(out, cap, pos, st->wMonth, 2) &&
         putstr(out, cap, pos, "/") && putint(out, cap, pos, st->wYear, 0) &&
         putstr(out, cap, pos, " ");
}

static const char lineend[] = "</font></br>\r\n";

int formatstartline(char* out, int cap, const SYSTEMTIME* st) {
  int pos = 0;
  if (putopen(out, cap, &pos, "#000080", st) &&
      putstr(out, cap, &pos, "sync started"))
    putstr(out, cap, &pos, lineend);
  return pos;
}

int formatlogline(char* out, int cap, const SYSTEMTIME* st, logevent ev,
                  DWORD code, const WCHAR* dir, const WCHAR* name) {
  int pos = 0;
  // The closing tags and line end always fit: room for them is kept back
  // while the path is written.
  int room = cap - (int)sizeof lineend;
  if (room < 0) return 0;
  bool ok;
  if (ev == LOG_SYNCED) {
    ok = putopen(out, room, &pos, "#008000", st) &&
         putstr(out, room, &pos, "synced: ");
  } else {
    ok = putopen(out, room, &pos, "#800000", st) &&
         putint(out, room, &pos, (int)code, 0) &&
         putstr(out, room, &pos,
                ev == LOG_COPYFAILED ? ": failed to copy: "
                                     : ": failed to backup: ");
  }
  if (ok && logform(out, room, &pos, dir) && name) {
    const WCHAR sep[2] = {SEP, 0};
    if (logform(out, room, &pos, sep)) logform(out, room, &pos, name);
  }
  putstr(out, cap, &pos, lineend);
  return pos;
}

void logopen(const WCHAR* dstroot) {
  // The destination root may take up to PATHMAX - 11 code units; the log's
  // path is held whole, never cut.
  WCHAR logfilename[PATHBUF + 20];
  int n = 0;
  logfilename[0] = 0;
  const int cap = (int)(sizeof logfilename / sizeof logfilename[0]);
  if (!wappend(logfilename, cap, &n, dstroot) ||
      !wappendc(logfilename, cap, &n, SEP) ||
      !wappend(logfilename, cap, &n, WTEXT("_BRIMLAKE_")) ||
      !wappendc(logfilename, cap, &n, SEP) ||
      !wappend(logfilename, cap, &n, WTEXT("log.htm")))
    return;
  logfile = OpenAppendW(logfilename);
  if (logfile == INVALID_HANDLE_VALUE) return;
  logused = 0;
  char line[256];
  logwrite(line, formatstartline(line, sizeof line, &startst));
}

void logline(logevent ev, DWORD code, const WCHAR* dir, const WCHAR* name) {
  if (logfile == INVALID_HANDLE_VALUE) return;
  char line[LOGLINE];
  logwrite(line, formatlogline(line, sizeof line, &startst, ev, code, dir,
                               name));
}

void logclose() {
  if (logfile == INVALID_HANDLE_VALUE) return;
  flushlog();
  CloseHandle(logfile);
  logfile = INVALID_HANDLE_VALUE;
}
