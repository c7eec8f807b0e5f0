#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "posix.h"

// Build with -DBRIMLAKE_FSYNC=1 to flush every copy before it is named, not
// only the saved versions.
#ifndef BRIMLAKE_FSYNC
#define BRIMLAKE_FSYNC 0
#endif

namespace plat {

HANDLE const INVALID_HANDLE_VALUE = (HANDLE)(intptr_t)-1;

static const int64_t TICKS_PER_SECOND = 10000000;
static const int64_t EPOCH_SECONDS = 11644473600;  // 1601 to 1970

static FILETIME filetime(const struct timespec& ts) {
  // Times before 1601 wrap around; they compare and round-trip all the same.
  uint64_t t = (uint64_t)((int64_t)ts.tv_sec + EPOCH_SECONDS) *
                   (uint64_t)TICKS_PER_SECOND +
               (uint64_t)(ts.tv_nsec / 100);
  FILETIME ft = {(DWORD)t, (DWORD)(t >> 32)};
  return ft;
}

static void fillattributes(const struct stat& st, WIN32_FIND_DATAW* fd) {
  fd->dwFileAttributes =
      S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
  if (!(st.st_mode & 0222)) fd->dwFileAttributes |= FILE_ATTRIBUTE_READONLY;
  fd->ftCreationTime = filetime(st.st_ctim);
  fd->ftLastAccessTime = filetime(st.st_atim);
  fd->ftLastWriteTime = filetime(st.st_mtim);
  uint64_t size = (uint64_t)st.st_size;
  fd->nFileSizeHigh = (DWORD)(size >> 32);
  fd->nFileSizeLow = (DWORD)size;
}

// The native form of path, or false with the last error set.
static bool native(char* out, const WCHAR* path) {
  return tonative(out, NATIVEBUF, path) >= 0;
}

// Folders in use, held open (O_PATH) so that a name inside one is found by
// a lookup of that one name instead of a walk along the whole path. The walk
// asks about many names in the same few folders in a row: the source folder
// being visited, its destination, and for each copy both again. A folder is
// held from the second request in a row for it, so that a folder named once
// (a new version's stamp folder) costs no extra open. Resolving the folder
// first and the name within it afterwards finds what the whole path finds,
// unless another program replaces a held folder meanwhile; the walk does not
// guard against such changes anyway.
struct heldfolder {
  int fd;
  size_t len;  // 0: slot empty
  unsigned used;
  int plainmodes;  // new files get their mode less umask (no default ACL):
                   // 1 yes, 0 no, -1 not asked yet
  char path[NATIVEBUF];
};
static heldfolder held[4];
static unsigned heldclock;
static char lastmiss[NATIVEBUF];
static size_t lastmisslen;

// Whether files made in a held folder get the mode they are made with less
// the umask, asked once per folder, when a copy first needs to know.
static bool isplain(heldfolder& f) {
  if (f.plainmodes < 0) {
    char dir[NATIVEBUF];
    memcpy(dir, f.path, f.len);
    dir[f.len] = 0;
    errno = 0;
    f.plainmodes =
        getxattr(dir, "system.posix_acl_default", nullptr, 0) < 0 &&
        (errno == ENODATA || errno == EOPNOTSUPP);
  }
  return f.plainmodes == 1;
}

// The folder to look name up in, and the name within it: a held folder and
// the last component, or AT_FDCWD and the whole path. *plain, if asked for,
// tells whether a file made in the folder gets exactly the mode it is made
// with less the umask (known only for a held folder).
static int folderof(const char* path, const char** name,
                    bool* plain = nullptr) {
  *name = path;
  if (plain) *plain = false;
  const char* slash = strrchr(path, '/');
  if (!slash) return AT_FDCWD;
  const char* base = slash + 1;
  if (!base[0] || (base[0] == '.' && (!base[1] || (base[1] == '.' && !base[2]))))
    return AT_FDCWD;
  size_t len = slash == path ? 1 : (size_t)(slash - path);
  int oldest = 0;
  for (int i = 0; i < 4; i++) {
    if (held[i].len == len && memcmp(held[i].path, path, len) == 0) {
      held[i].used = ++heldclock;
      *name = base;
      if (plain) *plain = isplain(held[i]);
      return held[i].fd;
    }
    if (held[i].used < held[oldest].used) oldest = i;
  }
  if (lastmisslen != len || memcmp(lastmiss, path, len) != 0) {
    memcpy(lastmiss, path, len);
    lastmisslen = len;
    return AT_FDCWD;
  }
  char dir[NATIVEBUF];
  memcpy(dir, path, len);
  dir[len] = 0;
  int fd = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return AT_FDCWD;
  heldfolder& f = held[oldest];
  if (f.len) close(f.fd);
  f.fd = fd;
  f.len = len;
  f.used = ++heldclock;
  memcpy(f.path, path, len);
  f.plainmodes = -1;
  lastmisslen = 0;
  *name = base;
  if (plain) *plain = isplain(f);
  return fd;
}

// stat of a native path, through its held folder.
static int statpath(const char* p, struct stat* st, int flags) {
  const char* name;
  int dir = folderof(p, &name);
  return fstatat(dir, name, st, flags);
}

// Enumeration: the handle is the open DIR. Each entry's attributes come
// from a stat relative to the open folder, links followed; a link that
// leads nowhere is reported as what it is, a file. Folder entries are
// looked up too, although only their directory bit is read: in a folder
// without search permission the lookup fails and the entry is then a file
// that cannot be copied, which is reported, where an unlookable folder
// would be passed over in silence.
static BOOL fillentry(DIR* d, WIN32_FIND_DATAW* fd) {
  for (;;) {
    errno = 0;
    struct dirent* e = readdir(d);
    if (!e) {
      SetLastError(errno ? errnotowin32(errno) : ERROR_NO_MORE_FILES);
      return FALSE;
    }
    memset(fd, 0, sizeof *fd);
    if (fromnative(fd->cFileName, 260, e->d_name, strlen(e->d_name)) < 0)
      continue;  // cannot happen: a name is at most 255 bytes
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) {
      fd->dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
      return TRUE;
    }
    struct stat st;
    if (fstatat(dirfd(d), n, &st, 0) == 0 ||
        fstatat(dirfd(d), n, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      fillattributes(st, fd);
    } else {
      fd->dwFileAttributes = FILE_ATTRIBUTE_NORMAL;  // gone meanwhile
    }
    return TRUE;
  }
}

HANDLE FindFirstFileW(const WCHAR* pattern, WIN32_FIND_DATAW* fd) {
  char path[NATIVEBUF];
  if (!native(path, pattern)) return INVALID_HANDLE_VALUE;
  // The pattern is folder/*.* and every entry is wanted: open the folder,
  // keeping the separator so that an empty folder path means the root.
  size_t n = strlen(path);
  if (n < 4 || strcmp(path + n - 4, "/*.*") != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  path[n - 3] = 0;
  DIR* d = opendir(path);
  if (!d) {
    seterrno(errno);
    return INVALID_HANDLE_VALUE;
  }
  if (!fillentry(d, fd)) {
    closedir(d);
    return INVALID_HANDLE_VALUE;
  }
  return (HANDLE)d;
}

BOOL FindNextFileW(HANDLE h, WIN32_FIND_DATAW* fd) {
  return fillentry((DIR*)h, fd);
}

BOOL FindClose(HANDLE h) { return closedir((DIR*)h) == 0; }

DWORD GetFileAttributesW(const WCHAR* path) {
  char p[NATIVEBUF];
  if (!native(p, path)) return INVALID_FILE_ATTRIBUTES;
  // What the name itself is first: a missing name (the usual answer for
  // the marker) then costs one lookup. A link is followed, and one that
  // leads nowhere is what it is.
  struct stat st;
  if (statpath(p, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    seterrno(errno);
    return INVALID_FILE_ATTRIBUTES;
  }
  struct stat target;
  if (S_ISLNK(st.st_mode) && statpath(p, &target, 0) == 0) st = target;
  WIN32_FIND_DATAW fd;
  fillattributes(st, &fd);
  return fd.dwFileAttributes;
}

BOOL GetFileAttributesExW(const WCHAR* path, GET_FILEEX_INFO_LEVELS level,
                          void* info) {
  char p[NATIVEBUF];
  if (level != GetFileExInfoStandard) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!native(p, path)) return FALSE;
  struct stat st;
  if (statpath(p, &st, 0) != 0) {
    seterrno(errno);
    return FALSE;
  }
  fillattributes(st, (WIN32_FIND_DATAW*)info);
  return TRUE;
}

BOOL BlGetFileIdentity(const WCHAR* path, FILEID* id) {
  char p[NATIVEBUF];
  if (!native(p, path)) return FALSE;
  struct stat st;
  if (stat(p, &st) != 0) {
    seterrno(errno);
    return FALSE;
  }
  id->volume = (uint64_t)st.st_dev;
  id->index = (uint64_t)st.st_ino;
  return TRUE;
}

BOOL CreateDirectoryW(const WCHAR* path, void*) {
  char p[NATIVEBUF];
  if (!native(p, path)) return FALSE;
  if (mkdir(p, 0777) != 0) {
    seterrno(errno);
    return FALSE;
  }
  return TRUE;
}

// Copies n bytes (or up to end of file, if sooner) from in to out.
static bool copydata(int in, int out, off_t n) {
  bool kernel = true;
  static char buf[1 << 16];
  while (n > 0) {
    ssize_t got;
    size_t want = n > (off_t)(1 << 30) ? (size_t)1 << 30 : (size_t)n;
    if (kernel) {
      got = copy_file_range(in, nullptr, out, nullptr, want, 0);
      if (got < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL ||
                      errno == EOPNOTSUPP || errno == EPERM)) {
        kernel = false;
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return false;
    } else {
      got = read(in, buf, want < sizeof buf ? want : sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return false;
      for (ssize_t done = 0; done < got;) {
        ssize_t w = write(out, buf + done, (size_t)(got - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return false;
        done += w;
      }
    }
    if (got == 0) break;  // the file shrank meanwhile
    n -= got;
  }
  return true;
}

// The temporary copy's name: short, so that it fits beside any name. prefix
// is the folder part of the destination when the name is not looked up in a
// held folder.
static unsigned tempcounter;
static unsigned temppid;
static void tempname(char* out, size_t cap, const char* prefix,
                     size_t prefixlen) {
  if (!temppid) temppid = ((unsigned)getpid() & 0xFFFFF) | 0x100000;
  snprintf(out, cap, "%.*s.bl%05x%03x.tmp", (int)prefixlen, prefix,
           temppid & 0xFFFFF, tempcounter++ & 0xFFF);
}

// An unnamed file is named by linking the open file itself where the
// process may (AT_EMPTY_PATH needs CAP_DAC_READ_SEARCH), else by linking from
// its entry in /proc/self/fd, held open so that this is a lookup of one name.
static int procfds = -2;
static bool emptypath = true;

static int linkunnamed(int out, int dir, const char* name) {
  if (emptypath) {
    if (linkat(out, "", dir, name, AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT && errno != EPERM) return -1;
    emptypath = false;
  }
  if (procfds == -2)
    procfds = open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
  char self[48];
  if (procfds >= 0) {
    snprintf(self, sizeof self, "%d", out);
    return linkat(procfds, self, dir, name, AT_SYMLINK_FOLLOW);
  }
  snprintf(self, sizeof self, "/proc/self/fd/%d", out);
  return linkat(AT_FDCWD, self, dir, name, AT_SYMLINK_FOLLOW);
}

// Why the folder a copy goes into is missing, for the error reported: a
// folder that could not be made because what lies above it may not be
// written to (a read-only file system, no permission) is reported as that,
// not as a missing file. Any other missing folder stays ENOENT.
static int whymissing(const char* path, int e) {
  if (e != ENOENT) return e;
  char p[NATIVEBUF];
  size_t n = strlen(path);
  if (n >= sizeof p) return e;
  memcpy(p, path, n + 1);
  for (;;) {
    char* slash = strrchr(p, '/');
    if (!slash) return e;
    slash[slash == p ? 1 : 0] = 0;
    if (access(p, F_OK) == 0) return access(p, W_OK | X_OK) == 0 ? e : errno;
    if (slash == p) return e;
  }
}

static BOOL copyfile(const WCHAR* src, const WCHAR* dst, BOOL failifexists,
                     bool flush) {
  char s[NATIVEBUF], d[NATIVEBUF];
  if (!native(s, src) || !native(d, dst)) return FALSE;
  const char* sname;
  int sdir = folderof(s, &sname);

  // Only regular files are copied. The type is checked before the source
  // is opened, so that no device is ever opened, and again on the open file,
  // opened without blocking so that a FIFO swapped in meanwhile cannot hang
  // the run.
  struct stat st;
  if (fstatat(sdir, sname, &st, 0) != 0) {
    seterrno(errno);
    return FALSE;
  }
  if (!S_ISREG(st.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  int in = openat(sdir, sname, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (in < 0) {
    seterrno(errno);
    return FALSE;
  }
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    int e = errno;
    close(in);
    if (S_ISREG(st.st_mode)) seterrno(e); else SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }

  // The copy is written as an unnamed file in the destination's folder
  // where the file system allows, so that nothing is left behind if the run
  // is cut short, then named: straight with the destination's name when
  // that is free, else with a short temporary name renamed over the
  // destination in one step.
  const char* dname;
  bool plain;
  int ddir = folderof(d, &dname, &plain);
  const char* slash = strrchr(d, '/');
  size_t dirlen = slash ? (size_t)(slash - d) + 1 : 0;
  size_t prefixlen = ddir == AT_FDCWD ? dirlen : 0;
  char tmp[NATIVEBUF + 32];
  bool named = false;
  int out;
  // Where the mode the file is made with is the mode it gets, it is made
  // with the source's permission bits at once and needs no change later.
  static mode_t mask = (mode_t)-1;
  if (mask == (mode_t)-1) {
    mask = umask(077);
    umask(mask);
  }
  const mode_t want = st.st_mode & 07777;
  const bool modeset = plain && (want & ~0777) == 0 && (want & mask) == 0;
  if (ddir != AT_FDCWD) {
    out = openat(ddir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC,
                 modeset ? want : 0600);
  } else {
    char dir[NATIVEBUF];
    if (dirlen == 0) {
      strcpy(dir, ".");
    } else {
      memcpy(dir, d, dirlen);
      dir[dirlen] = 0;
    }
    out = open(dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  }
  if (out < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    int e = errno;
    close(in);
    seterrno(whymissing(d, e));
    return FALSE;
  }
  if (out < 0) {
    for (int tries = 0; tries < 100; tries++) {
      tempname(tmp, sizeof tmp, d, prefixlen);
      out = openat(ddir, tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (out >= 0 || errno != EEXIST) break;
    }
    if (out < 0) {
      int e = errno;
      close(in);
      seterrno(e);
      return FALSE;
    }
    named = true;
  }

  int err = 0;
  if (!copydata(in, out, st.st_size)) err = errno;
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (!err && (!modeset || named) && fchmod(out, want) != 0) err = errno;
  if (!err && futimens(out, times) != 0) err = errno;
  // Flushing the data before the copy is named costs a disk round trip per
  // file: done for the copies that are asked to be durable (saved versions),
  // while mirror copies, whose source still holds the data, rely on the file
  // system's own ordering.
  if ((flush || BRIMLAKE_FSYNC) && !err && fsync(out) != 0) err = errno;
  bool placed = false;  // the copy already has the destination's name
  if (!err && !named) {
    if (linkunnamed(out, ddir, dname) == 0)
      placed = true;
    else if (errno != EEXIST || failifexists)
      err = errno;
    for (int tries = 0; !placed && !err && tries < 100; tries++) {
      tempname(tmp, sizeof tmp, d, prefixlen);
      if (linkunnamed(out, ddir, tmp) == 0) {
        named = true;
        break;
      }
      if (errno != EEXIST) {
        err = errno;
        break;
      }
    }
    if (!placed && !named && !err) err = EEXIST;
  }
  close(in);
  if (close(out) != 0 && !err) err = errno;
  if (placed) {
    if (err) unlinkat(ddir, dname, 0);
  } else if (!err) {
    if (failifexists) {
      if (linkat(ddir, tmp, ddir, dname, 0) != 0) err = errno;
      unlinkat(ddir, tmp, 0);
    } else if (renameat(ddir, tmp, ddir, dname) != 0) {
      err = errno;
    }
  }
  if (err) {
    if (named) unlinkat(ddir, tmp, 0);
    seterrno(err);
    return FALSE;
  }
  return TRUE;
}

BOOL CopyFileW(const WCHAR* src, const WCHAR* dst, BOOL failifexists) {
  return copyfile(src, dst, failifexists, false);
}

BOOL BlCopyFileFlushed(const WCHAR* src, const WCHAR* dst) {
  return copyfile(src, dst, FALSE, true);
}

HANDLE BlOpenAppend(const WCHAR* path) {
  char p[NATIVEBUF];
  if (!native(p, path)) return INVALID_HANDLE_VALUE;
  int fd = open(p, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY |
                       O_NONBLOCK, 0666);
  if (fd < 0) {
    seterrno(errno);
    return INVALID_HANDLE_VALUE;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  return (HANDLE)(intptr_t)fd;
}

BOOL WriteFile(HANDLE h, const void* data, DWORD n, DWORD* written, void*) {
  const char* p = (const char*)data;
  DWORD done = 0;
  while (done < n) {
    ssize_t w = write((int)(intptr_t)h, p + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      seterrno(w < 0 ? errno : ENOSPC);
      *written = done;
      return FALSE;
    }
    done += (DWORD)w;
  }
  *written = done;
  return TRUE;
}

BOOL CloseHandle(HANDLE h) { return close((int)(intptr_t)h) == 0; }

}  // namespace plat
