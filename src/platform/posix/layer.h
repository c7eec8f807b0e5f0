// What the POSIX layer learns during a run, in one record per thread: the
// folders it holds open, how unnamed files are named here, and its
// buffers. Each thread that calls the layer has its own (made on its first
// call, closed when the thread ends), so that file operations on several
// threads at once share nothing that changes. What the process shares is
// the umask (folders.cpp), the count behind temporary names (atomic,
// tempname.h), standard output (console.cpp) and the system call table,
// which only tests change, before they call.
#ifndef BRIMLAKE_LAYER_H
#define BRIMLAKE_LAYER_H

#include <sys/stat.h>

#include "posix.h"

namespace plat {

// A folder in use, held open (O_PATH) so that a name inside it is found by
// a lookup of that one name instead of a walk along the whole path.
struct heldfolder {
  int fd;
  size_t len;  // 0: slot empty
  unsigned used;
  int plainmodes;  // new files get their mode less umask (no default ACL):
                   // 1 yes, 0 no, -1 not asked yet
  char path[NATIVEBUF];
};

struct layerstate {
  // The held folders, the newest use's clock, and the folder asked for
  // last that is not held (a folder is held from its second request in a
  // row).
  heldfolder held[4] = {};
  unsigned heldclock = 0;
  char lastmiss[NATIVEBUF];
  size_t lastmisslen = 0;
  // How an unnamed file is named (copy.cpp): by linking the open file
  // itself while that works, else through /proc/self/fd (-2: not opened
  // yet, -1: there is none), and whether unnamed files are made at all.
  bool emptypath = true;
  int procfds = -2;
  bool unnamed = true;
  // The copy's buffer where the kernel does not copy (a mebibyte: a copy
  // to a network file system then takes few round trips per file), and
  // the comparison's.
  char copybuf[1 << 20];
  char comparea[1 << 16], compareb[1 << 16];

  layerstate() = default;
  layerstate(const layerstate&) = delete;
  layerstate& operator=(const layerstate&) = delete;
  ~layerstate();  // closes what it holds open
};

// This thread's record.
layerstate& layer();

// The folder to look name up in, and the name within it: a held folder and
// the last component, or AT_FDCWD and the whole path. Below the destination
// root, the folder as guardedfolder reaches it (beneath.h), and -1 with
// errno set where it cannot be reached without a link. *plain, if asked for,
// tells whether a file made in the folder gets exactly the mode it is made
// with less the umask (known only for a held folder).
int folderof(const char* path, const char** name, bool* plain = nullptr);

// stat of a native path, through its held folder.
int statpath(const char* p, struct stat* st, int flags);

// The process's umask.
mode_t currentumask();

}  // namespace plat

#endif
