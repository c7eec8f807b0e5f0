#ifndef BRIMLAKE_MAIN_H
#define BRIMLAKE_MAIN_H

#include "names.h"

// One run: brimlake <src> <dst>. argv[0] is the program's name. Alone,
// --version prints the version and --help (or -h) the help text, each on
// standard output with exit code 0. Returns the process's exit code: 1 for
// a wrong number of arguments, 2 for a root that is empty or too long to be
// mirrored, 3 for a run that printed at least one red line (a failed copy
// or save, a folder that could not be listed), 4 when another run holds the
// destination, 0 for every other run.
int brimlakemain(int argc, const plat::ARGCHAR* const* argv);

// Removes one trailing separator from path, if it ends in one.
void striptrailingslash(WCHAR* path);

#endif
