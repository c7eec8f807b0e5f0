// Names as POSIX file systems take them: exactly as they are.
#include "posix.h"

namespace plat {

BOOL BlSameName(const WCHAR* a, const WCHAR* b) {
  while (*a && *a == *b) {
    a++;
    b++;
  }
  return *a == *b;
}

// A POSIX name may hold any character but the separator and zero.
WCHAR BlForbiddenChar(const WCHAR*) { return 0; }

// Every path is handed to the system as composed; a relative root stays
// relative to the working folder, which the run never changes.
void BlUseRoot(const WCHAR*) {}

}  // namespace plat
