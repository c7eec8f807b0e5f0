/* delayfs: a FUSE 3 passthrough that waits a set time before answering each
 * of the kernel's requests, to stand in for a file server at the end of a
 * network, and counts the requests by kind: one request, one round trip.
 *
 *   delayfs [-f] [-o delay=US,threads=N,timeout=S,negative=S] BACKING MOUNTPOINT
 *
 *   delay=US    wait US microseconds before each operation (default 0)
 *   threads=N   at most N worker threads, all kept when idle (default 64),
 *               so that parallel callers wait their delays side by side
 *   timeout=S   entry and attribute cache time in seconds (default 1)
 *   negative=S  cache time of a failed lookup (default 0)
 *
 * Entries and attributes are cached by the kernel for S seconds, as a
 * network client does (the SMB client's attribute cache is 1 s by default);
 * failed lookups are not cached, which is close to the SMB client too (it
 * keeps a missing name for 1 s, but asks again for every name about to be
 * created or renamed onto; NFS keeps missing names until the folder
 * changes); file data goes to the server on every write (no write-back
 * cache). Directory listings carry attributes (readdirplus),
 * as SMB and NFS listings do.
 *
 * MOUNTPOINT/.delayfs-stats is not in the backing folder: reading it gives
 * the counts so far, one "kind count" line each and a "total" line; opening
 * it for writing with truncation (": > .delayfs-stats") sets them to zero.
 * It is not listed, and using it is neither delayed nor counted. The counts
 * are also printed on standard error at unmount (with -f).
 *
 * Every operation acts as the daemon's user, so mount it as root and let
 * root use it; -o default_permissions is always on, so the kernel checks
 * access against the modes and owners the operations return.
 *
 * Requests that libfuse answers itself (operations it does not know, such
 * as O_TMPFILE's, which the kernel then stops sending) are counted and not
 * delayed; forgets and interrupts, which get no answer, are neither. One
 * fuse device is read by up to N threads; cloned devices (clone_fd) are not
 * needed for that. */
#define FUSE_USE_VERSION 312
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <limits.h>
#include <linux/fuse.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

/* The kernel's requests by opcode (linux/fuse.h), the ones a copy makes. */
static const char* const op_name[] = {
  [FUSE_LOOKUP] = "lookup", [FUSE_FORGET] = "forget", [FUSE_GETATTR] = "getattr",
  [FUSE_SETATTR] = "setattr", [FUSE_READLINK] = "readlink",
  [FUSE_SYMLINK] = "symlink", [FUSE_MKNOD] = "mknod", [FUSE_MKDIR] = "mkdir",
  [FUSE_UNLINK] = "unlink", [FUSE_RMDIR] = "rmdir", [FUSE_RENAME] = "rename",
  [FUSE_LINK] = "link", [FUSE_OPEN] = "open", [FUSE_READ] = "read",
  [FUSE_WRITE] = "write", [FUSE_STATFS] = "statfs", [FUSE_RELEASE] = "release",
  [FUSE_FSYNC] = "fsync", [FUSE_SETXATTR] = "setxattr",
  [FUSE_GETXATTR] = "getxattr", [FUSE_LISTXATTR] = "listxattr",
  [FUSE_REMOVEXATTR] = "removexattr", [FUSE_FLUSH] = "flush",
  [FUSE_OPENDIR] = "opendir", [FUSE_READDIR] = "readdir",
  [FUSE_RELEASEDIR] = "releasedir", [FUSE_FSYNCDIR] = "fsyncdir",
  [FUSE_GETLK] = "getlk", [FUSE_SETLK] = "setlk", [FUSE_SETLKW] = "setlkw",
  [FUSE_ACCESS] = "access", [FUSE_CREATE] = "create",
  [FUSE_INTERRUPT] = "interrupt", [FUSE_IOCTL] = "ioctl", [FUSE_POLL] = "poll",
  [FUSE_BATCH_FORGET] = "batch_forget", [FUSE_FALLOCATE] = "fallocate",
  [FUSE_READDIRPLUS] = "readdirplus", [FUSE_RENAME2] = "rename2",
  [FUSE_LSEEK] = "lseek", [FUSE_COPY_FILE_RANGE] = "copy_file_range",
  [51] = "tmpfile", [52] = "statx",
};
#define OPS 64

static struct {
  char* backing;
  unsigned delay_us;
  unsigned threads;
  double timeout;
  double negative;
} opt = {NULL, 0, 64, 1.0, 0.0};

static atomic_ulong counts[OPS];
static long sleep_ns; /* what the timer is asked for: see calibrate() */

/* The request this worker thread read last, and whether its wait is still
 * to come: one wait per request, however many calls of ours libfuse makes
 * to answer it (a setattr is chmod, utimens and getattr here; a create is
 * create and getattr). */
static __thread unsigned cur_op;
static __thread int owed;

static const char STATS[] = "/.delayfs-stats";
#define STATS_FH UINT64_MAX

static int is_stats(const char* path) { return path && strcmp(path, STATS) == 0; }

static long now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000L + t.tv_nsec;
}

static void pause_ns(long ns) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  t.tv_sec += ns / 1000000000L;
  t.tv_nsec += ns % 1000000000L;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec++;
    t.tv_nsec -= 1000000000L;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, NULL) == EINTR) {}
}

static int cmp_long(const void* a, const void* b) {
  long x = *(const long*)a, y = *(const long*)b;
  return (x > y) - (x < y);
}

/* A timer wakes a sleeper late: by about 80 us in a virtual machine, where
 * 200 us asked lasts 280. So the timer is asked for the delay less the
 * lateness measured here (the median of a few waits), and an operation's
 * wait lasts about the delay; not less than the lateness itself. */
static void calibrate(void) {
  long want = (long)opt.delay_us * 1000, took[41];
  sleep_ns = want;
  if (want == 0) return;
  for (int i = 0; i < 41; i++) {
    long s = now_ns();
    pause_ns(want);
    took[i] = now_ns() - s;
  }
  qsort(took, 41, sizeof took[0], cmp_long);
  sleep_ns = want - (took[20] - want);
  if (sleep_ns < 0) sleep_ns = 0;
}

/* The first of our calls for a request: wait out its delay. */
static void settle(void) {
  if (!owed) return;
  owed = 0;
  if (opt.delay_us) pause_ns(sleep_ns);
}

/* A request for the stats file: no wait, and it does not count. */
static void skip(void) {
  if (!owed) return;
  owed = 0;
  atomic_fetch_sub_explicit(&counts[cur_op], 1, memory_order_relaxed);
}

/* The start of each of our calls: whether it is for the stats file, whose
 * requests are not counted; any other request's wait is served here. */
static int for_stats(int stats) {
  if (stats) skip(); else settle();
  return stats;
}

/* The backing path of a path in the mount, in buf (PATH_MAX bytes). */
static const char* real(const char* path, char* buf) {
  snprintf(buf, PATH_MAX, "%s%s", opt.backing, path);
  return buf;
}

static int ret(int r) { return r < 0 ? -errno : 0; }

static size_t stats_text(char* buf, size_t cap) {
  size_t n = 0;
  unsigned long total = 0;
  for (int k = 0; k < OPS; k++) {
    unsigned long c = atomic_load(&counts[k]);
    total += c;
    if (c && n < cap) {
      if (k < (int)(sizeof op_name / sizeof op_name[0]) && op_name[k])
        n += (size_t)snprintf(buf + n, cap - n, "%s %lu\n", op_name[k], c);
      else
        n += (size_t)snprintf(buf + n, cap - n, "op%d %lu\n", k, c);
    }
  }
  if (n < cap) n += (size_t)snprintf(buf + n, cap - n, "total %lu\n", total);
  return n < cap ? n : cap;
}

static void stats_reset(void) {
  for (int k = 0; k < OPS; k++) atomic_store(&counts[k], 0);
}

static void* dl_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
  cfg->use_ino = 1;          /* the backing inode numbers: links stay one file */
  cfg->nullpath_ok = 1;      /* open files are used by descriptor */
  cfg->hard_remove = 1;      /* so no .fuse_hidden files: the descriptor stays */
  cfg->entry_timeout = opt.timeout;
  cfg->attr_timeout = opt.timeout;
  cfg->negative_timeout = opt.negative;
  conn->max_background = opt.threads;
  conn->congestion_threshold = opt.threads * 3 / 4;
  conn->want &= ~(unsigned)FUSE_CAP_WRITEBACK_CACHE;
  if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS;
  return NULL;
}

static void dl_destroy(void* data) {
  (void)data;
  char buf[4096];
  size_t n = stats_text(buf, sizeof buf);
  fwrite(buf, 1, n, stderr);
}

static int dl_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  if (for_stats(is_stats(path) || (fi && fi->fh == STATS_FH))) {
    memset(st, 0, sizeof *st);
    st->st_mode = S_IFREG | 0644;
    st->st_nlink = 1;
    return 0;
  }
  char b[PATH_MAX];
  return ret(fi ? fstat((int)fi->fh, st) : lstat(real(path, b), st));
}

static int dl_readlink(const char* path, char* buf, size_t size) {
  settle();
  char b[PATH_MAX];
  ssize_t n = readlink(real(path, b), buf, size - 1);
  if (n < 0) return -errno;
  buf[n] = 0;
  return 0;
}

static int dl_mknod(const char* path, mode_t mode, dev_t dev) {
  settle();
  char b[PATH_MAX];
  return ret(S_ISFIFO(mode) ? mkfifo(real(path, b), mode) : mknod(real(path, b), mode, dev));
}

static int dl_mkdir(const char* path, mode_t mode) {
  settle();
  char b[PATH_MAX];
  return ret(mkdir(real(path, b), mode));
}

static int dl_unlink(const char* path) {
  if (for_stats(is_stats(path))) return -EPERM;
  char b[PATH_MAX];
  return ret(unlink(real(path, b)));
}

static int dl_rmdir(const char* path) {
  settle();
  char b[PATH_MAX];
  return ret(rmdir(real(path, b)));
}

static int dl_symlink(const char* target, const char* path) {
  settle();
  char b[PATH_MAX];
  return ret(symlink(target, real(path, b)));
}

static int dl_rename(const char* from, const char* to, unsigned int flags) {
  if (for_stats(is_stats(from) || is_stats(to))) return -EPERM;
  char a[PATH_MAX], b[PATH_MAX];
  return ret(renameat2(AT_FDCWD, real(from, a), AT_FDCWD, real(to, b), flags));
}

static int dl_link(const char* from, const char* to) {
  if (for_stats(is_stats(from) || is_stats(to))) return -EPERM;
  char a[PATH_MAX], b[PATH_MAX];
  return ret(link(real(from, a), real(to, b)));
}

static int dl_chmod(const char* path, mode_t mode, struct fuse_file_info* fi) {
  if (for_stats(is_stats(path))) return -EPERM;
  char b[PATH_MAX];
  return ret(fi ? fchmod((int)fi->fh, mode) : chmod(real(path, b), mode));
}

static int dl_chown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi) {
  if (for_stats(is_stats(path))) return -EPERM;
  char b[PATH_MAX];
  return ret(fi ? fchown((int)fi->fh, uid, gid) : lchown(real(path, b), uid, gid));
}

static int dl_truncate(const char* path, off_t size, struct fuse_file_info* fi) {
  if (for_stats(is_stats(path) || (fi && fi->fh == STATS_FH))) {
    stats_reset();
    return 0;
  }
  char b[PATH_MAX];
  return ret(fi ? ftruncate((int)fi->fh, size) : truncate(real(path, b), size));
}

static int dl_open(const char* path, struct fuse_file_info* fi) {
  if (for_stats(is_stats(path))) {
    if (fi->flags & O_TRUNC) stats_reset();
    fi->fh = STATS_FH;
    fi->direct_io = 1;
    return 0;
  }
  char b[PATH_MAX];
  int fd = open(real(path, b), fi->flags);
  if (fd < 0) return -errno;
  fi->fh = (uint64_t)fd;
  return 0;
}

static int dl_create(const char* path, mode_t mode, struct fuse_file_info* fi) {
  if (for_stats(is_stats(path))) return -EPERM;
  char b[PATH_MAX];
  int fd = open(real(path, b), fi->flags | O_CREAT, mode);
  if (fd < 0) return -errno;
  fi->fh = (uint64_t)fd;
  return 0;
}

static int dl_read(const char* path, char* buf, size_t size, off_t off,
                   struct fuse_file_info* fi) {
  (void)path;
  if (for_stats(fi->fh == STATS_FH)) {
    char text[4096];
    size_t n = stats_text(text, sizeof text);
    if ((size_t)off >= n) return 0;
    if (size > n - (size_t)off) size = n - (size_t)off;
    memcpy(buf, text + off, size);
    return (int)size;
  }
  ssize_t n = pread((int)fi->fh, buf, size, off);
  return n < 0 ? -errno : (int)n;
}

static int dl_write(const char* path, const char* buf, size_t size, off_t off,
                    struct fuse_file_info* fi) {
  (void)path;
  if (for_stats(fi->fh == STATS_FH)) {
    stats_reset();
    return (int)size;
  }
  ssize_t n = pwrite((int)fi->fh, buf, size, off);
  return n < 0 ? -errno : (int)n;
}

static int dl_statfs(const char* path, struct statvfs* st) {
  settle();
  char b[PATH_MAX];
  return ret(statvfs(real(path, b), st));
}

/* Every close() of a descriptor sends one flush; the file itself is closed
 * at release, when its last descriptor goes. */
static int dl_flush(const char* path, struct fuse_file_info* fi) {
  (void)path;
  if (for_stats(fi->fh == STATS_FH)) return 0;
  return 0;
}

static int dl_release(const char* path, struct fuse_file_info* fi) {
  (void)path;
  if (for_stats(fi->fh == STATS_FH)) return 0;
  close((int)fi->fh);
  return 0;
}

static int dl_fsync(const char* path, int datasync, struct fuse_file_info* fi) {
  (void)path;
  if (for_stats(fi->fh == STATS_FH)) return 0;
  return ret(datasync ? fdatasync((int)fi->fh) : fsync((int)fi->fh));
}

static int dl_setxattr(const char* path, const char* name, const char* value,
                       size_t size, int flags) {
  if (for_stats(is_stats(path))) return -ENOTSUP;
  char b[PATH_MAX];
  return ret(lsetxattr(real(path, b), name, value, size, flags));
}

static int dl_getxattr(const char* path, const char* name, char* value, size_t size) {
  if (for_stats(is_stats(path))) return -ENODATA;
  char b[PATH_MAX];
  ssize_t n = lgetxattr(real(path, b), name, value, size);
  return n < 0 ? -errno : (int)n;
}

static int dl_listxattr(const char* path, char* list, size_t size) {
  if (for_stats(is_stats(path))) return 0;
  char b[PATH_MAX];
  ssize_t n = llistxattr(real(path, b), list, size);
  return n < 0 ? -errno : (int)n;
}

static int dl_removexattr(const char* path, const char* name) {
  if (for_stats(is_stats(path))) return -ENODATA;
  char b[PATH_MAX];
  return ret(lremovexattr(real(path, b), name));
}

/* An open folder: the stream, the entry read but not yet passed on (it did
 * not fit the kernel's buffer), and the offset the kernel knows it by. */
struct folder {
  DIR* dp;
  struct dirent* entry;
  off_t offset;
};

static int dl_opendir(const char* path, struct fuse_file_info* fi) {
  settle();
  char b[PATH_MAX];
  struct folder* d = calloc(1, sizeof *d);
  if (!d) return -ENOMEM;
  d->dp = opendir(real(path, b));
  if (!d->dp) {
    int e = errno;
    free(d);
    return -e;
  }
  fi->fh = (uint64_t)(uintptr_t)d;
  return 0;
}

static int dl_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t off,
                      struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
  (void)path;
  settle();
  struct folder* d = (struct folder*)(uintptr_t)fi->fh;
  if (off != d->offset) {
    seekdir(d->dp, off);
    d->entry = NULL;
    d->offset = off;
  }
  for (;;) {
    if (!d->entry) {
      errno = 0;
      d->entry = readdir(d->dp);
      if (!d->entry) return errno ? -errno : 0;
    }
    struct stat st;
    memset(&st, 0, sizeof st);
    enum fuse_fill_dir_flags fl = 0;
    if ((flags & FUSE_READDIR_PLUS) &&
        fstatat(dirfd(d->dp), d->entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      fl = FUSE_FILL_DIR_PLUS;
    } else {
      st.st_ino = d->entry->d_ino;
      st.st_mode = (mode_t)DTTOIF(d->entry->d_type);
    }
    off_t next = telldir(d->dp);
    if (fill(buf, d->entry->d_name, &st, next, fl)) return 0;
    d->entry = NULL;
    d->offset = next;
  }
}

static int dl_releasedir(const char* path, struct fuse_file_info* fi) {
  (void)path;
  settle();
  struct folder* d = (struct folder*)(uintptr_t)fi->fh;
  closedir(d->dp);
  free(d);
  return 0;
}

static int dl_access(const char* path, int mask) {
  if (for_stats(is_stats(path))) return 0;
  char b[PATH_MAX];
  return ret(access(real(path, b), mask));
}

static int dl_utimens(const char* path, const struct timespec tv[2],
                      struct fuse_file_info* fi) {
  if (for_stats(is_stats(path))) return 0;
  char b[PATH_MAX];
  return ret(fi ? futimens((int)fi->fh, tv)
                : utimensat(AT_FDCWD, real(path, b), tv, AT_SYMLINK_NOFOLLOW));
}

static int dl_flock(const char* path, struct fuse_file_info* fi, int op) {
  (void)path;
  if (for_stats(fi->fh == STATS_FH)) return 0;
  return ret(flock((int)fi->fh, op));
}

static const struct fuse_operations ops = {
  .init = dl_init, .destroy = dl_destroy,
  .getattr = dl_getattr, .readlink = dl_readlink, .mknod = dl_mknod,
  .mkdir = dl_mkdir, .unlink = dl_unlink, .rmdir = dl_rmdir,
  .symlink = dl_symlink, .rename = dl_rename, .link = dl_link,
  .chmod = dl_chmod, .chown = dl_chown, .truncate = dl_truncate,
  .open = dl_open, .create = dl_create, .read = dl_read, .write = dl_write,
  .statfs = dl_statfs, .flush = dl_flush, .release = dl_release,
  .fsync = dl_fsync, .setxattr = dl_setxattr, .getxattr = dl_getxattr,
  .listxattr = dl_listxattr, .removexattr = dl_removexattr,
  .opendir = dl_opendir, .readdir = dl_readdir, .releasedir = dl_releasedir,
  .access = dl_access, .utimens = dl_utimens, .flock = dl_flock,
};

/* Two flags that this libfuse cannot give the kernel, added to its answer
 * to the kernel's INIT on the way out (so the device is read and written
 * here):
 * - FUSE_PARALLEL_DIROPS: lookups and listings in one folder side by side,
 *   as a network client makes them. libfuse wants it but leaves it out of
 *   the answer, and the kernel then sends lookups in one folder one at a
 *   time.
 * - FUSE_HANDLE_KILLPRIV_V2: the server, not the kernel, drops set-user-ID
 *   bits and capabilities on a write. Without it the kernel asks for the
 *   file's security.capability before every write, one round trip more per
 *   block that no network file system makes. (This root daemon does not
 *   drop those bits: the benchmark trees have none.) */
static atomic_ullong init_unique = UINT64_MAX;

static ssize_t dev_read(int fd, void* buf, size_t len, void* data) {
  (void)data;
  ssize_t n = read(fd, buf, len);
  const struct fuse_in_header* in = buf;
  owed = 0;
  if (n < (ssize_t)sizeof *in) return n;
  switch (in->opcode) {
    case FUSE_INIT:
      atomic_store(&init_unique, in->unique);
      break;
    case FUSE_DESTROY: case FUSE_FORGET: case FUSE_BATCH_FORGET: case FUSE_INTERRUPT:
      break; /* no round trips */
    default:
      cur_op = in->opcode < OPS ? in->opcode : 0;
      atomic_fetch_add_explicit(&counts[cur_op], 1, memory_order_relaxed);
      owed = 1;
  }
  return n;
}

static ssize_t dev_writev(int fd, struct iovec* iov, int count, void* data) {
  (void)data;
  const struct fuse_out_header* out = iov[0].iov_base;
  if (count >= 2 && iov[0].iov_len >= sizeof *out && out->error == 0 &&
      out->unique == atomic_load(&init_unique) &&
      iov[1].iov_len >= offsetof(struct fuse_init_out, flags) + sizeof(uint32_t)) {
    ((struct fuse_init_out*)iov[1].iov_base)->flags |= FUSE_PARALLEL_DIROPS | FUSE_HANDLE_KILLPRIV_V2;
  }
  return writev(fd, iov, count);
}

/* Mounts the device at mnt as root would through libfuse; the descriptor. */
static int mount_device(const char* mnt) {
  struct stat st;
  if (stat(mnt, &st) != 0) {
    perror(mnt);
    return -1;
  }
  int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    perror("/dev/fuse");
    return -1;
  }
  char o[160];
  snprintf(o, sizeof o, "fd=%d,rootmode=%o,user_id=%u,group_id=%u,default_permissions",
           fd, st.st_mode & S_IFMT, getuid(), getgid());
  if (mount("delayfs", mnt, "fuse.delayfs", MS_NOSUID | MS_NODEV, o) != 0) {
    perror("mount");
    close(fd);
    return -1;
  }
  return fd;
}

static const struct fuse_opt specs[] = {
  {"delay=%u", offsetof(__typeof__(opt), delay_us), 0},
  {"threads=%u", offsetof(__typeof__(opt), threads), 0},
  {"timeout=%lf", offsetof(__typeof__(opt), timeout), 0},
  {"negative=%lf", offsetof(__typeof__(opt), negative), 0},
  FUSE_OPT_END,
};

/* The first argument that is no option is the backing folder. */
static int take_backing(void* data, const char* arg, int key, struct fuse_args* args) {
  (void)data; (void)args;
  if (key == FUSE_OPT_KEY_NONOPT && !opt.backing) {
    opt.backing = realpath(arg, NULL);
    if (!opt.backing) {
      perror(arg);
      exit(1);
    }
    return 0;
  }
  return 1;
}

int main(int argc, char** argv) {
  struct fuse_args args = FUSE_ARGS_INIT(argc, argv);
  if (fuse_opt_parse(&args, &opt, specs, take_backing) != 0) return 1;
  if (opt.threads < 1) opt.threads = 1;
  struct fuse_cmdline_opts co;
  if (fuse_parse_cmdline(&args, &co) != 0) return 1;
  if (!opt.backing || !co.mountpoint) {
    fprintf(stderr, "usage: delayfs [-f] [-o delay=US,threads=N,timeout=S,negative=S] "
                    "BACKING MOUNTPOINT\n");
    return 2;
  }
  struct fuse* f = fuse_new(&args, &ops, sizeof ops, NULL);
  if (!f) return 1;
  int fd = mount_device(co.mountpoint);
  if (fd < 0) return 1;
  static const struct fuse_custom_io io = {.writev = dev_writev, .read = dev_read};
  if (fuse_session_custom_io(fuse_get_session(f), &io, fd) != 0) return 1;
  if (fuse_daemonize(co.foreground) != 0) return 1;
  if (fuse_set_signal_handlers(fuse_get_session(f)) != 0) return 1;
  /* Waits as exact as the timer allows; the worker threads inherit it. */
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  calibrate();
  int r;
  if (co.singlethread) {
    r = fuse_loop(f);
  } else {
    struct fuse_loop_config* lc = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(lc, opt.threads);
    fuse_loop_cfg_set_idle_threads(lc, opt.threads);
    r = fuse_loop_mt(f, lc);
    fuse_loop_cfg_destroy(lc);
  }
  fuse_remove_signal_handlers(fuse_get_session(f));
  if (r > 0) umount2(co.mountpoint, MNT_DETACH); /* ended by a signal: still mounted */
  fuse_destroy(f);
  free(co.mountpoint);
  fuse_opt_free_args(&args);
  free(opt.backing);
  return r < 0 ? 1 : 0;
}
