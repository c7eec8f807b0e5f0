// The run's printer: the console line and the run log line of every
// event, the run log's open, buffer and close, and the run's start time.
// The run's reporting state is one record, opened and closed by the entry
// point. The walk's work never prints: its lines (lines.h) reach the
// printer through the scheduler (scheduler.h), in the walk's order, and the
// printer alone writes the console and the log.
#ifndef BRIMLAKE_REPORT_H
#define BRIMLAKE_REPORT_H

#include <condition_variable>
#include <mutex>
#include <thread>

#include "lines.h"

struct reporter {
  // The run's start time in local time; every log line carries it.
  plat::SYSTEMTIME startst;
  // The open log, or INVALID_HANDLE_VALUE when the run has none.
  plat::HANDLE logfile;
  // Lines wait in the buffer, and reach the file when it is full, at a red
  // line, and otherwise once the oldest of them has waited LOGDELAY: then
  // the log's own thread (logwriter) writes them, should the run print
  // nothing more meanwhile. So a run that is killed leaves its start line
  // and all but its last second's lines. logmu guards the buffer from the
  // moment that thread runs; logsince is the tick count (GetTickCount64)
  // when the oldest line waiting was put into it.
  int logused;
  char logbuf[4096];
  uint64_t logsince;
  bool logstop;
  bool logidle;  // the log's thread waits for a line to come
  std::mutex logmu;
  std::condition_variable logwake;
  std::thread logwriter;
  // How many green lines (copies) and red lines (failed copies and saves)
  // the run has printed; any red one makes the run's exit code 3. The
  // finished line carries both.
  int greenlines;
  int redlines;
};

// Takes the run's start time; no log yet, no line counted yet.
void reportstart(reporter* r);

// Opens dstroot/_BRIMLAKE_/log.htm for appending if it can be opened and
// writes the start line. Creates no folder.
void logopen(reporter* r, const WCHAR* dstroot);

// Console line, then log line, of one event: the path is dir, or dir,
// separator and name when name is not null. code is used by the failure
// lines. Called from one thread at a time.
void printline(reporter* r, logevent ev, plat::DWORD code, const WCHAR* dir,
               const WCHAR* name);

// Prints every line that l holds, in order, and leaves l empty.
void printlines(reporter* r, lines* l);

// How long, in milliseconds, a line may wait in the log's buffer.
const uint64_t LOGDELAY = 1000;

// The run is the one run on its destination: the start line reaches the
// file now, before the walk begins, and the log's thread starts.
void logbegin(reporter* r);

// What the log's thread does each time it wakes: writes the lines waiting
// once the oldest has waited LOGDELAY. True when it wrote.
bool logdue(reporter* r);

// Writes the finished line, with the counts of the run's green and red
// lines: a log whose last start line has none was cut short. Called once,
// after the walk.
void logfinished(reporter* r);

// Stops the log's thread, writes out what is buffered and closes the log.
void logclose(reporter* r);

// Closes the log without writing anything to it: for a run that turns out
// not to be the one run on its destination.
void logabandon(reporter* r);

// The lines themselves. Each formats into out (cap bytes) and returns its
// length; a line is cut, never overrun, if cap is too small, and always
// ends with its line end.
int formatconsoleline(char* out, int cap, logevent ev, plat::DWORD code,
                      const WCHAR* dir, const WCHAR* name);
int formatlogline(char* out, int cap, const plat::SYSTEMTIME* st,
                  logevent ev, plat::DWORD code, const WCHAR* dir,
                  const WCHAR* name);
int formatstartline(char* out, int cap, const plat::SYSTEMTIME* st);
int formatfinishedline(char* out, int cap, const plat::SYSTEMTIME* st,
                       int synced, int failed);

#endif
