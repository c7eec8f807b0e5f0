#include "store.h"

#include "civil.h"
#include "clock.h"
#include "ids.h"
#include "paths.h"

using namespace plat;

// t rounded down to a multiple of step, times before 1601 (below zero)
// included.
static int64_t floorstep(int64_t t, int64_t step) {
  int64_t q = t / step;
  if (t % step < 0) q--;
  return q * step;
}

bool sametime(uint64_t src, uint64_t dst, uint64_t ticks) {
  if (src == dst) return true;
  if (ticks <= 1) return false;
  // Signed: a time before 1601 (the POSIX layer gives it below zero) is
  // rounded down like any other.
  int64_t s = (int64_t)src, d = (int64_t)dst, k = (int64_t)ticks;
  int64_t down = floorstep(s, k);
  if (floorstep(d, k) == down) return true;
  return down != s && d == down + k;
}

// With ck->lock held: the clock of the file system id, made known (its
// step asked for) if it is not yet.
static fsclock* clockheld(clocks* ck, const FILEID& id, const WCHAR* folder) {
  for (int i = 0; i < ck->n; i++)
    if (ck->known[i].volume == id.volume) return &ck->known[i];
  DWORD ticks = 1;
  if (!BlGetTimeResolution(folder, &ticks) || ticks == 0) ticks = 1;
  // More file systems than slots is unheard of; the last slot is then
  // asked afresh.
  int slot = ck->n < FSCLOCKS ? ck->n++ : FSCLOCKS - 1;
  fsclock* c = &ck->known[slot];
  c->volume = id.volume;
  c->ticks = ticks;
  c->range = 0;
  return c;
}

DWORD clockof(clocks* ck, const WCHAR* folder) {
  FILEID id;
  if (!BlGetFileIdentity(folder, &id)) return 1;
  // A file system's clock is learnt once, by whichever worker needs it
  // first; the others wait for it.
  std::lock_guard<std::mutex> held(ck->lock);
  return clockheld(ck, id, folder)->ticks;
}

bool rangeof(clocks* ck, const WCHAR* folder, int64_t* earliest,
             int64_t* latest) {
  FILEID id;
  if (!BlGetFileIdentity(folder, &id)) return false;
  std::lock_guard<std::mutex> held(ck->lock);
  fsclock* c = clockheld(ck, id, folder);
  if (c->range == 0)
    c->range = BlGetTimeRange(folder, &c->earliest, &c->latest) &&
                       c->earliest < c->latest
                   ? 1
                   : -1;
  *earliest = c->earliest;
  *latest = c->latest;
  return c->range == 1;
}

bool sametimein(clocks* ck, const WCHAR* folder, DWORD* ticks,
                const FILETIME& set, const FILETIME& stored) {
  if (ticksof(set) == ticksof(stored)) return true;
  if (!*ticks) *ticks = clockof(ck, folder);
  if (sametime(ticksof(set), ticksof(stored), *ticks)) return true;
  // A time outside the years every file system keeps may have been moved
  // to the nearest one this file system holds.
  int64_t t = (int64_t)ticksof(set), earliest, latest;
  if (t >= KEPTFROM && t < KEPTUNTIL) return false;
  if (!rangeof(ck, folder, &earliest, &latest)) return false;
  uint64_t got = ticksof(stored);
  if (t < earliest) return sametime((uint64_t)earliest, got, *ticks);
  if (t > latest) return sametime((uint64_t)latest, got, *ticks);
  return false;
}

// Whether a saved version's last-write time saved is the time dst it was
// saved with, as the file system of the saved version stores it.
static bool timesmatch(clocks* ck, const WCHAR* savedpath,
                       const FILETIME& saved, const FILETIME& dst) {
  if (ticksof(saved) == ticksof(dst)) return true;
  WCHAR folder[PATHBUF];
  int last = -1;
  for (int i = 0; savedpath[i]; i++) {
    folder[i] = savedpath[i];
    if (savedpath[i] == SEP) last = i;
  }
  if (last <= 0) return false;
  folder[last] = 0;
  DWORD ticks = 0;
  return sametimein(ck, folder, &ticks, dst, saved);
}

bool samesize(const WIN32_FIND_DATAW* a, const WIN32_FIND_DATAW* b) {
  return a->nFileSizeHigh == b->nFileSizeHigh &&
         a->nFileSizeLow == b->nFileSizeLow;
}

// Whether the saved version at path (its attributes vfd) is the old copy
// dstfile, whose attributes the change test saw as dstfd: the same file,
// or the same size, last-write time and bytes. So it is after a run that
// was cut short between its save and its copy.
static bool issaved(clocks* ck, const WCHAR* path, const WIN32_FIND_DATAW* vfd,
                    const WCHAR* dstfile, const WIN32_FIND_DATAW* dstfd) {
  FILEID a, b;
  if (BlGetFileIdentity(path, &a) && BlGetFileIdentity(dstfile, &b) &&
      sameid(a, b))
    return true;
  if ((vfd->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
      !samesize(vfd, dstfd) ||
      !timesmatch(ck, path, vfd->ftLastWriteTime, dstfd->ftLastWriteTime))
    return false;
  BOOL same = FALSE;
  return BlSameContents(path, dstfile, &same) && same;
}

void unsave(const WCHAR* versionpath, const WCHAR* dstfile, bool linked) {
  // A link is taken out only while the destination is still its file: once
  // another program has removed or replaced the destination, the store's
  // name may be the old copy's last one.
  FILEID saved, now;
  if (linked && (!BlGetFileIdentity(versionpath, &saved) ||
                 !BlGetFileIdentity(dstfile, &now) || !sameid(saved, now)))
    return;
  if (DeleteFileW(versionpath)) return;
  // Windows keeps a read-only name: the attribute is taken off first, and
  // where the two names are one file, given back to the one that stays.
  DWORD a = GetFileAttributesW(versionpath);
  if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_READONLY)) return;
  DWORD rest = a & ~FILE_ATTRIBUTE_READONLY;
  SetFileAttributesW(versionpath, rest ? rest : FILE_ATTRIBUTE_NORMAL);
  if (!DeleteFileW(versionpath))
    SetFileAttributesW(versionpath, a);
  else if (linked)
    SetFileAttributesW(dstfile, a);
}

// What a replace may take off the file it replaces (Windows must, to be
// allowed to replace it), and what makes a name more than a file: a saved
// version that were one file with the destination would lose the former,
// and would be the link rather than the file for the latter. Such old
// copies are saved by a copy (which refuses a folder).
static const DWORD NOLINK = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                            FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DIRECTORY |
                            FILE_ATTRIBUTE_REPARSE_POINT;

// Makes the stamp folder of the version path vcbuf, with the folders above
// it, each mirroring what o says. ERROR_SUCCESS when it was made now (or
// its parent was missing, and the folders were then made from the deepest
// one up): then no saved version can be in it. ERROR_ALREADY_EXISTS when it
// is there already. Any other code: it is not there and could not be made,
// for that reason (a full disk, no inode left, no access), the reason of
// the deepest folder above it that could not be made where there is one.
// *fresh: the last save of the same source folder found its file's folder
// missing, as a run finds them in a store folder it made, or where files
// are saved for the first time. The file's folder is then made first,
// sparing the look for it that would fail; where it is there after all,
// that is learnt, and the stamp folder is made as ever.
static DWORD makestampfolder(WCHAR* vcbuf, const origin* o, bool* fresh) {
  if (*fresh) {
    int cut[2] = {-1, -1};
    for (int i = 0; vcbuf[i]; i++)
      if (vcbuf[i] == SEP) {
        cut[0] = cut[1];
        cut[1] = i;
      }
    if (cut[0] > 0) {
      vcbuf[cut[0]] = 0;
      if (!makefolder(vcbuf, o, 1) && GetLastError() == ERROR_ALREADY_EXISTS)
        *fresh = false;
      vcbuf[cut[0]] = SEP;
    }
  }
  DWORD why;
  bool missing = false;
  holder h = makeholder(vcbuf, o, 0, &why, &missing);
  if (missing) *fresh = true;
  if (h == HOLDER_THERE) return ERROR_ALREADY_EXISTS;
  if (why == ERROR_SUCCESS) return ERROR_SUCCESS;
  // A folder that is there may still answer otherwise (no write access to
  // its parent, a read-only volume).
  int last = -1;
  for (int i = 0; vcbuf[i]; i++)
    if (vcbuf[i] == SEP) last = i;
  vcbuf[last] = 0;
  DWORD a = GetFileAttributesW(vcbuf);
  vcbuf[last] = SEP;
  if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY))
    return ERROR_ALREADY_EXISTS;
  return why;
}

// Saves dstfile into the free version path vcbuf: as a second name of the
// same file where the file system can, else as a copy that reaches the
// medium before it is named. Then checks that what was saved is the old
// copy that was compared.
static saveresult savefree(lines* out, clocks* ck, WCHAR* vcbuf,
                           const WCHAR* dstfile,
                           const WIN32_FIND_DATAW* dstfd) {
  bool linked = !(dstfd->dwFileAttributes & NOLINK) &&
                BlLinkForSave(vcbuf, dstfile, BlLinkCount(*dstfd));
  if (!linked && !BlCopyFileFlushed(dstfile, vcbuf)) {
    DWORD code = GetLastError();
    report(out, LOG_BACKUPFAILED, code, dstfile, nullptr);
    return SAVE_FAILED;
  }
  WIN32_FIND_DATAW vfd;
  if (GetFileAttributesExW(vcbuf, GetFileExInfoStandard, &vfd) &&
      samesize(&vfd, dstfd) &&
      timesmatch(ck, vcbuf, vfd.ftLastWriteTime, dstfd->ftLastWriteTime))
    return linked ? SAVE_LINKED : SAVE_DONE;
  unsave(vcbuf, dstfile, linked);
  return SAVE_CHANGED;
}

saveresult saveversion(lines* out, clocks* ck, const WCHAR* vc,
                       const WCHAR* name, const WIN32_FIND_DATAW* dstfd,
                       const WCHAR* dstbuf, WCHAR* vcbuf, const WCHAR* src,
                       int depth, bool* fresh) {
  // A time that cannot be converted leaves every field zero: the stamp
  // 00000T000000, which no real time produces.
  SYSTEMTIME dstst = {0, 0, 0, 0, 0, 0, 0, 0};
  SYSTEMTIME dstlocalst = {0, 0, 0, 0, 0, 0, 0, 0};
  if (!FileTimeToSystemTime(&dstfd->ftLastWriteTime, &dstst) ||
      !SystemTimeToTzSpecificLocalTime(nullptr, &dstst, &dstlocalst))
    dstlocalst = SYSTEMTIME{0, 0, 0, 0, 0, 0, 0, 0};
  // The version folders of a source folder's file (the folder's own
  // counterpart, the file's folder, the stamp folder) are no more open than
  // that source folder, nor is any counterpart above it.
  // The source root's entry stored aside has one folder more of its own.
  const origin o = {src, depth == 0 && storedaside(name) ? 4 : 3, depth};
  for (int n = 1; n <= STAMPMAXN; n++) {
    if (!vc || !versionpath(vcbuf, vc, name, &dstlocalst, n)) {
      report(out, LOG_BACKUPFAILED, ERROR_FILENAME_EXCED_RANGE, dstbuf,
             nullptr);
      return SAVE_FAILED;
    }
    bool once = false;
    DWORD made = makestampfolder(vcbuf, &o, n == 1 && fresh ? fresh : &once);
    if (made == ERROR_SUCCESS) return savefree(out, ck, vcbuf, dstbuf, dstfd);
    if (made != ERROR_ALREADY_EXISTS) {
      report(out, LOG_BACKUPFAILED, made, dstbuf, nullptr);
      return SAVE_FAILED;
    }
    WIN32_FIND_DATAW vfd;
    if (GetFileAttributesExW(vcbuf, GetFileExInfoStandard, &vfd)) {
      if (issaved(ck, vcbuf, &vfd, dstbuf, dstfd)) return SAVE_DONE;
      continue;  // a different saved version: the next folder
    }
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
      return savefree(out, ck, vcbuf, dstbuf, dstfd);
    report(out, LOG_BACKUPFAILED, code, dstbuf, nullptr);
    return SAVE_FAILED;
  }
  report(out, LOG_BACKUPFAILED, ERROR_FILE_EXISTS, dstbuf, nullptr);
  return SAVE_FAILED;
}
