// The process entry on POSIX: hands the arguments, as the bytes they are,
// to the core. A reader of standard output that goes away must not end the
// run: the write fails instead, and the console layer drops it.
#include <signal.h>

#include "main.h"

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  return brimlakemain(argc, argv);
}
