// A source folder's listing, made ahead of the walk's visit of the folder
// by a worker: its entries in the order the folder lists them, packed into
// a fixed buffer, with what else the visit asks of the folder. A folder
// with more entries than the buffer takes is listed by the walk itself, as
// it goes: a listing is begun, read and ended on one thread.
#ifndef BRIMLAKE_LISTING_H
#define BRIMLAKE_LISTING_H

#include "names.h"

// Some 450 entries of short names.
const int LISTBYTES = 32768;

struct listing {
  WCHAR src[plat::PATHBUF];  // the folder
  // Its destination folder, listed too once the folder is found to hold
  // folders (dstlisted: that listing went through), or empty.
  WCHAR dst[plat::PATHBUF];
  bool dstlisted;
  // Its identity, if it could be looked at (known), and whether saving is
  // on for its files.
  plat::FILEID id;
  bool known;
  bool versioning;
  // How the listing ended. listed: it started (it found an entry); else
  // code is why it could not start, and empty whether that only found a
  // folder without entries. Where it started, whole says whether every
  // entry is in the buffer (else the walk lists the folder itself), and
  // code is why the listing stopped (ERROR_NO_MORE_FILES at its end).
  bool listed;
  bool empty;
  bool whole;
  plat::DWORD code;
  // The entries: used bytes of data.
  int used;
  alignas(8) unsigned char data[LISTBYTES];
};

// Empty, for the folder src (which fits) and, unless it is null, its
// destination folder dst (which fits).
void listingbegin(listing* l, const WCHAR* src, const WCHAR* dst);

// Adds fd as the listing's next entry; false, with nothing added, when
// the buffer is full.
bool listingput(listing* l, const plat::WIN32_FIND_DATAW& fd);

// The entry at *pos into *fd, and *pos moved past it; false after the
// last one.
bool listingget(const listing* l, int* pos, plat::WIN32_FIND_DATAW* fd);

#endif
