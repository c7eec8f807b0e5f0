// What the POSIX layer learns during a run, in one record per thread: the
// folders it holds open, what it last found of a few names, how unnamed
// files are named here, and its buffers. Each thread that calls the layer
// has its own (made on its first call, closed when the thread ends), so
// that file operations on several threads at once share nothing that
// changes. What the process shares is the guarded roots (beneath.cpp), set
// before the walk, the umask (folders.cpp), the time zone as read
// (times.cpp, under zonelock), the process id and the count behind
// temporary names (copy.cpp; atomic, tempname.h), standard output
// (console.cpp) and the system call table, which only tests change, before
// they call.
#ifndef BRIMLAKE_LAYER_H
#define BRIMLAKE_LAYER_H

#include <sys/stat.h>

#include "posix.h"

namespace plat {

struct layerstate;

// A folder being listed (listing.cpp): the open folder, the entries read
// from it so far (buf[pos..end) not yet delivered) and whether the folder
// lies at or below a guarded root. Outside them, the listing is also in the
// record of the thread that opened it (owner, null once that record is
// gone), innermost first (up), by the folder's path, path[0..len) ("" the
// root "/"), and the guarded roots it was opened under (beneath.h): a name
// in it is then looked up relative to the listing's own descriptor
// (held.cpp). Where the folder was the entry that a listing of the thread
// delivered last, known says so and st is what that entry's lookup found
// (listedfolder). A listing is used and closed on the thread that opened
// it.
struct listing {
  int fd = -1;
  alignas(8) char buf[32768];
  size_t pos = 0, end = 0;
  bool own = false;
  layerstate* owner = nullptr;
  listing* up = nullptr;
  unsigned roots = 0;
  bool known = false;
  struct stat st;
  size_t len = 0;
  char path[NATIVEBUF];
};

// A folder in use, held open (O_PATH) so that a name inside it is found by
// a lookup of that one name instead of a walk along the whole path.
struct heldfolder {
  int fd = -1;  // -1: slot empty
  size_t len = 0;  // the folder's path, path[0..len): "" is the root "/"
  unsigned used = 0;  // the record's clock at its last use
  unsigned roots = 0;  // the guarded roots it was found under (beneath.h)
  int plainmodes = -1;  // new files get their mode less umask (no default
                        // ACL): 1 yes, 0 no, -1 not asked yet (folders.cpp)
  char path[NATIVEBUF];
};

struct layerstate {
  // The folders this thread holds, the newest use's clock, and the folder
  // asked for last that is not held (outside the guarded roots a folder is
  // held from its second request in a row). held.cpp has the rules.
  static constexpr int HELD = 12;
  heldfolder held[HELD];
  unsigned heldclock = 0;
  char lastmiss[NATIVEBUF];
  size_t lastmisslen = 0;
  // The folders outside the guarded roots this thread is listing, innermost
  // first: a folder being listed is open already, and holding it as well
  // would cost an open and a close of its own.
  listing* listed = nullptr;
  // The entry a listing outside the guarded roots delivered last on this
  // thread, by its whole path, with what its lookup found (links followed):
  // kept only for a regular file or a folder, until the first question
  // about a file's type that comes after it (listedentry), so that a
  // lookup made just now is not made again.
  char entry[NATIVEBUF];
  size_t entrylen = 0;
  struct stat entryst;
  // The folder this thread made last inside a folder without a default
  // ACL: it has none either, which spares asking when it is held next
  // (folders.cpp).
  char madeplain[NATIVEBUF];
  size_t madeplainlen = 0;
  // The folder a folder was last made in the image of, in this run (the
  // guarded roots' generation), and the bits it gave (folders.cpp): the
  // version folders of one source folder's files all ask for them.
  char likepath[NATIVEBUF];
  size_t likelen = 0;
  mode_t likemode = 0;
  unsigned likegen = 0;
  // The two files this thread looked up last and found there (listing.cpp;
  // the second for the look at a saved version between the change test's
  // lookup and the copy): a copy over one names its file by a temporary
  // name and a rename at once rather than trying the taken name first
  // (copy.cpp).
  static constexpr int FOUND = 2;
  char found[FOUND][NATIVEBUF];
  size_t foundlen[FOUND] = {};
  int foundnext = 0;
  // The source this thread last found to be a regular file (store.cpp),
  // until the copy that reads it: that copy has then looked at what it
  // opens, and needs no look of its own before the open (copy.cpp).
  char regular[NATIVEBUF];
  size_t regularlen = 0;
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
  ~layerstate();  // closes what it holds open, forgets its listings
};

// This thread's record.
layerstate& layer();

// The folder to look name up in, and the name within it: a held folder and
// the last component, or AT_FDCWD and the whole path. Below a guarded root,
// the folder reached without following links (beneath.h), and -1 with
// errno set where it cannot be reached so. *plain, if asked for, tells
// whether a file made in the folder gets exactly the mode it is made with
// less the umask (known only for a held folder).
int folderof(const char* path, const char** name, bool* plain = nullptr);

// As folderof below a guarded root; AT_FDCWD and the whole path elsewhere,
// for the operations that act on such a path as typed.
int guardedfolder(const char* path, const char** name, bool* plain = nullptr);

// What the entry p, which a listing of this thread delivered last, was
// found to be (layerstate::entry): true and *st where p is that entry.
// The entry is forgotten either way: it answers one question about a
// file's type only.
bool listedentry(const char* p, struct stat* st);

// What the folder p was found to be by the lookup of a listing of this
// thread, without a lookup of its own: the entry that a listing delivered
// last, or a folder this thread is listing that was such an entry when its
// listing began. True and *st where it is known so; nothing is forgotten.
bool listedfolder(const char* p, struct stat* st);

// stat of a native path, through its held folder.
int statpath(const char* p, struct stat* st, int flags);

// The process's umask.
mode_t currentumask();

}  // namespace plat

#endif
