#include "store.h"

#include "civil.h"
#include "ids.h"
#include "paths.h"

using namespace plat;

bool sametime(uint64_t src, uint64_t dst, uint64_t ticks) {
  if (src == dst) return true;
  if (ticks <= 1) return false;
  uint64_t down = src / ticks * ticks;
  if (dst / ticks * ticks == down) return true;
  return down != src && dst == down + ticks;
}

DWORD clockof(clocks* ck, const WCHAR* folder) {
  FILEID id;
  if (!BlGetFileIdentity(folder, &id)) return 1;
  // A file system's clock is learnt once, by whichever worker needs it
  // first; the others wait for it.
  std::lock_guard<std::mutex> held(ck->lock);
  for (int i = 0; i < ck->n; i++)
    if (ck->known[i].volume == id.volume) return ck->known[i].ticks;
  DWORD ticks = 1;
  if (!BlGetTimeResolution(folder, &ticks) || ticks == 0) ticks = 1;
  // More file systems than slots is unheard of; the last slot is then
  // asked afresh.
  int slot = ck->n < FSCLOCKS ? ck->n++ : FSCLOCKS - 1;
  ck->known[slot].volume = id.volume;
  ck->known[slot].ticks = ticks;
  return ticks;
}

bool sametimein(clocks* ck, const WCHAR* folder, DWORD* ticks,
                const FILETIME& set, const FILETIME& stored) {
  if (ticksof(set) == ticksof(stored)) return true;
  if (!*ticks) *ticks = clockof(ck, folder);
  return sametime(ticksof(set), ticksof(stored), *ticks);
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
static DWORD makestampfolder(WCHAR* vcbuf, const origin* o) {
  DWORD why;
  holder h = makeholder(vcbuf, o, 0, &why);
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
static saveresult savefree(reporter* rep, clocks* ck, WCHAR* vcbuf,
                           const WCHAR* dstfile,
                           const WIN32_FIND_DATAW* dstfd) {
  bool linked = !(dstfd->dwFileAttributes & NOLINK) &&
                BlLinkForSave(vcbuf, dstfile, BlLinkCount(*dstfd));
  if (!linked && !BlCopyFileFlushed(dstfile, vcbuf)) {
    DWORD code = GetLastError();
    report(rep, LOG_BACKUPFAILED, code, dstfile, nullptr);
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

saveresult saveversion(reporter* rep, clocks* ck, const WCHAR* vc,
                       const WCHAR* name, const WIN32_FIND_DATAW* dstfd,
                       const WCHAR* dstbuf, WCHAR* vcbuf, const WCHAR* src,
                       int depth) {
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
      report(rep, LOG_BACKUPFAILED, ERROR_FILENAME_EXCED_RANGE, dstbuf,
             nullptr);
      return SAVE_FAILED;
    }
    DWORD made = makestampfolder(vcbuf, &o);
    if (made == ERROR_SUCCESS) return savefree(rep, ck, vcbuf, dstbuf, dstfd);
    if (made != ERROR_ALREADY_EXISTS) {
      report(rep, LOG_BACKUPFAILED, made, dstbuf, nullptr);
      return SAVE_FAILED;
    }
    WIN32_FIND_DATAW vfd;
    if (GetFileAttributesExW(vcbuf, GetFileExInfoStandard, &vfd)) {
      if (issaved(ck, vcbuf, &vfd, dstbuf, dstfd)) return SAVE_DONE;
      continue;  // a different saved version: the next folder
    }
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
      return savefree(rep, ck, vcbuf, dstbuf, dstfd);
    report(rep, LOG_BACKUPFAILED, code, dstbuf, nullptr);
    return SAVE_FAILED;
  }
  report(rep, LOG_BACKUPFAILED, ERROR_FILE_EXISTS, dstbuf, nullptr);
  return SAVE_FAILED;
}
