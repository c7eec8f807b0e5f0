// Bounded composition of wide paths. Nothing here ever writes past the
// buffer it is given; a path that would not fit is refused instead.
#ifndef BRIMLAKE_PATHS_H
#define BRIMLAKE_PATHS_H

#include "names.h"

int wlen(const WCHAR* s);
bool wequal(const WCHAR* a, const WCHAR* b);

// Appends s to buf, which holds len code units and has room for cap, the
// terminator included. Returns false, leaving buf terminated at its old
// length, when the result would not fit.
bool wappend(WCHAR* buf, int cap, int* len, const WCHAR* s);
bool wappendc(WCHAR* buf, int cap, int* len, WCHAR c);

// buf = dir, the separator, name. False when that exceeds PATHMAX.
bool joinpath(WCHAR* buf, const WCHAR* dir, const WCHAR* name);

// buf (PATTERNBUF units) = the search pattern that lists the folder dir:
// dir, the separator, "*.*". False when it does not fit.
bool listpattern(WCHAR* buf, const WCHAR* dir);

// Writes v in decimal at p, with at least width digits (zero-padded, width
// at most 10), and returns the end; writes no terminator.
WCHAR* putdec(WCHAR* p, unsigned v, int width);

// Writes the version stamp YYYYMMDD "T" HHMMSS of st (the year without
// leading zeros) into out, which has room for at least STAMPBUF code units.
void formatstamp(WCHAR* out, const plat::SYSTEMTIME* st);

// The name of the n-th folder (n from 1) for saved versions of one stamp:
// the stamp itself for the first, then the stamp, "-" and n in decimal
// ("20211107T013000-2"), so that a listing still sorts by time. Writes
// into out, which has room for at least STAMPBUF code units; n is at most
// STAMPMAXN.
void stampfolder(WCHAR* out, const plat::SYSTEMTIME* st, int n);

// buf = vc, sep, name, sep, stampfolder(st, n), sep, name. False when it
// exceeds PATHMAX.
bool versionpath(WCHAR* buf, const WCHAR* vc, const WCHAR* name,
                 const plat::SYSTEMTIME* st, int n = 1);

// Whether the source root's entry name has its counterpart in the
// version-control folder one folder further down, in the folder VCNAME
// inside it: the entry named like the run log (as BlSameName compares, a
// file or a folder), whose place there the log holds. No mirrored name can
// land in that folder: a source folder VCNAME is never mirrored, and a
// source root file of that name is refused.
bool storedaside(const WCHAR* name);

// buf = the folder that mirrors a source folder in the version-control
// folder vcroot, where rel is that source folder's path below the source
// root ("" for the root itself, else starting with the separator): vcroot
// followed by rel, with the separator and VCNAME between them where rel's
// first name is stored aside. The one place this path is composed: the
// walk and its workers both take it from here. False when it exceeds
// PATHMAX.
bool storefolder(WCHAR* buf, const WCHAR* vcroot, const WCHAR* rel);

// The folder that holds the counterpart of the source root's entry name in
// the version-control folder vc: vc itself, or for an entry stored aside
// vc, the separator and VCNAME, composed into buf (PATHBUF units). Null
// when that does not fit.
const WCHAR* counterpartfolder(WCHAR* buf, const WCHAR* vc, const WCHAR* name);

#endif
