// What the Windows implementation's files share. platform.h comes first:
// <windows.h> defines macros (TRUE, INVALID_HANDLE_VALUE, ERROR_...) that
// would otherwise rewrite its declarations. Inside these files the Win32
// names are reached with ::, our own with plat::.
#ifndef BRIMLAKE_WIN32_H
#define BRIMLAKE_WIN32_H

#include "platform.h"

#include <windows.h>

namespace plat {

static_assert(sizeof(WCHAR) == sizeof(::WCHAR), "WCHAR is a UTF-16 unit");

// Room for any path the API takes in extended-length form: 32767 units,
// the prefix and the terminator.
const int EXTBUF = 32768 + 8;

// The form of path given to the API: the extended-length form (\\?\X:\...
// or \\?\UNC\server\share\...), so that no MAX_PATH limit applies and no
// name is reinterpreted. A path that is not already full and plain (a
// relative or drive-relative one, or one with "." or ".." parts or forward
// slashes) is first made full by GetFullPathNameW. A bare drive "X:" is the
// drive's root, as the core's composed paths "X:\name" treat it. Paths
// already in a \\?\ or \\.\ form pass unchanged. A path that begins with
// a root the core told of (BlUseRoot) is that root's full form followed by
// the rest of the path as it is: only the root was ever made full. Returns false, the last
// error set, when the result does not fit cap units.
bool apipath(wchar_t* out, int cap, const WCHAR* path);

// Forgets the roots BlUseRoot was told of: paths are then converted one by
// one, as apipath describes without them.
void forgetroots();

// The calls that tell whether the process's window station can be seen,
// through which the message box asks; a test may answer in their place.
struct stationcalls {
  ::HWINSTA(WINAPI* getprocesswindowstation)();
  ::BOOL(WINAPI* getuserobjectinformation)(::HANDLE obj, int index,
                                           ::PVOID info, ::DWORD len,
                                           ::LPDWORD needed);
};
extern stationcalls stationapi;

// Whether a message box shown now could be seen by anyone: the process's
// window station is known and has WSF_VISIBLE. A scheduled task run
// whether or not a user is logged on, or a service, has none that is.
bool stationvisible();

}  // namespace plat

#endif
