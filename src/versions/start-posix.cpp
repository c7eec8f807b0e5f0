// The process entry on POSIX: the arguments are bytes, widened as brimlake
// widens its roots.
#include "versions.h"

bool widenarg(WCHAR* buf, int cap, const char* arg) {
  return plat::BlWidenArgument(buf, cap, arg) >= 0;
}

int main(int argc, char** argv) { return versionsmain(argc, argv); }
