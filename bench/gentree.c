/* Writes a deterministic tree for the benchmarks:
 *   gentree DIR PARENTS CHILDREN FILES SIZE
 * DIR/dPPPP/sCCC/fFFFFF.dat, PARENTS x CHILDREN leaf folders holding FILES
 * files each of SIZE bytes (or, for SIZE as LO-HI, of a size between LO and
 * HI bytes drawn from the file's number). Contents derive from the file's
 * number and every file gets a fixed last-write time with a nanosecond part,
 * so two runs give the same tree byte for byte and time for time.
 *   gentree -big FILE MIB      one file of MIB mebibytes, same rules.
 *   gentree -change DIR LIST N every file named in LIST (paths relative to
 *                              DIR, one a line) gets N in its first 8 bytes
 *                              and the last-write time 2023-11-14 + N s. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static const time_t BASE = 1600000000; /* 2020-09-13 */

static void fill(char* buf, size_t n, unsigned long seed) {
  unsigned long x = seed * 2654435761UL + 12345;
  for (size_t i = 0; i < n; i++) {
    x = x * 6364136223846793005UL + 1442695040888963407UL;
    buf[i] = (char)('a' + (x >> 59) % 26);
  }
}

static void settime(int dirfd, const char* name, unsigned long k) {
  struct timespec t[2];
  t[0].tv_sec = t[1].tv_sec = BASE + (time_t)k;
  t[0].tv_nsec = t[1].tv_nsec = (long)((k * 7919UL) % 1000000000UL);
  if (utimensat(dirfd, name, t, 0) != 0) { perror(name); exit(1); }
}

static void writeall(int fd, const char* b, size_t n) {
  while (n) {
    ssize_t w = write(fd, b, n);
    if (w <= 0) { perror("write"); exit(1); }
    b += w; n -= (size_t)w;
  }
}

/* Same size, new bytes, new time: a change that every mirror must copy. */
static int change(const char* dir, const char* list, unsigned long n) {
  FILE* f = fopen(list, "r");
  if (!f) { perror(list); return 1; }
  int dfd = open(dir, O_RDONLY | O_DIRECTORY);
  if (dfd < 0) { perror(dir); return 1; }
  char line[4096], stamp[16];
  snprintf(stamp, sizeof stamp, "%08lu", n % 100000000UL);
  while (fgets(line, sizeof line, f)) {
    line[strcspn(line, "\n")] = 0;
    if (!line[0]) continue;
    int fd = openat(dfd, line, O_WRONLY);
    if (fd < 0 || pwrite(fd, stamp, 8, 0) != 8) { perror(line); return 1; }
    close(fd);
    struct timespec t[2];
    t[0].tv_sec = t[1].tv_sec = 1700000000 + (time_t)n;
    t[0].tv_nsec = t[1].tv_nsec = 0;
    if (utimensat(dfd, line, t, 0) != 0) { perror(line); return 1; }
  }
  fclose(f);
  close(dfd);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 5 && strcmp(argv[1], "-change") == 0)
    return change(argv[2], argv[3], strtoul(argv[4], NULL, 10));
  if (argc == 4 && strcmp(argv[1], "-big") == 0) {
    long mib = atol(argv[3]);
    int fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) { perror(argv[2]); return 1; }
    static char buf[1 << 20];
    for (long i = 0; i < mib; i++) { fill(buf, sizeof buf, (unsigned long)i); writeall(fd, buf, sizeof buf); }
    close(fd);
    settime(AT_FDCWD, argv[2], 1);
    return 0;
  }
  if (argc != 6) {
    fprintf(stderr, "usage: gentree DIR PARENTS CHILDREN FILES SIZE|LO-HI\n"
                    "       gentree -big FILE MIB | gentree -change DIR LIST N\n");
    return 2;
  }
  const char* root = argv[1];
  int parents = atoi(argv[2]), children = atoi(argv[3]), files = atoi(argv[4]);
  size_t lo = (size_t)atol(argv[5]), hi = lo;
  const char* dash = strchr(argv[5], '-');
  if (dash) hi = (size_t)atol(dash + 1);
  if (hi < lo) hi = lo;
  char* buf = malloc(hi + 1);
  char path[4096];
  if (mkdir(root, 0755) != 0 && errno != EEXIST) { perror(root); return 1; }
  unsigned long k = 0;
  for (int p = 0; p < parents; p++) {
    snprintf(path, sizeof path, "%s/d%04d", root, p);
    if (mkdir(path, 0755) != 0 && errno != EEXIST) { perror(path); return 1; }
    for (int c = 0; c < children; c++) {
      snprintf(path, sizeof path, "%s/d%04d/s%03d", root, p, c);
      if (mkdir(path, 0755) != 0 && errno != EEXIST) { perror(path); return 1; }
      int dfd = open(path, O_RDONLY | O_DIRECTORY);
      if (dfd < 0) { perror(path); return 1; }
      for (int f = 0; f < files; f++, k++) {
        char name[32];
        snprintf(name, sizeof name, "f%06lu.dat", k);
        int fd = openat(dfd, name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) { perror(name); return 1; }
        unsigned long h = (k + 1) * 0x9E3779B97F4A7C15UL;
        size_t size = lo + (size_t)((h ^ (h >> 31)) % (hi - lo + 1));
        fill(buf, size, k);
        writeall(fd, buf, size);
        close(fd);
        settime(dfd, name, k);
      }
      close(dfd);
    }
  }
  free(buf);
  return 0;
}
