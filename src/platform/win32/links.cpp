// The attribute query that never follows the name it is given: Win32's
// own query already reports a reparse point as itself.
#include "win32.h"

namespace plat {

BOOL BlGetOwnAttributes(const WCHAR* path, WIN32_FIND_DATAW* fd) {
  return GetFileAttributesExW(path, GetFileExInfoStandard, fd);
}

}  // namespace plat
