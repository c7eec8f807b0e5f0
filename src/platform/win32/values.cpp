// The platform's constant values, defined where <windows.h> and its macros
// are not in the way.
#include "platform.h"

namespace plat {

HANDLE const INVALID_HANDLE_VALUE = (HANDLE)(intptr_t)-1;

}  // namespace plat
