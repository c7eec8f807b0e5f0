// What a piece of the walk's work reports: its lines, held in their order
// until the run's printer prints them.
#ifndef BRIMLAKE_LINES_H
#define BRIMLAKE_LINES_H

#include "names.h"

enum logevent { LOG_SYNCED, LOG_COPYFAILED, LOG_BACKUPFAILED };

// One line: its event and code, and its folder and name as offsets into
// the text that holds them (name -1 where there is none).
struct heldline {
  logevent ev;
  plat::DWORD code;
  int dir;
  int name;
};

// Short lines for a whole job of files, or a few of the longest; a job
// whose lines outgrow it (long paths) goes on in chunks taken from the
// heap for as long as it is held, so nothing is ever cut or dropped.
const int HELDLINES = 32;
const int HELDTEXT = 4096;
static_assert(HELDTEXT >= plat::PATHBUF + NAMEBUF + 2, "one line fits");

struct heldchunk {
  int n;
  int used;
  heldline line[HELDLINES];
  WCHAR text[HELDTEXT];
  heldchunk* more;  // the chunk its later lines went on in, or null
};

struct lines;

// Takes every line that l holds, in order, and leaves l empty.
typedef void (*spillfn)(lines* l);

struct lines {
  heldchunk first;
  heldchunk* last;  // the chunk that takes the next line
  // Lines are handed on (spill) as soon as this many are held: 1 where
  // each line is printed as it comes, 0 where they are held until the
  // whole piece of work is done.
  int room;
  spillfn spill;
  void* owner;  // what spill works for
};

// Empty lines that spill does what it does with, once room lines are held
// (room 0: never by itself).
void linesbegin(lines* l, int room, spillfn spill, void* owner);

// Forgets every line held and gives back the chunks taken for them.
void linesclear(lines* l);

// Whether l holds no line.
bool linesempty(const lines* l);

// Calls each of l's lines in order: for a printer.
typedef void (*lineeachfn)(void* to, logevent ev, plat::DWORD code,
                           const WCHAR* dir, const WCHAR* name);
void lineseach(const lines* l, lineeachfn fn, void* to);

// One line of the work that l holds: the path is dir, or dir, separator
// and name when name is not null; code is used by the failure lines.
void report(lines* l, logevent ev, plat::DWORD code, const WCHAR* dir,
            const WCHAR* name);

#endif
