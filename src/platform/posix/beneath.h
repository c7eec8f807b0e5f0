// The guarded roots (the destination, and the restore target that
// brimlake-versions adds), and how a folder below one is reached without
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
// The folders reached so are held, with every other folder the layer holds,
// in each thread's record (layer.h, held.cpp).
//
// Thread safety: the roots are set before the walk, and only read
// afterwards; a root's descriptor is opened on first need (the root may be
// made by the run) and published atomically, so any thread may resolve at
// once.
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

// Which guarded roots are set: a number that changes whenever one does, so
// that a folder held under the old ones (layer.h) is known to be stale.
unsigned guardgeneration();

// Forgets the guarded root and closes its descriptor: for tests, which
// make many runs' worth of calls in one process.
void forgetguard();

}  // namespace plat

#endif
