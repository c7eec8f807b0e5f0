// The environment: the Win32 call itself.
#include "win32.h"

namespace plat {

DWORD GetEnvironmentVariableW(const WCHAR* name, WCHAR* buf, DWORD size) {
  return ::GetEnvironmentVariableW(name, buf, size);
}

}  // namespace plat
