// What the version store and the run's lock need beyond copying and listing: second
// names for files, removing names, file types and contents, the clock of a
// file system, and the lock on a destination.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "clock.h"
#include "folders.h"
#include "layer.h"
#include "syscalls.h"
#include "tempname.h"

namespace plat {

// The folders a new name for the file e is made in, and the names within
// them: below the destination root both are reached without links. False,
// the last error set, where either cannot be.
static bool linkfolders(const char* e, const char* n, int* edir,
                        const char** ename, int* ndir, const char** nname) {
  *edir = guardedfolder(e, ename);
  *ndir = *edir == -1 ? -1 : guardedfolder(n, nname);
  if (*ndir != -1) return true;
  seterrno(errno);
  return false;
}

BOOL CreateHardLinkW(const WCHAR* newname, const WCHAR* existing, void*) {
  char n[NATIVEBUF], e[NATIVEBUF];
  if (!native(n, newname) || !native(e, existing)) return FALSE;
  // linkat names what the name itself is: for a symbolic link that would be
  // the link, not the file it leads to. Below the destination root both
  // folders are reached without links.
  const char *ename, *nname;
  int edir, ndir;
  if (!linkfolders(e, n, &edir, &ename, &ndir, &nname)) return FALSE;
  struct stat st;
  if (sys.fstatat(edir, ename, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    seterrno(errno);
    return FALSE;
  }
  if (!S_ISREG(st.st_mode)) {
    SetLastError(S_ISDIR(st.st_mode) ? ERROR_ACCESS_DENIED : ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if (sys.linkat(edir, ename, ndir, nname, 0) != 0) {
    seterrno(errno);
    return FALSE;
  }
  return TRUE;
}

// A lease holder is told by SIGIO when another process opens the file for
// writing, and SIGIO ends a process unless it is handled: the layer has no
// use for it, so it is ignored, once, before the first lease. The lease is
// held only while one name is made and then given up, which is what ends
// the other process's wait.
static bool ignoresigio() {
  struct sigaction act;
  memset(&act, 0, sizeof act);
  act.sa_handler = SIG_IGN;
  return sys.sigaction(SIGIO, &act, nullptr) == 0;
}

BOOL BlLinkForSave(const WCHAR* newname, const WCHAR* existing, DWORD links) {
  if (links > 1) {
    SetLastError(ERROR_TOO_MANY_LINKS);
    return FALSE;
  }
  char n[NATIVEBUF], e[NATIVEBUF];
  if (!native(n, newname) || !native(e, existing)) return FALSE;
  // A symbolic link is refused by the open (its own name would be linked,
  // not the file it leads to), and a FIFO opens without waiting for a
  // writer. Below the destination root both folders are reached without
  // links.
  const char *ename, *nname;
  int edir, ndir;
  if (!linkfolders(e, n, &edir, &ename, &ndir, &nname)) return FALSE;
  int fd = sys.openat(edir, ename, O_RDONLY | O_NOFOLLOW | O_NONBLOCK |
                                       O_NOCTTY | O_CLOEXEC, 0);
  if (fd < 0) {
    if (errno == ELOOP) SetLastError(ERROR_NOT_SUPPORTED);
    else seterrno(errno);
    return FALSE;
  }
  // A read lease is refused (EAGAIN) while any process has the file open
  // for writing, and is only ever given on a regular file. Where there are
  // no leases (another owner without CAP_LEASE, a file system without
  // them), writers cannot be told: the file's type and count are then
  // asked of the open file itself.
  static const bool quiet = ignoresigio();
  bool leased = quiet && sys.fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
  DWORD refuse = ERROR_SUCCESS;
  struct stat st;
  if (!leased && quiet && errno == EAGAIN) {
    refuse = ERROR_SHARING_VIOLATION;
  } else if (!leased || links == 0) {
    if (sys.fstat(fd, &st) != 0)
      refuse = errnotowin32(errno);
    else if (!S_ISREG(st.st_mode))
      refuse = S_ISDIR(st.st_mode) ? ERROR_ACCESS_DENIED : ERROR_NOT_SUPPORTED;
    else if (links == 0 && st.st_nlink > 1)
      refuse = ERROR_TOO_MANY_LINKS;
  }
  if (refuse != ERROR_SUCCESS) {
    sys.close(fd);
    SetLastError(refuse);
    return FALSE;
  }
  int r = sys.linkat(edir, ename, ndir, nname, 0);
  int saved = errno;
  sys.close(fd);  // gives the lease up
  if (r != 0) {
    seterrno(saved);
    return FALSE;
  }
  return TRUE;
}

BOOL DeleteFileW(const WCHAR* path) {
  char p[NATIVEBUF];
  if (!native(p, path)) return FALSE;
  const char* name;
  int dir = guardedfolder(p, &name);
  if (dir == -1 || (dir == AT_FDCWD ? sys.unlink(p) : sys.unlinkat(dir, name, 0)) != 0) {
    seterrno(errno);
    return FALSE;
  }
  return TRUE;
}

BOOL SetFileAttributesW(const WCHAR* path, DWORD attributes) {
  char p[NATIVEBUF];
  if (!native(p, path)) return FALSE;
  // Below the destination root a link is not followed: it has no bits of
  // its own to set.
  const char* name;
  int dir = guardedfolder(p, &name);
  struct stat st;
  if (dir == -1 || (dir == AT_FDCWD ? sys.stat(p, &st)
                                    : sys.fstatat(dir, name, &st,
                                                  AT_SYMLINK_NOFOLLOW)) != 0) {
    seterrno(errno);
    return FALSE;
  }
  mode_t mode = st.st_mode & 07777;
  if (attributes & FILE_ATTRIBUTE_READONLY)
    mode &= ~(mode_t)0222;
  else if (!(mode & 0222))
    mode |= 0200;
  if (mode != (st.st_mode & 07777) &&
      (dir == AT_FDCWD ? sys.chmod(p, mode) : chmodnofollow(dir, name, mode)) != 0) {
    seterrno(errno);
    return FALSE;
  }
  return TRUE;
}

BOOL BlIsRegularFile(const WCHAR* path) {
  char p[NATIVEBUF];
  if (!native(p, path)) return FALSE;
  // A source that its listing has just looked up is not looked up again.
  struct stat st;
  if (!listedentry(p, &st) && sys.stat(p, &st) != 0) {
    seterrno(errno);
    return FALSE;
  }
  if (!S_ISREG(st.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  layerstate& s = layer();
  size_t n = strlen(p);
  memcpy(s.regular, p, n + 1);
  s.regularlen = n;
  return TRUE;
}

// A regular file opened for reading, never blocking; -1 with the last
// error set otherwise.
static int openregular(const WCHAR* path, struct stat* st) {
  char p[NATIVEBUF];
  if (!native(p, path)) return -1;
  const char* name;
  int dir = guardedfolder(p, &name);
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = dir == -1 ? -1
           : dir == AT_FDCWD ? sys.open(p, flags, 0)
                             : sys.openat(dir, name, flags | O_NOFOLLOW, 0);
  if (fd < 0) {
    seterrno(errno);
    return -1;
  }
  if (sys.fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
    sys.close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return -1;
  }
  return fd;
}

// Reads up to n bytes, fewer only at the end of the file; -1 on an error.
static ssize_t readfull(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = sys.read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += (size_t)r;
  }
  return (ssize_t)got;
}

BOOL BlSameContents(const WCHAR* a, const WCHAR* b, BOOL* same) {
  struct stat sa, sb;
  int fa = openregular(a, &sa);
  if (fa < 0) return FALSE;
  int fb = openregular(b, &sb);
  if (fb < 0) {
    sys.close(fa);
    return FALSE;
  }
  char* ba = layer().comparea;
  char* bb = layer().compareb;
  const size_t n = sizeof layer().comparea;
  BOOL ok = TRUE, equal = sa.st_size == sb.st_size;
  while (equal) {
    ssize_t na = readfull(fa, ba, n);
    ssize_t nb = readfull(fb, bb, n);
    if (na < 0 || nb < 0) {
      seterrno(errno);
      ok = FALSE;
      break;
    }
    if (na != nb || memcmp(ba, bb, (size_t)na) != 0) equal = FALSE;
    if (na == 0 || na < (ssize_t)n) break;
  }
  sys.close(fa);
  sys.close(fb);
  if (ok) *same = equal;
  return ok;
}

// A time in ticks since 1601, as a signed count, as seconds and
// nanoseconds since 1970.
static struct timespec timeofticks(int64_t t) {
  int64_t secs = t / TICKS_PER_SECOND;
  int64_t rest = t % TICKS_PER_SECOND;
  if (rest < 0) {
    secs--;
    rest += TICKS_PER_SECOND;
  }
  struct timespec ts;
  ts.tv_sec = (time_t)(secs - EPOCH_SECONDS);
  ts.tv_nsec = (long)(rest * 100);
  return ts;
}

// The probe: a file of ours in the folder, unnamed where the file system
// allows (so that nothing can be left behind), given two times (ticks
// since 1601) one after the other, each read back from the file system.
static bool probe(const char* dir, int64_t set, int64_t set2, uint64_t* got,
                  uint64_t* got2) {
  char name[NATIVEBUF + 32];
  bool named = false;
  // Below the destination root the folder is reached without links, and
  // the probe's names are looked up in it.
  snprintf(name, sizeof name, "%s/.", dir);
  const char* inside;
  int at = guardedfolder(name, &inside);
  if (at == -1) return false;
  const char* prefix = at == AT_FDCWD ? dir : nullptr;
  int fd = at == AT_FDCWD ? sys.open(dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600)
                          : sys.openat(at, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) {
    char folder[NATIVEBUF + 1];
    size_t n = 0;
    if (prefix) {
      n = strlen(dir);
      memcpy(folder, dir, n);
      folder[n++] = '/';
    }
    tempresult r = withtempname(name, sizeof name, folder, n,
                                (unsigned)getpid(), [&](const char* t) {
      fd = sys.openat(at, t, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY,
                      0600);
      return fd >= 0 ? TEMPMADE : errno == EEXIST ? TEMPTAKEN : TEMPFAILED;
    });
    if (r != TEMPMADE) return false;
    named = true;
  }
  struct timespec t[2] = {timeofticks(set), timeofticks(set)};
  struct timespec t2[2] = {timeofticks(set2), timeofticks(set2)};
  struct stat st, st2;
  bool ok = sys.futimens(fd, t) == 0 && sys.fstat(fd, &st) == 0 &&
            sys.futimens(fd, t2) == 0 && sys.fstat(fd, &st2) == 0;
  sys.close(fd);
  if (named) {
    // A file system may keep the exact time until the file is looked up
    // anew; the stored one is what a later run will see.
    struct stat again;
    if (ok && sys.fstatat(at, name, &again, 0) == 0) st2 = again;
    sys.unlinkat(at, name, 0);
  }
  if (!ok) return false;
  *got = ticksoftime(st.st_mtim);
  *got2 = ticksoftime(st2.st_mtim);
  return true;
}

BOOL BlGetTimeResolution(const WCHAR* folder, DWORD* ticks) {
  char dir[NATIVEBUF];
  if (!native(dir, folder)) return FALSE;
  uint64_t got, got2;
  if (probe(dir, (int64_t)PROBETIME, (int64_t)PROBETIME2, &got, &got2)) {
    *ticks = clockstep(got, got2);
    return TRUE;
  }
  // No file of ours can be made there (read-only, no permission): the
  // types whose clocks are known.
  struct statfs fs;
  if (sys.statfs(dir, &fs) != 0) {
    seterrno(errno);
    return FALSE;
  }
  if (fs.f_type == 0x4d44) {  // FAT
    *ticks = 20000000;
    return TRUE;
  }
  if (fs.f_type == 0x2011BAB0) {  // exFAT
    *ticks = 100000;
    return TRUE;
  }
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

BOOL BlGetTimeRange(const WCHAR* folder, int64_t* earliest, int64_t* latest) {
  char dir[NATIVEBUF];
  if (!native(dir, folder)) return FALSE;
  // One probe for each end: the second time a probe sets is the one read
  // back afresh by its name, past what a FUSE file system caches.
  uint64_t lo, lo2, hi, hi2;
  if (!probe(dir, PROBEEARLY, PROBEEARLY, &lo, &lo2) ||
      !probe(dir, PROBELATE, PROBELATE, &hi, &hi2))
    return FALSE;
  *earliest = (int64_t)lo2;
  *latest = (int64_t)hi2;
  return TRUE;
}

HANDLE BlLockFolder(const WCHAR* path) {
  char p[NATIVEBUF];
  if (!native(p, path)) return INVALID_HANDLE_VALUE;
  int fd = sys.open(p, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY, 0);
  if (fd < 0) {
    seterrno(errno);
    return INVALID_HANDLE_VALUE;
  }
  while (sys.flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    int e = errno;
    sys.close(fd);
    if (e == EWOULDBLOCK)
      SetLastError(ERROR_LOCK_VIOLATION);
    else
      seterrno(e);
    return INVALID_HANDLE_VALUE;
  }
  return (HANDLE)(intptr_t)fd;
}

BOOL BlLockOpenFile(HANDLE h) {
  int fd = (int)(intptr_t)h;
  while (sys.flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK)
      SetLastError(ERROR_LOCK_VIOLATION);
    else
      seterrno(errno);
    return FALSE;
  }
  return TRUE;
}

}  // namespace plat
