// The core's names and limits, in one place: what it calls the folders and
// files it keeps in a destination, and how long its paths may be. Every
// part of the core, its messages included, takes them from here.
#ifndef BRIMLAKE_NAMES_H
#define BRIMLAKE_NAMES_H

#include "platform.h"

typedef plat::WCHAR WCHAR;

// The version-control folder directly under the destination root.
#define BRIMLAKE_VCNAME "_BRIMLAKE_"
// Anything of this name in a source folder switches saving off for that
// folder's own files.
#define BRIMLAKE_MARKERNAME "_brimlake_noversioncontrol_"
// The run log, inside the version-control folder.
#define BRIMLAKE_LOGNAME "log.htm"

const WCHAR VCNAME[] = WTEXT(BRIMLAKE_VCNAME);
const WCHAR MARKERNAME[] = WTEXT(BRIMLAKE_MARKERNAME);
const WCHAR LOGNAME[] = WTEXT(BRIMLAKE_LOGNAME);

// Longest path a wide path buffer holds, the terminator not counted.
const int PATHMAX = plat::PATHBUF - 1;
// Longest source root: any path buffer.
const int SRCROOTMAX = PATHMAX;
// Longest destination root: the version-control folder (the root, a
// separator and VCNAME) must fit a path buffer too.
const int DSTROOTMAX = PATHMAX - 1 - (int)(sizeof BRIMLAKE_VCNAME - 1);

// The run log's path: the destination root, a separator, VCNAME, a
// separator and LOGNAME, with the terminator.
const int LOGPATHBUF = DSTROOTMAX + 1 + (int)(sizeof BRIMLAKE_VCNAME - 1) + 1 +
                       (int)(sizeof BRIMLAKE_LOGNAME - 1) + 1;
static_assert(LOGPATHBUF <= plat::LONGPATHBUF,
              "the platform takes the run log's path");

// A search pattern: a folder path, a separator and "*.*".
const int PATTERNBUF = plat::PATHBUF + 4;
static_assert(PATTERNBUF <= plat::LONGPATHBUF,
              "the platform takes a search pattern");

// An entry name as the enumeration delivers it (cFileName).
const int NAMEBUF = 260;

// Room for the version stamp YYYYMMDD "T" HHMMSS of any field values, even
// ones no real time has (each field is at most five digits), and for the
// suffix "-N" of a stamp's later folders.
const int STAMPBUF = 48;
// The most folders one stamp has: saves past it are failed saves.
const int STAMPMAXN = 99999;

#endif
