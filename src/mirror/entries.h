// Listing entries packed one after another into a byte buffer, as a
// listing made ahead and a job of files hold them: the record's fields
// before the name, then the name alone, a few dozen bytes for a short name
// where the record takes over 500.
#ifndef BRIMLAKE_ENTRIES_H
#define BRIMLAKE_ENTRIES_H

#include "names.h"

// Adds fd after the *used bytes of buf (cap bytes); false, with nothing
// added, when it does not fit.
bool packentry(unsigned char* buf, int cap, int* used,
               const plat::WIN32_FIND_DATAW& fd);

// The entry at byte *pos of the used bytes of buf into *fd, and *pos moved
// past it; false after the last one.
bool unpackentry(const unsigned char* buf, int used, int* pos,
                 plat::WIN32_FIND_DATAW* fd);

#endif
