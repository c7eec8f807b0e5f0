// Keys of names and paths, equal for any two spellings that a file system
// blind to case may take for one name, and the keys of the names met so far
// in each folder visit on the walk's way down.
//
// A key is coarse on purpose: two names with one key may well be two names
// (they are then only looked at more closely, or wait for each other), but
// two names a file system may take for one always have one key. What such
// file systems fold: letter case (per code unit on NTFS, exFAT, Windows
// shares and Wine; with the full Unicode folding, "ß" as "ss", on ext4's and
// others' case-blind folders), and canonically equivalent spellings such as
// a precomposed "é" and "e" with a combining accent (ext4, APFS, shares that
// normalize).
#ifndef BRIMLAKE_KEYS_H
#define BRIMLAKE_KEYS_H

#include <stdint.h>

#include "names.h"

// The key of a name or a path: each code point counts as its canonical
// decomposition, case folded in full and decomposed again, without
// combining marks (foldtable.h, made by scripts/foldtable.py, which checks
// that every code point's cases and forms share its key; Hangul syllables
// by rule). So "K", "k" and the Kelvin sign, "é", "É" and "e" with a
// combining accent, "ß" and "ss" each count alike; so do "é" and "e",
// which only makes the key coarser. Surrogate pairs count as their code
// point, a lone surrogate as itself.
uint32_t foldkey(const WCHAR* s);

// The keys of the names of one folder visit, met so far: one table per
// visit, in a region of its own above the regions of the visits it lies
// within, so that a folder's names cost memory only while it is walked,
// and only for the folders on the walk's way down. Used by the walk's
// thread alone.
struct keyset {
  int base;  // where the visit's region begins
  int size;  // its slots; 0 before its first key
  int used;
  bool full;  // the region could not grow: every key counts as met
};

// Starts the keys of a visit that begins now, above every visit not ended.
void keysbegin(keyset* k);

// Adds key to the visit's keys; true when it was among them already (or
// may have been: when the table could not grow).
bool keysmet(keyset* k, uint32_t key);

// Ends the visit's keys (the newest visit's, always).
void keysend(keyset* k);

#endif
