// Making folders and the modes they get: what the other files of the layer
// ask of folders.cpp.
#ifndef BRIMLAKE_FOLDERS_H
#define BRIMLAKE_FOLDERS_H

#include <sys/types.h>

#include "layer.h"

namespace plat {

// Whether files made in the held folder f get exactly the mode they are
// made with less the umask: it has no default ACL. Asked of the system once
// while f is held.
bool plainheld(heldfolder& f);

// Sets what the folder f, held just now, is known to be: plain if it is the
// folder this thread made last inside a plain one, else not asked yet.
void newlyheld(heldfolder& f);

// Sets the permission bits of the entry name in the folder dir unless it
// is a symbolic link (ELOOP then, nothing changed). -1 with errno set.
int chmodnofollow(int dir, const char* name, mode_t mode);

// The umask is asked afresh next time (currentumask, layer.h).
void forgetumask();

}  // namespace plat

#endif
