// The run log: log.htm in the version-control folder, one HTML line per
// event, every line stamped with the run's start time.
#ifndef BRIMLAKE_RUNLOG_H
#define BRIMLAKE_RUNLOG_H

#include "platform.h"

// The run's start time in local time, and the open log or
// INVALID_HANDLE_VALUE when the run has none.
extern plat::SYSTEMTIME startst;
extern plat::HANDLE logfile;

enum logevent { LOG_SYNCED, LOG_COPYFAILED, LOG_BACKUPFAILED };

// Opens dstroot/_BRIMLAKE_/log.htm for appending if it can be opened and
// writes the start line. Creates no folder.
void logopen(const plat::WCHAR* dstroot);

// Appends the line of one event: path is dir, or dir, separator and name
// when name is not null. code is used by the failure lines.
void logline(logevent ev, plat::DWORD code, const plat::WCHAR* dir,
             const plat::WCHAR* name);

// Formats the line of one event into out (cap bytes); returns its length.
// The line is cut, never overrun, if cap is too small.
int formatlogline(char* out, int cap, const plat::SYSTEMTIME* st,
                  logevent ev, plat::DWORD code, const plat::WCHAR* dir,
                  const plat::WCHAR* name);
int formatstartline(char* out, int cap, const plat::SYSTEMTIME* st);

// Writes out what is buffered and closes the log.
void logclose();

#endif
