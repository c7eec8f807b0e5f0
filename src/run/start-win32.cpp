// The process entry on Windows: the arguments come from the wide command
// line, so that a root with characters outside the ANSI code page reaches
// the core as typed.
#include "main.h"

extern "C" int wmain(int argc, wchar_t** argv) {
  return brimlakemain(argc, argv);
}
