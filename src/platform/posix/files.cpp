#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "posix.h"
#include "syscalls.h"

// Build with -DBRIMLAKE_FSYNC=1 to flush every copy before it is named, not
// only the saved versions.
#ifndef BRIMLAKE_FSYNC
#define BRIMLAKE_FSYNC 0
#endif

namespace plat {

HANDLE const INVALID_HANDLE_VALUE = (HANDLE)(intptr_t)-1;

static FILETIME filetime(const struct timespec& ts) {
  uint64_t t = ticksoftime(ts);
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
  // The count of names, which the stat has told at no cost: BlLinkCount.
  fd->dwReserved1 = st.st_nlink > 0xFFFFFFFFu ? 0xFFFFFFFFu : (DWORD)st.st_nlink;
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
        sys.getxattr(dir, "system.posix_acl_default", nullptr, 0) < 0 &&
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
  int fd = sys.open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return AT_FDCWD;
  heldfolder& f = held[oldest];
  if (f.len) sys.close(f.fd);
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
  return sys.fstatat(dir, name, st, flags);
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
    struct dirent* e = sys.readdir(d);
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
    if (sys.fstatat(dirfd(d), n, &st, 0) == 0 ||
        sys.fstatat(dirfd(d), n, &st, AT_SYMLINK_NOFOLLOW) == 0) {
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
  DIR* d = sys.opendir(path);
  if (!d) {
    seterrno(errno);
    return INVALID_HANDLE_VALUE;
  }
  if (!fillentry(d, fd)) {
    sys.closedir(d);
    return INVALID_HANDLE_VALUE;
  }
  return (HANDLE)d;
}

BOOL FindNextFileW(HANDLE h, WIN32_FIND_DATAW* fd) {
  return fillentry((DIR*)h, fd);
}

BOOL FindClose(HANDLE h) { return sys.closedir((DIR*)h) == 0; }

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
  if (sys.fstatat(AT_FDCWD, p, &st, 0) != 0) {
    seterrno(errno);
    return FALSE;
  }
  id->volume = (uint64_t)st.st_dev;
  id->index = (uint64_t)st.st_ino;
  return TRUE;
}

// The process's umask, asked once (asking sets it, so it is put back).
static mode_t mask = (mode_t)-1;
static mode_t currentumask() {
  if (mask == (mode_t)-1) {
    mask = umask(077);
    umask(mask);
  }
  return mask;
}

// A folder made in the image of another (security names it) is no more
// open than that one: it gets its permission bits, with the owner's read,
// write and search kept so that the run can fill it, exactly (the umask
// takes nothing away, as with a copy's bits). It is made the owner's alone
// and given its bits once made (whatever the umask took), so it is never
// more open on the way; when the model cannot be looked at it stays the
// owner's alone. A folder that exists already is left as it is, at the cost
// of one call.
BOOL CreateDirectoryW(const WCHAR* path, const void* security) {
  char p[NATIVEBUF];
  if (!native(p, path)) return FALSE;
  if (sys.mkdir(p, security ? 0700 : 0777) != 0) {
    seterrno(errno);
    return FALSE;
  }
  if (!security) return TRUE;
  char like[NATIVEBUF];
  struct stat st;
  mode_t mode = 0700;
  if (native(like, (const WCHAR*)security) && statpath(like, &st, 0) == 0 &&
      S_ISDIR(st.st_mode))
    mode |= st.st_mode & 0777;
  sys.chmod(p, mode);
  return TRUE;
}

// Copies n bytes from in to out, each from its current offset: in the
// kernel while it can, and by read and write from wherever the kernel stops
// short (a file system that cannot copy between these files, or one that
// reports the end too soon). Returns the bytes copied, fewer than n only
// when the source ended sooner, or -1 with errno set.
static off_t copydata(int in, int out, off_t n) {
  bool kernel = true;
  static char buf[1 << 16];
  off_t done = 0;
  while (done < n) {
    ssize_t got;
    off_t left = n - done;
    size_t want = left > (off_t)(1 << 30) ? (size_t)1 << 30 : (size_t)left;
    if (kernel) {
      got = sys.copy_file_range(in, nullptr, out, nullptr, want, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got == 0 || (got < 0 && (errno == EXDEV || errno == ENOSYS ||
                                   errno == EINVAL || errno == EOPNOTSUPP ||
                                   errno == EPERM))) {
        kernel = false;
        continue;
      }
      if (got < 0) return -1;
    } else {
      got = sys.read(in, buf, want < sizeof buf ? want : sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return -1;
      if (got == 0) break;  // the file shrank meanwhile
      for (ssize_t w = 0, put = 0; put < got; put += w) {
        w = sys.write(out, buf + put, (size_t)(got - put));
        if (w < 0 && errno == EINTR) {
          w = 0;
          continue;
        }
        if (w <= 0) {
          if (w == 0) errno = ENOSPC;
          return -1;
        }
      }
    }
    done += got;
  }
  return done;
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

// How an unnamed file is named, as learned during the run: by linking the
// open file itself where the process may (AT_EMPTY_PATH: CAP_DAC_READ_SEARCH,
// or since Linux 6.10 a file the process opened itself), else by linking
// from its entry in /proc/self/fd, held open so that this is a lookup of one
// name. Where neither works (no /proc in a chroot or container, an older
// kernel without the capability), copies are written under a temporary
// name from then on.
static bool emptypath = true;
static int procfds = -2;  // -2: not opened yet, -1: there is none
static bool unnamed = true;

// Names the unnamed file out as name in dir. 0 on success, -1 with errno
// set when that name cannot be given it (EEXIST: the name is taken), and
// NONAMING when this process cannot name an unnamed file at all.
static const int NONAMING = -2;
static int linkunnamed(int out, int dir, const char* name) {
  if (emptypath) {
    if (sys.linkat(out, "", dir, name, AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT && errno != EPERM && errno != EACCES) return -1;
    emptypath = false;
  }
  if (procfds == -2) {
    procfds = sys.open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    if (procfds < 0 && errno != ENOENT && errno != EACCES && errno != EPERM) {
      procfds = -2;  // out of descriptors, say: asked again next time
      return -1;
    }
  }
  if (procfds < 0) return NONAMING;
  char self[24];
  snprintf(self, sizeof self, "%d", out);
  if (sys.linkat(procfds, self, dir, name, AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno == ENOENT || errno == EPERM || errno == EACCES) return NONAMING;
  return -1;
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
    if (sys.access(p, F_OK) == 0)
      return sys.access(p, W_OK | X_OK) == 0 ? e : errno;
    if (slash == p) return e;
  }
}

// One copy in the making: the open source and where its copy goes.
struct copyjob {
  int in;
  struct stat st;  // the source, as opened
  int ddir;        // the folder the names below are looked up in
  const char* d;   // the destination's whole path
  const char* dname;
  size_t prefixlen;  // what of d comes before a temporary name
  bool plain;        // files made in ddir get their mode less the umask
  bool failifexists;
  bool flush;
};

// Result of writecopy beside a Win32 code: the unnamed copy was written but
// cannot be named in this process.
static const DWORD RETRYNAMED = 0xFFFFFFFEu;

static DWORD fromerrno(int e) { return errnotowin32(e); }

// Writes the copy into a temporary file in the destination's folder, unnamed
// where the file system allows (and withunnamed), so that nothing is left
// behind if the run is cut short, then names it: straight with the
// destination's name when that is free, else with a short temporary name
// renamed over the destination in one step. Returns 0 or a Win32 code; on
// failure nothing of the copy is left and the destination is as it was.
static DWORD writecopy(const copyjob& j, bool withunnamed) {
  char tmp[NATIVEBUF + 32];
  bool named = false;
  int out = -1;
  mode_t want = j.st.st_mode & 07777;
  // Where the mode the file is made with is the mode it gets, it is made
  // with the source's permission bits at once and needs no change later.
  const bool modeset =
      j.plain && (want & ~0777) == 0 && (want & currentumask()) == 0;
  if (withunnamed) {
    if (j.ddir != AT_FDCWD) {
      out = sys.openat(j.ddir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC,
                       modeset ? want : 0600);
    } else {
      char dir[NATIVEBUF];
      size_t n = j.prefixlen;
      if (n == 0) {
        strcpy(dir, ".");
      } else {
        memcpy(dir, j.d, n);
        dir[n] = 0;
      }
      out = sys.open(dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    }
    if (out < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
      return fromerrno(whymissing(j.d, errno));
  }
  if (out < 0) {  // no unnamed file here: a temporary name from the start
    for (int tries = 0; tries < 100; tries++) {
      tempname(tmp, sizeof tmp, j.d, j.prefixlen);
      out = sys.openat(j.ddir, tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                       0600);
      if (out >= 0 || errno != EEXIST) break;
    }
    if (out < 0) return fromerrno(whymissing(j.d, errno));
    named = true;
  }

  DWORD code = 0;
  off_t copied = copydata(j.in, out, j.st.st_size);
  if (copied < 0) code = fromerrno(errno);
  // The copy is named only once it holds every byte it set out to copy: a
  // source that ended sooner, or a file system that took less than it
  // said, is a failed copy, never a short file under the destination's
  // name.
  struct stat got;
  if (!code && sys.fstat(out, &got) != 0) code = fromerrno(errno);
  if (!code && copied < j.st.st_size) code = ERROR_HANDLE_EOF;
  if (!code && got.st_size != j.st.st_size) code = ERROR_WRITE_FAULT;
  // Set-user-ID and set-group-ID are kept only where the copy has the
  // source's owner (and, for set-group-ID, its group too): a copy made by
  // another user, root above all, must not run as that user.
  if (!code && got.st_uid != j.st.st_uid) want &= ~(mode_t)(S_ISUID | S_ISGID);
  if (!code && got.st_gid != j.st.st_gid) want &= ~(mode_t)S_ISGID;
  if (!code && (!modeset || named) && sys.fchmod(out, want) != 0)
    code = fromerrno(errno);
  struct timespec times[2] = {j.st.st_atim, j.st.st_mtim};
  if (!code && sys.futimens(out, times) != 0) code = fromerrno(errno);
  // Flushing the data before the copy is named costs a disk round trip per
  // file: done for the copies that are asked to be durable (saved versions),
  // while mirror copies, whose source still holds the data, rely on the file
  // system's own ordering.
  if ((j.flush || BRIMLAKE_FSYNC) && !code && sys.fsync(out) != 0)
    code = fromerrno(errno);

  bool placed = false;  // the copy already has the destination's name
  if (!code && !named) {
    int r = linkunnamed(out, j.ddir, j.dname);
    if (r == 0) {
      placed = true;
    } else if (r == NONAMING) {
      code = RETRYNAMED;
    } else if (errno != EEXIST || j.failifexists) {
      code = fromerrno(errno);
    }
    for (int tries = 0; !placed && !code && tries < 100; tries++) {
      tempname(tmp, sizeof tmp, j.d, j.prefixlen);
      r = linkunnamed(out, j.ddir, tmp);
      if (r == 0) {
        named = true;
        break;
      }
      if (r == NONAMING) code = RETRYNAMED;
      else if (errno != EEXIST) code = fromerrno(errno);
    }
    if (!placed && !named && !code) code = fromerrno(EEXIST);
  }
  if (sys.close(out) != 0 && !code) code = fromerrno(errno);
  if (placed) {
    if (code) sys.unlinkat(j.ddir, j.dname, 0);
  } else if (!code) {
    if (j.failifexists) {
      if (sys.linkat(j.ddir, tmp, j.ddir, j.dname, 0) != 0)
        code = fromerrno(errno);
      sys.unlinkat(j.ddir, tmp, 0);
      named = false;
    } else if (sys.renameat(j.ddir, tmp, j.ddir, j.dname) != 0) {
      code = fromerrno(errno);
    } else {
      named = false;
    }
  }
  if (code && named) sys.unlinkat(j.ddir, tmp, 0);
  return code;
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
  copyjob j;
  if (sys.fstatat(sdir, sname, &j.st, 0) != 0) {
    seterrno(errno);
    return FALSE;
  }
  if (!S_ISREG(j.st.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  j.in = sys.openat(sdir, sname, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                    0);
  if (j.in < 0) {
    seterrno(errno);
    return FALSE;
  }
  if (sys.fstat(j.in, &j.st) != 0 || !S_ISREG(j.st.st_mode)) {
    int e = errno;
    bool regular = S_ISREG(j.st.st_mode);
    sys.close(j.in);
    if (regular) seterrno(e); else SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }

  j.ddir = folderof(d, &j.dname, &j.plain);
  const char* slash = strrchr(d, '/');
  size_t dirlen = slash ? (size_t)(slash - d) + 1 : 0;
  j.d = d;
  j.prefixlen = j.ddir == AT_FDCWD ? dirlen : 0;
  j.failifexists = failifexists;
  j.flush = flush;
  DWORD code = writecopy(j, unnamed);
  if (code == RETRYNAMED) {
    // The copy was written but cannot be named: written again under a
    // temporary name, as every later copy of the run will be.
    unnamed = false;
    code = sys.lseek(j.in, 0, SEEK_SET) == 0 ? writecopy(j, false)
                                              : fromerrno(errno);
  }
  sys.close(j.in);
  if (code) {
    SetLastError(code);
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

void posixreset() {
  for (heldfolder& f : held) {
    if (f.len) sys.close(f.fd);
    f.len = 0;
    f.used = 0;
  }
  heldclock = 0;
  lastmisslen = 0;
  if (procfds >= 0) sys.close(procfds);
  procfds = -2;
  emptypath = true;
  unnamed = true;
  mask = (mode_t)-1;
}

HANDLE BlOpenAppend(const WCHAR* path) {
  char p[NATIVEBUF];
  if (!native(p, path)) return INVALID_HANDLE_VALUE;
  int fd = sys.open(p, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY |
                           O_NONBLOCK, 0666);
  if (fd < 0) {
    seterrno(errno);
    return INVALID_HANDLE_VALUE;
  }
  struct stat st;
  if (sys.fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    sys.close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  return (HANDLE)(intptr_t)fd;
}

BOOL WriteFile(HANDLE h, const void* data, DWORD n, DWORD* written, void*) {
  const char* p = (const char*)data;
  DWORD done = 0;
  while (done < n) {
    ssize_t w = sys.write((int)(intptr_t)h, p + done, n - done);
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

BOOL CloseHandle(HANDLE h) { return sys.close((int)(intptr_t)h) == 0; }

}  // namespace plat
