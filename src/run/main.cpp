#include "main.h"

#include "mirror.h"
#include "paths.h"
#include "report.h"
#include "scheduler.h"
#include "workers.h"

using namespace plat;

// The usage text, the same wherever the program is started from.
#define BRIMLAKE_USAGE "brimlake.exe <src> <dst>"

void striptrailingslash(WCHAR* path) {
  for (int i = 0; path[i]; i++) {
    if (path[i] == SEP && path[i + 1] == 0) {
      path[i] = 0;
      return;
    }
  }
}

// Why a root is refused.
enum rootcheck { ROOT_OK, ROOT_EMPTY, ROOT_TOO_LONG, ROOT_BAD_CHAR };

// Widens one root into buf and strips it. An empty argument (what an unset
// variable in a script gives) is refused: every path on it would begin at
// the root of the file system. The limit is on the root as stripped, so a
// root of PATHMAX units typed with a trailing separator is widened into one
// unit more than buf holds first. A root holding a character that no name
// may hold would fail every operation on every path: refused, with that
// character in *bad and whether it ends the root in *last.
static rootcheck prepareroot(WCHAR* buf, const ARGCHAR* arg, int max,
                             WCHAR* bad, bool* last) {
  if (!arg[0]) return ROOT_EMPTY;
  WCHAR wide[PATHBUF + 1];
  if (BlWidenArgument(wide, PATHBUF + 1, arg) < 0) return ROOT_TOO_LONG;
  striptrailingslash(wide);
  int n = wlen(wide);
  if (n > max) return ROOT_TOO_LONG;
  *bad = BlForbiddenChar(wide);
  if (*bad) {
    *last = wide[n - 1] == *bad;
    return ROOT_BAD_CHAR;
  }
  for (int i = 0; i <= n; i++) buf[i] = wide[i];
  return ROOT_OK;
}

// Appends the ASCII text s to text at *n.
static void addtext(WCHAR* text, int* n, const char* s) {
  while (*s) text[(*n)++] = (WCHAR)*s++;
}

// The character c as the message shows it: itself, or \xNN for a
// control character.
static void addchar(WCHAR* text, int* n, WCHAR c) {
  static const char hex[] = "0123456789abcdef";
  if (c >= 0x20) {
    text[(*n)++] = c;
    return;
  }
  addtext(text, n, "\\x");
  text[(*n)++] = (WCHAR)hex[c >> 4];
  text[(*n)++] = (WCHAR)hex[c & 15];
}

// Why a root holding a character no name may hold is refused. A quote at
// its end is what the command line makes of "D:\backup\": a backslash
// before the closing quote keeps the quote in the argument.
static void addbadchar(WCHAR* text, int* n, WCHAR bad, bool last) {
  addtext(text, n, last ? " folder's path ends in " : " folder's path holds ");
  addchar(text, n, bad);
  addtext(text, n, ", which no file name may hold");
  if (last && bad == '"')
    addtext(text, n,
            ": the backslash before its closing quote made the quote part of "
            "it (type \"D:\\backup\" or \"D:\\backup\\\\\", not "
            "\"D:\\backup\\\")");
}

// The message for a refused root: "brimlake: the <which> folder's path is
// empty", "... is longer than <max> characters", or why a character in it
// cannot be.
static void refuseroot(const char* which, rootcheck why, int max, WCHAR bad,
                       bool last) {
  WCHAR text[320];
  int n = 0;
  addtext(text, &n, "brimlake: the ");
  addtext(text, &n, which);
  if (why == ROOT_EMPTY) {
    addtext(text, &n, " folder's path is empty");
  } else if (why == ROOT_BAD_CHAR) {
    addbadchar(text, &n, bad, last);
  } else {
    addtext(text, &n, " folder's path is longer than ");
    n = (int)(putdec(text + n, (unsigned)max, 1) - text);
    addtext(text, &n, " characters");
  }
  text[n] = 0;
  MessageBoxW(nullptr, text, WTEXT("brimlake"), MB_OK);
}

// Another run holds the destination: one red line, nothing changed.
static void refuserun(reporter* rep, const WCHAR* dst, HANDLE lock) {
  printline(rep, LOG_COPYFAILED, ERROR_LOCK_VIOLATION, dst, nullptr);
  if (lock != INVALID_HANDLE_VALUE) CloseHandle(lock);
}

// No lock at all can be had on the destination (code says why): the run
// goes on, saying so once. Not a red line: on such a file system every run
// would otherwise end with code 3.
static void warnunlocked(DWORD code) {
  WCHAR text[160];
  int n = 0;
  addtext(text, &n, "brimlake: the destination cannot be locked (error ");
  n = (int)(putdec(text + n, (unsigned)code, 1) - text);
  addtext(text, &n, "); this run goes on unguarded against another run on it");
  text[n] = 0;
  BlErrorLine(text);
}

// True when the argument is the ASCII text s.
static bool isarg(const ARGCHAR* arg, const char* s) {
  int i = 0;
  for (; s[i]; i++)
    if (arg[i] != (ARGCHAR)s[i]) return false;
  return arg[i] == 0;
}

static void print(const char* s) {
  size_t n = 0;
  while (s[n]) n++;
  BlConsoleWrite(s, n);
}

// --help: what the program does, the usage text and the exit codes, in the
// form brimlake-versions gives its own. The version store's path is written
// with the platform's separator between HELP and HELPREST.
static const char HELP[] =
    "Keeps <dst> up to date with <src>, one way, and saves the old copy of\n"
    "every file it overwrites under <dst>";
static const char HELPREST[] =
    BRIMLAKE_VCNAME ".\n"
    "Usage: " BRIMLAKE_USAGE "\n"
    "\n"
    "Options:\n"
    "  -h,--help                   Print this help message and exit\n"
    "  --version                   Print the version and exit\n"
    "\n"
    "BRIMLAKE_THREADS=N works on up to N files at once (1 to 64, default 64).\n"
    "\n"
    "Exit codes: 0 success, 1 bad usage, 2 a root refused, 3 some file could "
    "not be copied or saved or some folder not listed, 4 another run holds "
    "the destination.\n";

// Takes the run's locks and opens the run log. One run per destination: a
// second one changes nothing (false, after its one red line; *lock is then
// closed). A destination that does not exist yet holds no old copy, and is
// not locked.
static bool lockrun(reporter* rep, const WCHAR* dst, const WCHAR* vc,
                    const WCHAR* src, HANDLE* lock) {
  *lock = BlLockFolder(dst);
  DWORD why = *lock == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
  if (why == ERROR_LOCK_VIOLATION) {
    refuserun(rep, dst, *lock);
    return false;
  }
  bool missing = why == ERROR_FILE_NOT_FOUND || why == ERROR_PATH_NOT_FOUND;
  // Where the folder cannot be locked (one that can be written but not
  // read, a file system without folder locks), the run log is: its folder
  // is made for it.
  if (why != ERROR_SUCCESS && !missing) BlCreateFolderLike(vc, src);

  logopen(rep, dst);
  // The run log is locked too, whenever it is open, so that a run holding
  // only one of the two locks keeps out a run that can take only the other.
  bool locked = why == ERROR_SUCCESS;
  if (rep->logfile != INVALID_HANDLE_VALUE) {
    if (BlLockOpenFile(rep->logfile)) {
      locked = true;
    } else {
      DWORD code = GetLastError();
      if (code == ERROR_LOCK_VIOLATION) {
        logabandon(rep);
        refuserun(rep, dst, *lock);
        return false;
      }
      if (!locked && !missing) why = code;
    }
  }
  if (!locked && !missing) warnunlocked(why);
  return true;
}

// The arguments that ask for information instead of a run: --version,
// --help, or any count but two roots (the usage box). Returns the exit code
// for them, or -1 for a run.
static int infoargs(int argc, const ARGCHAR* const* argv) {
  if (argc == 2 && isarg(argv[1], "--version")) {
    print("brimlake " BRIMLAKE_VERSION "\n");
    return 0;
  }
  if (argc == 2 && (isarg(argv[1], "--help") || isarg(argv[1], "-h"))) {
    const char sep = (char)SEP;
    print(HELP);
    BlConsoleWrite(&sep, 1);
    print(HELPREST);
    return 0;
  }
  if (argc != 3) {
    MessageBoxW(nullptr, WTEXT(BRIMLAKE_USAGE), WTEXT("brimlake"), MB_OK);
    return 1;
  }
  return -1;
}

int brimlakemain(int argc, const ARGCHAR* const* argv) {
  int info = infoargs(argc, argv);
  if (info >= 0) return info;
  reporter rep;
  reportstart(&rep);

  WCHAR srcbuf[PATHBUF];
  WCHAR dstbuf[PATHBUF];
  WCHAR vcbuf[PATHBUF];
  WCHAR badchar = 0;
  bool last = false;
  rootcheck bad = prepareroot(srcbuf, argv[1], SRCROOTMAX, &badchar, &last);
  if (bad != ROOT_OK) {
    refuseroot("source", bad, SRCROOTMAX, badchar, last);
    return 2;
  }
  bad = prepareroot(dstbuf, argv[2], DSTROOTMAX, &badchar, &last);
  if (bad != ROOT_OK) {
    refuseroot("destination", bad, DSTROOTMAX, badchar, last);
    return 2;
  }
  BlUseRoot(srcbuf);
  BlUseRoot(dstbuf);
  BlGuardRoot(dstbuf);

  int n = 0;
  vcbuf[0] = 0;
  wappend(vcbuf, PATHBUF, &n, dstbuf);
  wappendc(vcbuf, PATHBUF, &n, SEP);
  wappend(vcbuf, PATHBUF, &n, VCNAME);

  HANDLE lock;
  if (!lockrun(&rep, dstbuf, vcbuf, srcbuf, &lock)) return 4;
  logbegin(&rep);

  // Many files at once, unless one worker is asked for: then no thread is
  // started and the walk does every file itself.
  static pooled pool;
  walkroots roots;
  inlinesched one(&rep, filework);
  scheduler* sched = &one;
  int threads = workercount();
  if (threads >= 2) {
    pool.start(threads, &rep, filework, listwork);
    sched = &pool;
  }
  walkbegin(&roots, sched, srcbuf, dstbuf, vcbuf);
  ancestor root = {{0, 0}, false, nullptr};
  root.known = BlGetFileIdentity(srcbuf, &root.id);
  // A destination that could be locked is there.
  syncdir(srcbuf, dstbuf, vcbuf, &roots, &root,
          lock != INVALID_HANDLE_VALUE ? DST_THERE : DST_UNKNOWN);
  sched->finish();

  logfinished(&rep);
  logclose(&rep);
  if (lock != INVALID_HANDLE_VALUE) CloseHandle(lock);
  return rep.redlines ? 3 : 0;
}
