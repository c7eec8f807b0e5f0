// The process entry on POSIX: hands the arguments, as the bytes they are,
// to the core.
#include "main.h"

int main(int argc, char** argv) { return brimlakemain(argc, argv); }
