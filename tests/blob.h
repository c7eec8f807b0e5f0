// Test data for the suites that write files: deterministic bytes,
// different for every tag and position, so that a copy made of the wrong
// blocks or cut short cannot pass for a whole one.
#ifndef BRIMLAKE_TESTS_BLOB_H
#define BRIMLAKE_TESTS_BLOB_H

#include <stddef.h>
#include <stdint.h>

#include <string>

inline std::string blob(size_t n, unsigned tag) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u ^ (tag * 2654435761u);
  for (size_t i = 0; i < n; i++) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = (char)x;
  }
  return s;
}

#endif
