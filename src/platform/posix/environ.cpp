// The environment, as the Win32 call reads it.
#include <stdlib.h>
#include <string.h>

#include "posix.h"

namespace plat {

DWORD GetEnvironmentVariableW(const WCHAR* name, WCHAR* buf, DWORD size) {
  char n[NATIVEBUF];
  if (!native(n, name)) return 0;
  const char* v = getenv(n);
  if (!v) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  WCHAR w[LONGPATHBUF];
  int len = fromnative(w, LONGPATHBUF, v, strlen(v));
  if (len < 0) {
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return 0;
  }
  // When buf is too small it stays untouched and the result counts the terminator: "abc" gives 4
  // for size 3, but 3 for size 4.
  if ((DWORD)len + 1 > size) return (DWORD)len + 1;
  // Runs through index len so that the terminator is copied too.
  for (int i = 0; i <= len; i++) buf[i] = w[i];
  return (DWORD)len;
}

}  // namespace plat
