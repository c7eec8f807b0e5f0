// What a file system's stored last-write times tell about its clock: the
// time the resolution probe sets and how the time read back is read. Shared
// by the platform layers and the fake platform.
#ifndef BRIMLAKE_CLOCK_H
#define BRIMLAKE_CLOCK_H

#include <stdint.h>

namespace plat {

// The times the probe gives its file, one after the other: 2021-01-01
// 00:00:01.2345678 UTC and one second later, in 100 ns ticks since 1601.
// An odd and an even second, each with seven digits of fraction, so that
// the two times as a file system stores them tell its step: a step of
// either rounding (down, as Linux does, or up) gives a pair of its own.
const uint64_t PROBETIME = 132539328012345678ull;
const uint64_t PROBETIME2 = PROBETIME + 10000000;

// The times the range probe gives its file, far outside what any file
// system keeps (about 14,600 years before 1601 and year 16,200), in ticks
// since 1601 as signed counts: what the file system stores instead is the
// nearest time it can hold, the end of its range. Windows has no time
// before 1601: there the earliest the probe sets is one tick after it.
const int64_t PROBEEARLY = -((int64_t)1 << 62);
const int64_t PROBELATE = (int64_t)1 << 62;
const int64_t PROBEEARLYWIN = 1;

// Times that every file system the program meets keeps as they are: from
// 1980 (FAT's first year) up to 2038 (the end of 32-bit seconds). Outside
// these the destination's range is asked for.
const int64_t KEPTFROM = 119600064000000000ll;   // 1980-01-01 UTC
const int64_t KEPTUNTIL = 137919572470000000ll;  // 2038-01-19 03:14:07 UTC

// The steps, in ticks, that file systems store times in: exact, 1 us
// (some network file systems), 1 ms, 10 ms (exFAT), 1 s, 2 s (FAT).
const uint64_t CLOCKSTEPS[] = {1, 10, 10000, 100000, 10000000, 20000000};

// Whether got is set rounded down or up to a step.
inline bool onstep(uint64_t set, uint64_t got, uint64_t step) {
  uint64_t down = set / step * step;
  return got == down || (down != set && got == down + step);
}

// The step of a file system that stored PROBETIME as got and PROBETIME2 as
// got2: the finest one that both fit. When none does (the times were moved
// by something else), the finest step wider than the larger difference,
// and 1 when even FAT's is not.
inline uint32_t clockstep(uint64_t got, uint64_t got2) {
  for (uint64_t s : CLOCKSTEPS)
    if (onstep(PROBETIME, got, s) && onstep(PROBETIME2, got2, s))
      return (uint32_t)s;
  uint64_t d1 = got > PROBETIME ? got - PROBETIME : PROBETIME - got;
  uint64_t d2 = got2 > PROBETIME2 ? got2 - PROBETIME2 : PROBETIME2 - got2;
  uint64_t diff = d1 > d2 ? d1 : d2;
  for (uint64_t s : CLOCKSTEPS)
    if (diff < s) return (uint32_t)s;
  return 1;
}

}  // namespace plat

#endif
