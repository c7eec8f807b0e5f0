// What the POSIX implementation's files share.
#ifndef BRIMLAKE_POSIX_H
#define BRIMLAKE_POSIX_H

#include <stddef.h>
#include <time.h>

#include <mutex>

#include "platform.h"

namespace plat {

// A native path: the longest wide path the layer takes, each unit up to
// three bytes of UTF-8.
const int NATIVEBUF = LONGPATHBUF * 3;

// UTF-16 to the bytes of a native name: UTF-8, with U+DC80..U+DCFF standing
// for the bytes 0x80..0xFF. Returns the byte count, or -1 (and the last
// error set) when out is too small or s holds any other lone surrogate.
int tonative(char* out, int cap, const WCHAR* s);

// The native form of path in a NATIVEBUF buffer, or false with the last
// error set.
inline bool native(char* out, const WCHAR* path) {
  return tonative(out, NATIVEBUF, path) >= 0;
}

// Bytes to UTF-16: valid UTF-8 is decoded, every other byte becomes
// U+DC00 + byte, so any byte string round-trips through tonative exactly.
// Returns the unit count, or -1 when out (cap units, the terminator
// included) is too small.
int fromnative(WCHAR* out, int cap, const char* s, size_t n);

const int64_t TICKS_PER_SECOND = 10000000;
const int64_t EPOCH_SECONDS = 11644473600;  // 1601 to 1970

// A time since 1970 as 100 ns ticks since 1601. Times before 1601 wrap
// around; they compare and round-trip all the same.
inline uint64_t ticksoftime(const struct timespec& ts) {
  return (uint64_t)((int64_t)ts.tv_sec + EPOCH_SECONDS) *
             (uint64_t)TICKS_PER_SECOND +
         (uint64_t)(ts.tv_nsec / 100);
}

// Taken around every use of the time zone (tzset and the conversions).
extern std::mutex zonelock;
// tzset, where the zone may differ from the one it read last (another run,
// another TZ). With zonelock held.
void readzone();

// Sets the last error from errno, translated to a Win32 code.
void seterrno(int e);
DWORD errnotowin32(int e);

// Forgets what the layer has learned on this thread (its record, layer.h:
// the folders it holds open, how unnamed files are named here) and the
// umask it read, as at the start of a run. For tests, which make many runs'
// worth of calls in one process.
void posixreset();

}  // namespace plat

#endif
