// What a file system's stored last-write times tell about its clock: the
// time the resolution probe sets and how the time read back is read. Shared
// by the platform layers and the fake platform.
#ifndef BRIMLAKE_CLOCK_H
#define BRIMLAKE_CLOCK_H

#include <stdint.h>

namespace plat {

// The time the probe gives its file: 2021-01-01 00:00:01.2345678 UTC, in
// 100 ns ticks since 1601. An odd second and seven digits of fraction, so
// that every step below gives it a different stored value.
const uint64_t PROBETIME = 132539328012345678ull;
// The same as seconds and nanoseconds since 1970.
const int64_t PROBESECONDS = 1609459201;
const long PROBENANOS = 234567800;

// The steps, in ticks, that file systems store times in: exact, 1 us
// (some network file systems), 1 ms, 10 ms (exFAT), 1 s, 2 s (FAT).
const uint64_t CLOCKSTEPS[] = {1, 10, 10000, 100000, 10000000, 20000000};

// The step of a file system that stored set as got: the finest one that
// got is set rounded down or up to. When none fits (the time was moved by
// something else), the finest step wider than the difference of the two,
// and 1 when even FAT's is not.
inline uint32_t clockstep(uint64_t set, uint64_t got) {
  for (uint64_t s : CLOCKSTEPS) {
    uint64_t down = set / s * s;
    uint64_t up = down == set ? set : down + s;
    if (got == down || got == up) return (uint32_t)s;
  }
  uint64_t diff = got > set ? got - set : set - got;
  for (uint64_t s : CLOCKSTEPS)
    if (diff < s) return (uint32_t)s;
  return 1;
}

}  // namespace plat

#endif
