#include "mirror.h"

#include "forms.h"
#include "paths.h"
#include "store.h"

using namespace plat;

static const WCHAR DOT[] = WTEXT(".");
static const WCHAR DOTDOT[] = WTEXT("..");

void createparentdirs(const WCHAR* path) {
  WCHAR buf[PATHBUF];
  int i = 0;
  while (path[i] == SEP && i < PATHMAX) {
    buf[i] = path[i];
    i++;
  }
  for (; path[i] && i < PATHMAX; i++) {
    if (path[i] == SEP) {
      buf[i] = 0;
      CreateDirectoryW(buf, nullptr);
    }
    buf[i] = path[i];
  }
}

// Makes sure the folder holding path exists, with the folders that
// createparentdirs would leave behind, but attempting from the deepest
// folder upwards: each missing folder is made once its parent is there, so
// a path whose folders all exist costs one attempt, and one with missing
// folders one attempt per missing folder and one more.
void makeparent(WCHAR* path) {
  int lead = 0;
  while (path[lead] == SEP) lead++;
  int last = -1;
  for (int i = lead; path[i]; i++)
    if (path[i] == SEP) last = i;
  if (last < 0) return;  // nothing above path to make
  path[last] = 0;
  if (!CreateDirectoryW(path, nullptr)) {
    DWORD err = GetLastError();
    if (err == ERROR_PATH_NOT_FOUND || err == ERROR_FILE_NOT_FOUND) {
      makeparent(path);
      CreateDirectoryW(path, nullptr);
    } else if (err != ERROR_ALREADY_EXISTS) {
      path[last] = SEP;
      createparentdirs(path);
      return;
    }
  }
  path[last] = SEP;
}

// How often a file that changes while its old copy is saved is looked at.
static const int LOOKS = 3;

static uint64_t ticksof(const FILETIME& ft) {
  return ((uint64_t)ft.dwHighDateTime << 32) | ft.dwLowDateTime;
}

// The change test of an existing destination: equal times, or times that
// the destination's file system cannot tell apart.
static bool unchanged(walkroots* roots, const WCHAR* dstfolder, DWORD* ticks,
                      const FILETIME& src, const FILETIME& dst) {
  if (ticksof(src) == ticksof(dst)) return true;
  if (!*ticks) *ticks = clockof(roots, dstfolder);
  return sametime(ticksof(src), ticksof(dst), *ticks);
}

static bool sameid(const FILEID& a, const FILEID& b) {
  return a.volume == b.volume && a.index == b.index;
}

// Whether the folder with identity id must not be walked: it is one of its
// own ancestors (a link cycle), the destination root or its
// version-control folder.
static bool mustskip(const FILEID& id, walkroots* roots, const ancestor* up) {
  for (const ancestor* a = up; a; a = a->up)
    if (a->known && sameid(a->id, id)) return true;
  if (!roots->havedst) roots->havedst = 
      BlGetFileIdentity(roots->dst, &roots->dstid);
  if (roots->havedst && sameid(roots->dstid, id)) return true;
  if (!roots->havevc) roots->havevc = BlGetFileIdentity(roots->vc, &roots->vcid);
  return roots->havevc && sameid(roots->vcid, id);
}

int syncdir(const WCHAR* src, const WCHAR* dst, const WCHAR* vc,
            walkroots* roots, const ancestor* self) {
  WCHAR srcbuf[PATHBUF];
  WCHAR dstbuf[PATHBUF];
  WCHAR vcbuf[PATHBUF];
  WIN32_FIND_DATAW srcfd;
  WIN32_FIND_DATAW dstfd;

  // No-version-control marker. If its path does not fit, no name in this
  // folder that long could be looked up anyway: saving stays on.
  int versioning = 1;
  if (joinpath(srcbuf, src, MARKERNAME) &&
      GetFileAttributesW(srcbuf) != INVALID_FILE_ATTRIBUTES)
    versioning = 0;

  // The pattern may exceed a path buffer by its "*.*".
  WCHAR pattern[PATTERNBUF];
  {
    int n = 0;
    pattern[0] = 0;
    const int cap = PATTERNBUF;
    if (!wappend(pattern, cap, &n, src) || !wappendc(pattern, cap, &n, SEP) ||
        !wappend(pattern, cap, &n, WTEXT("*.*")))
      return 0;
  }
  HANDLE h = FindFirstFileW(pattern, &srcfd);
  if (h == INVALID_HANDLE_VALUE) return 0;

  // Whether the folders above this visit's destination entries have been
  // attempted already.
  bool parentmade = false;
  // The clock of dst's file system, once a comparison has needed it.
  DWORD dstticks = 0;

  do {
    const WCHAR* name = srcfd.cFileName;
    if (srcfd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      if (wequal(name, DOT) || wequal(name, DOTDOT) || wequal(name, VCNAME))
        continue;
      if (!joinpath(srcbuf, src, name) || !joinpath(dstbuf, dst, name) ||
          !joinpath(vcbuf, vc, name)) {
        report(roots->rep, LOG_COPYFAILED, ERROR_FILENAME_EXCED_RANGE, src, name);
        continue;
      }
      ancestor node = {{0, 0}, false, self};
      node.known = BlGetFileIdentity(srcbuf, &node.id);
      if (node.known && mustskip(node.id, roots, self)) continue;
      if (!parentmade) {
        makeparent(dstbuf);
        parentmade = true;
      }
      CreateDirectoryW(dstbuf, nullptr);
      syncdir(srcbuf, dstbuf, vcbuf, roots, &node);
      continue;
    }

    if (!joinpath(srcbuf, src, name) || !joinpath(dstbuf, dst, name)) {
      report(roots->rep, LOG_COPYFAILED, ERROR_FILENAME_EXCED_RANGE, src, name);
      continue;
    }
    for (int look = 1;; look++) {
      // Only "not found" means missing: a destination that cannot be
      // looked at for any other reason is neither saved nor overwritten.
      int dstexists =
          GetFileAttributesExW(dstbuf, GetFileExInfoStandard, &dstfd) ? 1 : 0;
      if (!dstexists) {
        DWORD code = GetLastError();
        if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
          report(roots->rep, LOG_COPYFAILED, code, srcbuf, nullptr);
          break;
        }
        dstfd.ftLastWriteTime.dwLowDateTime = 0;
        dstfd.ftLastWriteTime.dwHighDateTime = 0;
      }
      // A missing destination always counts as changed, whatever the
      // source's time. An existing one is unchanged when it holds the
      // source's time as its file system stores it.
      if (dstexists && unchanged(roots, dst, &dstticks, srcfd.ftLastWriteTime,
                                 dstfd.ftLastWriteTime))
        break;

      saveresult saved = SAVE_NONE;
      if (versioning && dstexists) {
        // Nothing is saved for a source that no copy could read.
        if (!BlIsRegularFile(srcbuf)) {
          DWORD code = GetLastError();
          report(roots->rep, LOG_COPYFAILED, code, srcbuf, nullptr);
          break;
        }
        saved = saveversion(roots, vc, name, &dstfd, dstbuf, vcbuf);
        if (saved == SAVE_FAILED) break;
        if (saved == SAVE_CHANGED) {
          // Something else is writing the file: looked at afresh, a few
          // times, then left alone.
          if (look < LOOKS) continue;
          report(roots->rep, LOG_BACKUPFAILED, ERROR_SHARING_VIOLATION,
                 dstbuf, nullptr);
          break;
        }
      }

      if (!parentmade) {
        makeparent(dstbuf);
        parentmade = true;
      }
      if (CopyFileW(srcbuf, dstbuf, FALSE)) {
        report(roots->rep, LOG_SYNCED, 0, srcbuf, nullptr);
      } else {
        DWORD code = GetLastError();
        // The store and the mirror never share a file.
        if (saved == SAVE_LINKED) unsave(vcbuf, dstbuf, true);
        report(roots->rep, LOG_COPYFAILED, code, srcbuf, nullptr);
      }
      break;
    }
  } while (FindNextFileW(h, &srcfd));

  FindClose(h);
  return 0;
}
