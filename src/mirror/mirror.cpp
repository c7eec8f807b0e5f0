#include "mirror.h"

#include "forms.h"
#include "paths.h"
#include "store.h"

using namespace plat;

static const WCHAR DOT[] = WTEXT(".");
static const WCHAR DOTDOT[] = WTEXT("..");

// Makes one folder: the one `level` folders above the deepest of a path
// whose folders mirror what o says (nothing, with o null).
BOOL makefolder(const WCHAR* folder, const origin* o, int level) {
  if (!o || !o->like) return CreateDirectoryW(folder, nullptr);
  int up = level < o->same ? 0 : level - o->same + 1;
  if (up > o->depth) return CreateDirectoryW(folder, nullptr);
  if (up == 0) return CreateDirectoryW(folder, o->like);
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
  return CreateDirectoryW(folder, like);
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

// Makes sure the folder holding path exists, with the folders that
// createparentdirs would leave behind, but attempting from the deepest
// folder upwards: each missing folder is made once its parent is there, so
// a path whose folders all exist costs one attempt, and one with missing
// folders one attempt per missing folder and one more. level counts the
// folders between the one made here and the deepest of the chain, for o.
void makeparent(WCHAR* path, const origin* o, int level) {
  int lead = 0;
  while (path[lead] == SEP) lead++;
  int last = -1;
  for (int i = lead; path[i]; i++)
    if (path[i] == SEP) last = i;
  if (last < 0) return;  // nothing above path to make
  path[last] = 0;
  if (!makefolder(path, o, level)) {
    DWORD err = GetLastError();
    if (err == ERROR_PATH_NOT_FOUND || err == ERROR_FILE_NOT_FOUND) {
      makeparent(path, o, level + 1);
      makefolder(path, o, level);
    } else if (err != ERROR_ALREADY_EXISTS) {
      path[last] = SEP;
      createall(path, o, level);
      return;
    }
  }
  path[last] = SEP;
}

// Whether a listing that could not start, with code, only found src to be
// a folder without any entry: that is no failure.
static bool isemptyfolder(const WCHAR* src, DWORD code) {
  if (code != ERROR_FILE_NOT_FOUND && code != ERROR_NO_MORE_FILES) return false;
  DWORD a = GetFileAttributesW(src);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// Whether the destination entry that a folder could not be made at is a
// link (its own attributes, as the attribute query reports them), or is
// reached through one.
static bool islink(const WCHAR* dst) {
  if (GetLastError() == ERROR_CANT_RESOLVE_FILENAME) return true;
  DWORD a = GetFileAttributesW(dst);
  if (a == INVALID_FILE_ATTRIBUTES)
    return GetLastError() == ERROR_CANT_RESOLVE_FILENAME;
  return (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// How often a file that changes while its old copy is saved is looked at.
static const int LOOKS = 3;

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
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (!isemptyfolder(src, code))
      report(roots->rep, LOG_COPYFAILED, code, src, nullptr);
    return 0;
  }

  // Whether the folders above this visit's destination entries have been
  // attempted already. A destination folder the walk makes mirrors its
  // source folder, the destination root the source root; folders above
  // that mirror nothing.
  bool parentmade = false;
  int depth = 0;
  for (const ancestor* a = self; a && a->up; a = a->up) depth++;
  const origin here = {src, 1, depth};
  // The clock of dst's file system, once a comparison has needed it.
  DWORD dstticks = 0;

  do {
    const WCHAR* name = srcfd.cFileName;
    if (srcfd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      if (wequal(name, DOT) || wequal(name, DOTDOT) || BlSameName(name, VCNAME))
        continue;
      if (!joinpath(srcbuf, src, name) || !joinpath(dstbuf, dst, name)) {
        report(roots->rep, LOG_COPYFAILED, ERROR_FILENAME_EXCED_RANGE, src, name);
        continue;
      }
      // The folder is walked whenever its destination fits; where its
      // version-control folder's path does not, only its saves fail.
      const WCHAR* subvc = vc && joinpath(vcbuf, vc, name) ? vcbuf : nullptr;
      ancestor node = {{0, 0}, false, self};
      node.known = BlGetFileIdentity(srcbuf, &node.id);
      if (node.known && mustskip(node.id, roots, self)) continue;
      if (!parentmade) {
        makeparent(dstbuf, &here);
        parentmade = true;
      }
      // A link in the destination where the source has a folder (planted
      // by whoever else can write there) is not entered: one red line
      // names it, and its subtree is left out.
      if (!CreateDirectoryW(dstbuf, srcbuf) && islink(dstbuf)) {
        report(roots->rep, LOG_COPYFAILED, ERROR_CANT_RESOLVE_FILENAME, dstbuf,
               nullptr);
        continue;
      }
      syncdir(srcbuf, dstbuf, subvc, roots, &node);
      continue;
    }

    // A file in the source root named like the version-control folder
    // would take that folder's place in the destination.
    if (!self->up && BlSameName(name, VCNAME)) {
      report(roots->rep, LOG_COPYFAILED, ERROR_ALREADY_EXISTS, src, name);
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
      // A link where the source has a file is never unchanged, and is
      // left as it is: saving it would keep a link rather than the old
      // content, and reading through it would bring someone else's file
      // into the store.
      if (dstexists && (dstfd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        report(roots->rep, LOG_COPYFAILED, ERROR_CANT_RESOLVE_FILENAME, dstbuf,
               nullptr);
        break;
      }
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
      if (dstexists && sametimein(roots, dst, &dstticks, srcfd.ftLastWriteTime,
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
        saved = saveversion(roots, vc, name, &dstfd, dstbuf, vcbuf, src, depth);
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
        makeparent(dstbuf, &here);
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

  // The listing broke off: what it did not deliver is missing below dst.
  DWORD code = GetLastError();
  if (code != ERROR_NO_MORE_FILES)
    report(roots->rep, LOG_COPYFAILED, code, src, nullptr);
  FindClose(h);
  return 0;
}
