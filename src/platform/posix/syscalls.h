// The system calls of the POSIX layer, made through one table so that a
// test can put a stand-in in place of any one of them: a call that fails
// with a chosen errno, or that does less than it was asked to. The program
// never changes the table; every file of the layer calls through it
// (sys.openat(...)) instead of calling the system directly.
//
// Adding a call: a member here, with the system's own signature where it
// has no variable arguments, and its entry in syscalls.cpp.
#ifndef BRIMLAKE_SYSCALLS_H
#define BRIMLAKE_SYSCALLS_H

#include <signal.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/types.h>

struct open_how;

namespace plat {

struct syscalltable {
  int (*open)(const char* path, int flags, mode_t mode);
  int (*openat)(int dir, const char* path, int flags, mode_t mode);
  int (*close)(int fd);
  ssize_t (*read)(int fd, void* buf, size_t n);
  ssize_t (*write)(int fd, const void* buf, size_t n);
  off_t (*lseek)(int fd, off_t offset, int whence);
  ssize_t (*copy_file_range)(int in, off_t* inoffset, int out,
                             off_t* outoffset, size_t n, unsigned flags);
  int (*fsync)(int fd);
  int (*ftruncate)(int fd, off_t length);
  int (*fstat)(int fd, struct stat* st);
  int (*fstatat)(int dir, const char* path, struct stat* st, int flags);
  int (*fchmod)(int fd, mode_t mode);
  int (*futimens)(int fd, const struct timespec times[2]);
  int (*mkdir)(const char* path, mode_t mode);
  int (*mkdirat)(int dir, const char* path, mode_t mode);
  int (*chmod)(const char* path, mode_t mode);
  int (*linkat)(int olddir, const char* oldpath, int newdir,
                const char* newpath, int flags);
  int (*renameat)(int olddir, const char* oldpath, int newdir,
                  const char* newpath);
  int (*unlinkat)(int dir, const char* path, int flags);
  int (*access)(const char* path, int mode);
  ssize_t (*getxattr)(const char* path, const char* name, void* value,
                      size_t size);
  // getdents64(2), through syscall(2): the C library may have no wrapper.
  ssize_t (*getdents64)(int fd, void* buf, size_t n);
  int (*stat)(const char* path, struct stat* st);
  int (*lstat)(const char* path, struct stat* st);
  int (*unlink)(const char* path);
  int (*rmdir)(const char* path);
  int (*flock)(int fd, int operation);
  int (*statfs)(const char* path, struct statfs* st);
  // openat2(2), through syscall(2): the C library may have no wrapper.
  long (*openat2)(int dir, const char* path, struct open_how* how,
                  size_t size);
  // fcntl with an integer argument (F_SETLEASE).
  int (*fcntl)(int fd, int cmd, int arg);
  int (*sigaction)(int sig, const struct sigaction* act,
                   struct sigaction* old);
  // renameat2(2), through syscall(2): the C library may have no wrapper.
  int (*renameat2)(int olddir, const char* oldpath, int newdir,
                   const char* newpath, unsigned flags);
};

// The calls the layer makes. Only tests assign to it.
extern syscalltable sys;
// The system's own calls: what sys holds until a test changes it, and
// what a test puts back.
extern const syscalltable SYSTEMCALLS;

}  // namespace plat

#endif
