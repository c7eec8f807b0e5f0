// Reading a fuzzer's input as a sequence of small values.
#ifndef BRIMLAKE_FUZZ_INPUT_H
#define BRIMLAKE_FUZZ_INPUT_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

struct input {
  const uint8_t* p;
  size_t n;

  uint8_t byte() {
    if (!n) return 0;
    n--;
    return *p++;
  }
  uint16_t u16() {
    uint16_t lo = byte();
    return (uint16_t)(lo | (uint16_t)byte() << 8);
  }
};

// Stops the run with a finding: libFuzzer saves the input that caused it.
#define CHECK(cond)                                                      \
  do {                                                                   \
    if (!(cond)) {                                                       \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, \
              #cond);                                                    \
      abort();                                                           \
    }                                                                    \
  } while (0)

#endif
