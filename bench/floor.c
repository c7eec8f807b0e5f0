/* The least a one-way mirror must do for a pass in which nothing changed:
 * enumerate the source tree and look up the last-write time of every source
 * file and of its destination counterpart, nothing more.
 *   floor SRC DST
 * It is given every advantage a mirror could take: folders are held open and
 * every lookup is one name relative to an open folder (no path walks), the
 * entry type comes from the enumeration, statx asks for the times alone, and
 * nothing is printed but the count of differing files at the end. Entries of
 * unknown type and links are resolved with one more statx, as any mirror
 * must. */
#define _GNU_SOURCE
#include <dirent.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static unsigned long files, changed;

static int mtime(int dirfd, const char* name, struct statx* sx) {
  return statx(dirfd, name, AT_STATX_SYNC_AS_STAT, STATX_TYPE | STATX_MTIME, sx);
}

struct linuxdirent {
  unsigned long long ino;
  long long off;
  unsigned short reclen;
  unsigned char type;
  char name[];
};

static void walk(int srcfd, int dstfd) {
  /* The entries straight from getdents64 into a buffer on the stack, one
   * batch at a time: no stdio-like layer around the folder handle. */
  char buf[32768];
  for (;;) {
    long got = syscall(SYS_getdents64, srcfd, buf, sizeof buf);
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      struct linuxdirent* e = (struct linuxdirent*)(buf + at);
      at += e->reclen;
      const char* n = e->name;
      if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
      unsigned type = e->type;
      struct statx s;
      int havetime = 0;
      if (type == DT_UNKNOWN || type == DT_LNK) {
        if (mtime(srcfd, n, &s) != 0) continue;
        type = S_ISDIR(s.stx_mode) ? DT_DIR : DT_REG;
        havetime = 1;
      }
      if (type == DT_DIR) {
        int sub = openat(srcfd, n, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (sub < 0) continue;
        int dsub = dstfd >= 0 ? openat(dstfd, n, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
        walk(sub, dsub);
        close(sub);
        if (dsub >= 0) close(dsub);
        continue;
      }
      files++;
      if (!havetime && mtime(srcfd, n, &s) != 0) continue;
      struct statx t;
      if (dstfd < 0 || mtime(dstfd, n, &t) != 0 ||
          s.stx_mtime.tv_sec != t.stx_mtime.tv_sec ||
          s.stx_mtime.tv_nsec != t.stx_mtime.tv_nsec)
        changed++;
    }
  }
}

int main(int argc, char** argv) {
  if (argc != 3) { fprintf(stderr, "usage: floor SRC DST\n"); return 2; }
  int s = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (s < 0) { perror(argv[1]); return 1; }
  int d = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  walk(s, d);
  close(s);
  if (d >= 0) close(d);
  printf("%lu files, %lu differ\n", files, changed);
  return 0;
}
