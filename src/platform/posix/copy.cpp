// The copy engine: a regular file copied beside its destination and then
// given the destination's name in one step.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "beneath.h"
#include "layer.h"
#include "syscalls.h"
#include "tempname.h"

// Build with -DBRIMLAKE_FSYNC=1 to flush every copy before it is named, not
// only the saved versions.
#ifndef BRIMLAKE_FSYNC
#define BRIMLAKE_FSYNC 0
#endif

namespace plat {

// Copies n bytes from in to out, each from its current offset: in the
// kernel while it can, and by read and write from wherever the kernel stops
// short (a file system that cannot copy between these files, or one that
// reports the end too soon). Returns the bytes copied, fewer than n only
// when the source ended sooner, or -1 with errno set.
static off_t copydata(int in, int out, off_t n) {
  bool kernel = true;
  char* buf = layer().copybuf;
  const size_t bufsize = sizeof layer().copybuf;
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
      got = sys.read(in, buf, want < bufsize ? want : bufsize);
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

// Copies a source of n bytes that has holes: only its data, each stretch
// at its own offset, so that the copy's holes are where the source's are
// (on a file system that keeps holes); the size is set at the end, which
// keeps a trailing hole too. Returns the bytes the copy covers, fewer than
// n when the source ended sooner, or -1 with errno set. A file system that
// cannot tell where the data is gets the plain copy.
static off_t copysparse(int in, int out, off_t n) {
  off_t pos = 0;
  while (pos < n) {
    off_t data = sys.lseek(in, pos, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // nothing but a hole from pos
    if (data < 0 && pos == 0 && (errno == EINVAL || errno == EOPNOTSUPP))
      return sys.lseek(in, 0, SEEK_SET) == 0 ? copydata(in, out, n) : -1;
    if (data < 0) return -1;
    if (data >= n) break;
    off_t hole = sys.lseek(in, data, SEEK_HOLE);
    if (hole < 0) return -1;
    if (hole > n) hole = n;
    if (sys.lseek(in, data, SEEK_SET) != data ||
        sys.lseek(out, data, SEEK_SET) != data)
      return -1;
    off_t got = copydata(in, out, hole - data);
    if (got < 0) return -1;
    if (got < hole - data) return data + got;  // the source ended sooner
    pos = hole;
  }
  if (sys.ftruncate(out, n) != 0) return -1;
  // A source cut short meanwhile shows its new end as a hole.
  struct stat now;
  if (sys.fstat(in, &now) != 0) return -1;
  return now.st_size < n ? now.st_size : n;
}

// Whether a file's blocks hold less than its size: it has holes (or its
// file system packs it), and copying its data alone may keep them.
static bool hasholes(const struct stat& st) {
  return st.st_size > 0 && (off_t)st.st_blocks * 512 < st.st_size;
}

// Asked once: it names temporary files, and stays the process's.
static unsigned processid() {
  static const unsigned pid = (unsigned)getpid();
  return pid;
}

// What naming an unnamed file came to.
enum naming { NAMED, NAMEFAILED, NONAMING };

// Names the unnamed file out as name in dir, as this thread has learned to:
// by linking the open file itself where the process may (AT_EMPTY_PATH:
// CAP_DAC_READ_SEARCH, or since Linux 6.10 a file the process opened
// itself), else by linking from its entry in /proc/self/fd, held open so
// that this is a lookup of one name. NAMEFAILED with errno set when that
// name cannot be given it (EEXIST: the name is taken); NONAMING when this
// process cannot name an unnamed file at all (no /proc in a chroot or
// container, an older kernel without the capability).
static naming linkunnamed(int out, int dir, const char* name) {
  layerstate& s = layer();
  if (s.emptypath) {
    if (sys.linkat(out, "", dir, name, AT_EMPTY_PATH) == 0) return NAMED;
    if (errno != ENOENT && errno != EPERM && errno != EACCES) return NAMEFAILED;
    s.emptypath = false;
  }
  if (s.procfds == -2) {
    s.procfds = sys.open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    if (s.procfds < 0 && errno != ENOENT && errno != EACCES && errno != EPERM) {
      s.procfds = -2;  // out of descriptors, say: asked again next time
      return NAMEFAILED;
    }
  }
  if (s.procfds < 0) return NONAMING;
  char self[24];
  snprintf(self, sizeof self, "%d", out);
  if (sys.linkat(s.procfds, self, dir, name, AT_SYMLINK_FOLLOW) == 0)
    return NAMED;
  if (errno == ENOENT || errno == EPERM || errno == EACCES) return NONAMING;
  return NAMEFAILED;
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
  bool failifexists;
  bool taken;  // the destination was there a moment ago: to be replaced
  bool flush;
};

// The file a copy is written into, and the name it has so far.
struct copyout {
  int fd = -1;
  bool named = false;   // it has the temporary name tmp
  bool placed = false;  // it has the destination's name
  bool modeset = false;  // it was made with the mode it is to have, less
                         // what the umask or a default ACL took
  char tmp[NATIVEBUF + 32];
};

// What writecopy came to, beside a Win32 code for a failure.
enum copyresult { COPIED, COPYFAILED, COPYUNNAMEABLE };

static DWORD fromerrno(int e) { return errnotowin32(e); }

// Makes the file, unnamed where the file system allows (and withunnamed),
// else under a temporary name. Leaves nothing behind when it fails.
static DWORD makecopyfile(const copyjob& j, bool withunnamed, copyout* o) {
  mode_t want = j.st.st_mode & 07777;
  // An unnamed file, which nothing can open by a name meanwhile, is made
  // with the source's permission bits at once. The umask or a default ACL
  // of the folder may take some of them away: the look at the finished
  // copy shows it, and only then are they set (fillcopy).
  o->modeset = (want & ~0777) == 0;
  if (withunnamed) {
    if (j.ddir != AT_FDCWD) {
      o->fd = sys.openat(j.ddir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC,
                         o->modeset ? want : 0600);
    } else {
      char dir[NATIVEBUF];
      size_t n = j.prefixlen;
      if (n == 0) {
        strcpy(dir, ".");
      } else {
        memcpy(dir, j.d, n);
        dir[n] = 0;
      }
      o->fd = sys.open(dir, O_TMPFILE | O_WRONLY | O_CLOEXEC,
                       o->modeset ? want : 0600);
    }
    if (o->fd >= 0) return 0;
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
      return fromerrno(whymissing(j.d, errno));
  }
  // No unnamed file here (a share, most often): a temporary name from the
  // start, made with the source's permission bits too, as the copy under
  // its own name will have them a moment later, so that a round trip to
  // set them follows only where the umask or an ACL took some. Set-ID bits
  // wait for the look at the finished copy, as above.
  tempresult r = withtempname(o->tmp, sizeof o->tmp, j.d, j.prefixlen,
                              processid(), [&](const char* t) {
    o->fd = sys.openat(j.ddir, t, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                       o->modeset ? want : 0600);
    return o->fd >= 0 ? TEMPMADE : errno == EEXIST ? TEMPTAKEN : TEMPFAILED;
  });
  if (r != TEMPMADE) return fromerrno(whymissing(j.d, errno));
  o->named = true;
  return 0;
}

// Fills the file with the source's bytes, mode and times, flushed where
// asked. The copy is complete only once it holds every byte it set out to
// copy: a source that ended sooner, or a file system that took less than it
// said, is a failed copy, never a short file under the destination's name.
static DWORD fillcopy(const copyjob& j, const copyout& o) {
  off_t copied = hasholes(j.st) ? copysparse(j.in, o.fd, j.st.st_size)
                                 : copydata(j.in, o.fd, j.st.st_size);
  if (copied < 0) return fromerrno(errno);
  struct stat got;
  if (sys.fstat(o.fd, &got) != 0) return fromerrno(errno);
  if (copied < j.st.st_size) return ERROR_HANDLE_EOF;
  if (got.st_size != j.st.st_size) return ERROR_WRITE_FAULT;
  // Set-user-ID and set-group-ID are kept only where the copy has the
  // source's owner (and, for set-group-ID, its group too): a copy made by
  // another user, root above all, must not run as that user.
  mode_t want = j.st.st_mode & 07777;
  if (got.st_uid != j.st.st_uid) want &= ~(mode_t)(S_ISUID | S_ISGID);
  if (got.st_gid != j.st.st_gid) want &= ~(mode_t)S_ISGID;
  if ((!o.modeset || (got.st_mode & 07777) != want) &&
      sys.fchmod(o.fd, want) != 0)
    return fromerrno(errno);
  struct timespec times[2] = {j.st.st_atim, j.st.st_mtim};
  if (sys.futimens(o.fd, times) != 0) return fromerrno(errno);
  // Flushing the data before the copy is named costs a disk round trip per
  // file: done for the copies that are asked to be durable (saved versions),
  // while mirror copies, whose source still holds the data, rely on the file
  // system's own ordering.
  if ((j.flush || BRIMLAKE_FSYNC) && sys.fsync(o.fd) != 0)
    return fromerrno(errno);
  return 0;
}

// Gives the unnamed file a name: the destination's when that is free, else
// a temporary one (at once where the destination was just seen there). On
// failure it has none.
static copyresult nameunnamed(const copyjob& j, copyout* o, DWORD* code) {
  naming r = NAMEFAILED;
  if (!j.taken) {
    r = linkunnamed(o->fd, j.ddir, j.dname);
    if (r == NAMED) {
      o->placed = true;
      return COPIED;
    }
    if (r == NONAMING) return COPYUNNAMEABLE;
    if (errno != EEXIST || j.failifexists) {
      *code = fromerrno(errno);
      return COPYFAILED;
    }
  }
  int e = EEXIST;
  tempresult t = withtempname(o->tmp, sizeof o->tmp, j.d, j.prefixlen,
                              processid(), [&](const char* name) {
    r = linkunnamed(o->fd, j.ddir, name);
    e = errno;
    if (r == NAMED) return TEMPMADE;
    return r == NAMEFAILED && e == EEXIST ? TEMPTAKEN : TEMPFAILED;
  });
  if (t == TEMPMADE) {
    o->named = true;
    return COPIED;
  }
  if (r == NONAMING) return COPYUNNAMEABLE;
  *code = fromerrno(e);
  return COPYFAILED;
}

// Whether an errno says that the file system cannot do what was asked at
// all (rather than that it failed this once).
static bool refusedhere(int e) {
  return e == EINVAL || e == ENOSYS || e == EOPNOTSUPP || e == EPERM ||
         e == EMLINK;
}

// Gives the copy under its temporary name t the name n in dir, which must
// not be taken, and never replaces anything there: a rename that refuses
// to replace (renameat2 RENAME_NOREPLACE), else a second name (linkat),
// else, where the file system has neither (FUSE file systems, FAT, exFAT,
// SMB), the name taken by an exclusive create of an empty file and the copy
// renamed over that file of ours. A kill in that last step's moment leaves
// the empty file under the name. The temporary name is gone afterwards.
static DWORD placenew(int dir, const char* t, const char* n) {
  if (sys.renameat2(dir, t, dir, n, RENAME_NOREPLACE) == 0) return 0;
  int e = errno;
  if (refusedhere(e)) {
    if (sys.linkat(dir, t, dir, n, 0) == 0) {
      sys.unlinkat(dir, t, 0);
      return 0;
    }
    e = errno;
  }
  if (refusedhere(e)) {
    int fd = sys.openat(dir, n, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW |
                                    O_CLOEXEC | O_NOCTTY, 0600);
    e = errno;
    if (fd >= 0) {
      sys.close(fd);
      if (sys.renameat(dir, t, dir, n) == 0) return 0;
      e = errno;
      sys.unlinkat(dir, n, 0);
    }
  }
  sys.unlinkat(dir, t, 0);
  return fromerrno(e);
}

// Gives the copy under its temporary name the destination's: a rename over
// it, or, where the destination must not exist, a name that replaces
// nothing (placenew). The temporary name is gone afterwards either way.
static DWORD placecopy(const copyjob& j, copyout* o) {
  DWORD code = 0;
  if (j.failifexists) {
    code = placenew(j.ddir, o->tmp, j.dname);
  } else if (sys.renameat(j.ddir, o->tmp, j.ddir, j.dname) != 0) {
    code = fromerrno(errno);
    sys.unlinkat(j.ddir, o->tmp, 0);
  }
  o->named = false;
  return code;
}

// Writes the copy into a file of its own in the destination's folder,
// unnamed where the file system allows (and withunnamed), so that nothing
// is left behind if the run is cut short, then names it: straight with the
// destination's name when that is free, else with a short temporary name
// renamed over the destination in one step. On failure nothing of the copy
// is left and the destination is as it was; COPYUNNAMEABLE: the unnamed
// copy was written but this process cannot name it.
static copyresult writecopy(const copyjob& j, bool withunnamed, DWORD* code) {
  copyout o;
  *code = makecopyfile(j, withunnamed, &o);
  if (*code) return COPYFAILED;
  *code = fillcopy(j, o);
  copyresult r = *code ? COPYFAILED : COPIED;
  if (r == COPIED && !o.named) r = nameunnamed(j, &o, code);
  if (sys.close(o.fd) != 0 && r == COPIED) {
    *code = fromerrno(errno);
    r = COPYFAILED;
  }
  if (r == COPIED && o.named) {
    *code = placecopy(j, &o);
    if (*code) r = COPYFAILED;
  }
  if (r != COPIED && o.placed) sys.unlinkat(j.ddir, j.dname, 0);
  if (r != COPIED && o.named) sys.unlinkat(j.ddir, o.tmp, 0);
  return r;
}

// Opens the source of a copy. Only regular files are copied. The type is
// checked before the source is opened (or was, on this thread just before:
// by BlIsRegularFile, or by the lookup of the listing that delivered the
// source, with nothing asked of a file's type since), so that no device is
// ever opened, and again on the open file, opened without blocking so that
// a FIFO swapped in meanwhile cannot hang the run.
static bool opensource(const char* s, copyjob* j) {
  const char* sname;
  int sdir = folderof(s, &sname);
  // A source inside the destination (an old copy being saved) is never
  // read through a link that may have taken its place.
  const bool own = belowguard(s);
  layerstate& state = layer();
  bool looked = !own && state.regularlen > 0 && strcmp(state.regular, s) == 0;
  state.regularlen = 0;
  j->st.st_mode = S_IFREG;
  struct stat listed;
  if (listedentry(s, &listed) && !looked && !own) {
    j->st = listed;
    looked = true;
  }
  if (sdir == -1 ||
      (!looked &&
       sys.fstatat(sdir, sname, &j->st, own ? AT_SYMLINK_NOFOLLOW : 0) != 0)) {
    seterrno(errno);
    return false;
  }
  if (!S_ISREG(j->st.st_mode)) {
    SetLastError(S_ISLNK(j->st.st_mode) ? ERROR_CANT_RESOLVE_FILENAME
                                        : ERROR_ACCESS_DENIED);
    return false;
  }
  j->in = sys.openat(sdir, sname,
                     O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC |
                         (own ? O_NOFOLLOW : 0),
                     0);
  if (j->in < 0) {
    seterrno(errno);
    return false;
  }
  if (sys.fstat(j->in, &j->st) != 0 || !S_ISREG(j->st.st_mode)) {
    int e = errno;
    bool regular = S_ISREG(j->st.st_mode);
    sys.close(j->in);
    if (regular) seterrno(e); else SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  return true;
}

static BOOL copyfile(const WCHAR* src, const WCHAR* dst, BOOL failifexists,
                     bool flush) {
  char s[NATIVEBUF], d[NATIVEBUF];
  if (!native(s, src) || !native(d, dst)) return FALSE;
  copyjob j;
  if (!opensource(s, &j)) return FALSE;
  j.ddir = folderof(d, &j.dname);
  if (j.ddir == -1) {
    int e = whymissing(d, errno);
    sys.close(j.in);
    seterrno(e);
    return FALSE;
  }
  const char* slash = strrchr(d, '/');
  size_t dirlen = slash ? (size_t)(slash - d) + 1 : 0;
  j.d = d;
  j.prefixlen = j.ddir == AT_FDCWD ? dirlen : 0;
  j.failifexists = failifexists;
  j.flush = flush;
  layerstate& state = layer();
  // A destination this thread has just found is replaced, not named anew.
  j.taken = false;
  for (int k = 0; k < layerstate::FOUND; k++) {
    if (!failifexists && state.foundlen[k] > 0 &&
        strcmp(state.found[k], d) == 0)
      j.taken = true;
    state.foundlen[k] = 0;
  }
  DWORD code;
  copyresult r = writecopy(j, state.unnamed, &code);
  if (r == COPYUNNAMEABLE) {
    // The copy was written but cannot be named: written again under a
    // temporary name, as every later copy of this thread will be.
    state.unnamed = false;
    if (sys.lseek(j.in, 0, SEEK_SET) == 0)
      r = writecopy(j, false, &code);
    else
      code = fromerrno(errno);
  }
  sys.close(j.in);
  if (r != COPIED) {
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

}  // namespace plat
