#include "folders.h"

#include "paths.h"

using namespace plat;

BOOL makefolder(const WCHAR* folder, const origin* o, int level) {
  if (!o || !o->like) return CreateDirectoryW(folder, nullptr);
  int up = level < o->same ? 0 : level - o->same + 1;
  if (up > o->depth) return CreateDirectoryW(folder, nullptr);
  if (up == 0) return BlCreateFolderLike(folder, o->like);
  WCHAR like[PATHBUF];
  int n = 0;
  like[0] = 0;
  if (!wappend(like, PATHBUF, &n, o->like))
    return CreateDirectoryW(folder, nullptr);
  for (int k = 0; k < up; k++) {
    while (n > 0 && like[n - 1] != SEP) n--;
    if (n > 0) n--;
    like[n] = 0;
  }
  return BlCreateFolderLike(folder, like);
}

// createparentdirs, each folder mirroring what o says; the deepest folder
// made is level folders above the deepest of o's chain.
static void createall(const WCHAR* path, const origin* o, int level) {
  WCHAR buf[PATHBUF];
  int i = 0;
  while (path[i] == SEP && i < PATHMAX) {
    buf[i] = path[i];
    i++;
  }
  int seps = 0;
  for (int k = i; path[k] && k < PATHMAX; k++)
    if (path[k] == SEP) seps++;
  for (; path[i] && i < PATHMAX; i++) {
    if (path[i] == SEP) {
      buf[i] = 0;
      makefolder(buf, o, level + --seps);
    }
    buf[i] = path[i];
  }
}

void createparentdirs(const WCHAR* path) { createall(path, nullptr, 0); }

// Each missing folder is made once its parent is there, so a path whose
// folders all exist costs one attempt, and one with missing folders one
// attempt per missing folder and one more.
holder makeholder(WCHAR* path, const origin* o, int level, DWORD* why,
                  bool* missing) {
  if (why) *why = ERROR_SUCCESS;
  int lead = 0;
  while (path[lead] == SEP) lead++;
  int last = -1;
  for (int i = lead; path[i]; i++)
    if (path[i] == SEP) last = i;
  if (last < 0) return HOLDER_NEW;  // nothing above path to make
  path[last] = 0;
  holder h = HOLDER_NEW;
  DWORD code = ERROR_SUCCESS;
  if (!makefolder(path, o, level)) {
    DWORD err = GetLastError();
    if (err == ERROR_PATH_NOT_FOUND || err == ERROR_FILE_NOT_FOUND) {
      if (missing) *missing = true;
      // makeparent, keeping the reason of a folder above that failed.
      DWORD above = ERROR_SUCCESS;
      if (makeholder(path, o, level + 1, &above) == HOLDER_FAILED)
        createall(path, o, level + 1);
      if (!makefolder(path, o, level) &&
          GetLastError() != ERROR_ALREADY_EXISTS)
        code = above != ERROR_SUCCESS ? above : GetLastError();
    } else if (err == ERROR_ALREADY_EXISTS) {
      h = HOLDER_THERE;
    } else {
      h = HOLDER_FAILED;
      code = err;
    }
  }
  path[last] = SEP;
  if (why) *why = code;
  return h;
}

// Where the folder cannot be made for a reason other than a missing
// parent, the folders that createparentdirs would make are attempted too.
void makeparent(WCHAR* path, const origin* o, int level) {
  if (makeholder(path, o, level) == HOLDER_FAILED) createall(path, o, level);
}

void makeparentonce(WCHAR* path, const origin* o, bool* made) {
  if (*made) return;
  makeparent(path, o);
  *made = true;
}
