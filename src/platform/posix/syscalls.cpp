#include "syscalls.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace plat {

// open and openat take their mode as a variable argument; the table's
// entries take it always.
static int sysopen(const char* path, int flags, mode_t mode) {
  return ::open(path, flags, mode);
}
static int sysopenat(int dir, const char* path, int flags, mode_t mode) {
  return ::openat(dir, path, flags, mode);
}
static long sysopenat2(int dir, const char* path, struct open_how* how,
                       size_t size) {
  return ::syscall(SYS_openat2, dir, path, how, size);
}
static int sysfcntl(int fd, int cmd, int arg) { return ::fcntl(fd, cmd, arg); }
static ssize_t sysgetdents64(int fd, void* buf, size_t n) {
  return (ssize_t)::syscall(SYS_getdents64, fd, buf, n);
}
static int sysrenameat2(int olddir, const char* oldpath, int newdir,
                        const char* newpath, unsigned flags) {
  return (int)::syscall(SYS_renameat2, olddir, oldpath, newdir, newpath, flags);
}

const syscalltable SYSTEMCALLS = {
    sysopen,    sysopenat, ::close,    ::read,     ::write,
    ::lseek,    ::copy_file_range,     ::fsync,    ::ftruncate, ::fstat,
    ::fstatat,  ::fchmod,  ::futimens, ::mkdir,    ::mkdirat,  ::chmod,
    ::linkat,   ::renameat,            ::unlinkat, ::access,
    ::getxattr, sysgetdents64,
    ::stat,     ::lstat,   ::unlink,   ::rmdir,    ::flock,
    ::statfs,   sysopenat2, sysfcntl,  ::sigaction,
    sysrenameat2,
};

syscalltable sys = SYSTEMCALLS;

}  // namespace plat
