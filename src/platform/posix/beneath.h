// The destination root, and how a folder below it is reached without
// following any symbolic link found there. Whoever can write inside the
// destination (a shared folder, a team drive) could otherwise plant a link
// that leads a run's creates, renames, links and removals anywhere the run
// may write.
//
// The root itself, and everything above it, are followed as typed: that is
// the user's choice. Below it, every folder on the way is opened from a
// descriptor of the root held for the run, with openat2(RESOLVE_NO_SYMLINKS)
// where the kernel has it and one O_NOFOLLOW open per component where it
// does not; the operation then acts on the last name relative to that
// folder, never following a link there either. A link in the way fails with
// ELOOP (ERROR_CANT_RESOLVE_FILENAME).
//
// Thread safety: the root is set once, before the walk, and only read
// afterwards; its descriptor is opened on first need (the root may be made
// by the run) and published atomically, so any thread may resolve at once.
#ifndef BRIMLAKE_BENEATH_H
#define BRIMLAKE_BENEATH_H

#include <stddef.h>
#include <sys/types.h>

namespace plat {

// Whether the folder path[0..len) is the guarded root or lies below it.
// *rel is then where the part below the root begins in path (len for the
// root itself).
bool isguarded(const char* path, size_t len, size_t* rel);

// Whether the native path lies below the guarded root (its folder is the
// root or below it).
bool belowguard(const char* path);

// Opens the folder path[0..len), which isguarded accepts, as an O_PATH
// descriptor that the caller closes, having followed no link below the
// root. -1 with errno set: ELOOP where a link is in the way, ENOTDIR where
// something else is, ENOENT where a folder is missing.
int openbeneath(const char* path, size_t len);

// The folder to look the last name of path up in, where path (a native
// path) lies below the guarded root: a descriptor this thread holds,
// reached as openbeneath reaches it, and *name the last name. AT_FDCWD
// with *name the whole path where path is not below the root; -1 with
// errno set where its folder cannot be reached without a link. *plain, if
// asked for, tells whether a file made in the folder gets exactly the mode
// it is made with less the umask (no default ACL there).
int guardedfolder(const char* path, const char** name, bool* plain = nullptr);

// Tells that this thread has just made the folder path inside a folder
// that guardedfolder found plain: the new one is plain too.
void madeplainfolder(const char* path);

// Whether files made in the folder dir get the mode they are made with
// less the umask: it has no default ACL.
bool plainfolder(const char* dir);

// Sets the permission bits of the entry name in the folder dir unless it
// is a symbolic link (ELOOP then, nothing changed). -1 with errno set.
int chmodnofollow(int dir, const char* name, mode_t mode);

// Forgets the guarded root and closes its descriptor: for tests, which
// make many runs' worth of calls in one process.
void forgetguard();

}  // namespace plat

#endif
