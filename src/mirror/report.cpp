#include "report.h"

#include <chrono>

#include "forms.h"
#include "paths.h"

using namespace plat;

static const WORD GREEN = 10;
static const WORD RED = 12;

// The longest console line: a folder path, a separator and a name in the
// widest form, plus the words around them.
static const int CONSOLELINE = (PATHMAX + 1 + NAMEBUF) * 4 + 64;
// The longest log line: two paths' worth of the widest form plus the markup.
static const int LOGLINE = (PATHMAX + NAMEBUF) * FORMMAX + 128;

// Writes out what the buffer holds: with logmu held once the log's thread
// runs.
static void flushlog(reporter* r) {
  if (r->logused > 0) {
    DWORD written;
    WriteFile(r->logfile, r->logbuf, (DWORD)r->logused, &written, nullptr);
  }
  r->logused = 0;
}

// Puts one line into the buffer; now: it goes to the file at once, with
// every line before it. The clock is read only when the buffer was empty,
// so a line costs no more than the lock.
static void logwrite(reporter* r, const char* b, int n, bool now = false) {
  std::lock_guard<std::mutex> held(r->logmu);
  bool fresh = r->logused == 0;
  while (n > 0) {
    int take = (int)sizeof r->logbuf - r->logused;
    if (take > n) take = n;
    for (int i = 0; i < take; i++) r->logbuf[r->logused + i] = b[i];
    r->logused += take;
    b += take;
    n -= take;
    if (r->logused == (int)sizeof r->logbuf) {
      flushlog(r);
      fresh = true;
    }
  }
  if (now) {
    flushlog(r);
  } else if (fresh && r->logused > 0) {
    r->logsince = GetTickCount64();
    if (r->logidle) r->logwake.notify_one();
  }
}

// With logmu held: writes the lines waiting once the oldest has waited
// long enough.
static bool dueheld(reporter* r) {
  if (r->logused == 0 || GetTickCount64() - r->logsince < LOGDELAY)
    return false;
  flushlog(r);
  return true;
}

bool logdue(reporter* r) {
  std::lock_guard<std::mutex> held(r->logmu);
  return dueheld(r);
}

// The log's thread: sleeps while nothing waits, else until the oldest line
// has waited LOGDELAY, and writes what waits then.
static void logloop(reporter* r) {
  std::unique_lock<std::mutex> lk(r->logmu);
  while (!r->logstop) {
    if (r->logused == 0) {
      r->logidle = true;
      r->logwake.wait(lk);
      r->logidle = false;
      continue;
    }
    if (dueheld(r)) continue;
    uint64_t waited = GetTickCount64() - r->logsince;
    uint64_t left = waited < LOGDELAY ? LOGDELAY - waited : 1;
    r->logwake.wait_for(lk, std::chrono::milliseconds(left));
  }
}

int formatconsoleline(char* out, int cap, logevent ev, DWORD code,
                      const WCHAR* dir, const WCHAR* name) {
  int pos = 0;
  int room = cap - 1;  // the line end always fits
  if (room < 0) return 0;
  bool ok;
  if (ev == LOG_SYNCED) {
    ok = putstr(out, room, &pos, "synced: ");
  } else {
    ok = putint(out, room, &pos, (int)code, 0) &&
         putstr(out, room, &pos,
                ev == LOG_COPYFAILED ? ": failed to copy " : ": failed to backup: ");
  }
  if (ok && consoleform(out, room, &pos, dir) && name) {
    const WCHAR sep[2] = {SEP, 0};
    if (consoleform(out, room, &pos, sep)) consoleform(out, room, &pos, name);
  }
  out[pos++] = '\n';
  return pos;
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

// In the start line's colour, stamped like every line of the run.
int formatfinishedline(char* out, int cap, const SYSTEMTIME* st, int synced,
                       int failed) {
  int pos = 0;
  if (putopen(out, cap, &pos, "#000080", st) &&
      putstr(out, cap, &pos, "sync finished: ") &&
      putint(out, cap, &pos, synced, 0) &&
      putstr(out, cap, &pos, " synced, ") &&
      putint(out, cap, &pos, failed, 0) && putstr(out, cap, &pos, " failed"))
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

// No log, no line counted, nothing held.
static void blank(reporter* r) {
  r->logfile = INVALID_HANDLE_VALUE;
  r->logused = 0;
  r->logsince = 0;
  r->logstop = false;
  r->logidle = false;
  r->greenlines = 0;
  r->redlines = 0;
}

void reportstart(reporter* r) {
  GetLocalTime(&r->startst);
  blank(r);
}

// Tells standard error once that the run log is a link, or lies behind
// one, and so is not written.
static void warnlinkedlog() {
  const int cap = 128;
  WCHAR text[cap];
  int n = 0;
  text[0] = 0;
  if (wappend(text, cap, &n, WTEXT("brimlake: ")) &&
      wappend(text, cap, &n, VCNAME) && wappendc(text, cap, &n, SEP) &&
      wappend(text, cap, &n, LOGNAME) &&
      wappend(text, cap, &n,
              WTEXT(" is a link or lies behind one: this run writes no log")))
    BlErrorLine(text);
}

void logopen(reporter* r, const WCHAR* dstroot) {
  // The log's path is held whole, never cut.
  WCHAR logfilename[LOGPATHBUF];
  int n = 0;
  logfilename[0] = 0;
  if (!wappend(logfilename, LOGPATHBUF, &n, dstroot) ||
      !wappendc(logfilename, LOGPATHBUF, &n, SEP) ||
      !wappend(logfilename, LOGPATHBUF, &n, VCNAME) ||
      !wappendc(logfilename, LOGPATHBUF, &n, SEP) ||
      !wappend(logfilename, LOGPATHBUF, &n, LOGNAME))
    return;
  r->logfile = BlOpenAppend(logfilename);
  if (r->logfile == INVALID_HANDLE_VALUE) {
    // A log that is a link, or lies behind one, is never written through:
    // the run goes on without it, and says so.
    if (GetLastError() == ERROR_CANT_RESOLVE_FILENAME) warnlinkedlog();
    return;
  }
  r->logused = 0;
  char line[256];
  logwrite(r, line, formatstartline(line, sizeof line, &r->startst));
}

void printline(reporter* r, logevent ev, DWORD code, const WCHAR* dir,
               const WCHAR* name) {
  char line[CONSOLELINE];
  int n = formatconsoleline(line, sizeof line, ev, code, dir, name);
  if (ev == LOG_SYNCED)
    r->greenlines++;
  else
    r->redlines++;
  SetConsoleTextAttribute(GetStdHandle(STD_OUTPUT_HANDLE),
                          ev == LOG_SYNCED ? GREEN : RED);
  BlConsoleWrite(line, (size_t)n);
  if (r->logfile == INVALID_HANDLE_VALUE) return;
  char logline[LOGLINE];
  // A red line reaches the file at once.
  logwrite(r, logline,
           formatlogline(logline, sizeof logline, &r->startst, ev, code, dir,
                         name),
           ev != LOG_SYNCED);
}

static void printone(void* to, logevent ev, DWORD code, const WCHAR* dir,
                     const WCHAR* name) {
  printline((reporter*)to, ev, code, dir, name);
}

void printlines(reporter* r, lines* l) {
  lineseach(l, printone, r);
  linesclear(l);
}

void logfinished(reporter* r) {
  if (r->logfile == INVALID_HANDLE_VALUE) return;
  char line[256];
  logwrite(r, line, formatfinishedline(line, sizeof line, &r->startst,
                                       r->greenlines, r->redlines));
}

void logbegin(reporter* r) {
  if (r->logfile == INVALID_HANDLE_VALUE) return;
  flushlog(r);
  r->logwriter = std::thread(logloop, r);
}

// Stops the log's thread, if it runs: the buffer is the caller's again.
static void stopwriter(reporter* r) {
  if (!r->logwriter.joinable()) return;
  {
    std::lock_guard<std::mutex> held(r->logmu);
    r->logstop = true;
  }
  r->logwake.notify_one();
  r->logwriter.join();
}

void logclose(reporter* r) {
  if (r->logfile == INVALID_HANDLE_VALUE) return;
  stopwriter(r);
  flushlog(r);
  CloseHandle(r->logfile);
  r->logfile = INVALID_HANDLE_VALUE;
}

void logabandon(reporter* r) {
  if (r->logfile == INVALID_HANDLE_VALUE) return;
  stopwriter(r);
  r->logused = 0;
  CloseHandle(r->logfile);
  r->logfile = INVALID_HANDLE_VALUE;
}
