// The fixture of the core's unit tests: a fresh fake platform per test and
// a way to run the program's entry with arguments spelled with '/'.
#ifndef BRIMLAKE_UNIT_FIXTURE_H
#define BRIMLAKE_UNIT_FIXTURE_H

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakeplatform.h"
#include "main.h"
#include "report.h"

class Core : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
  }
  fake::FS& fs() { return fake::fs(); }

  // brimlakemain("brimlake.exe", args...), each '/' a separator.
  int run(const std::vector<std::string>& args) {
    std::vector<fake::argstr> words;
    words.push_back(fake::A("brimlake.exe"));
    for (const std::string& a : args) words.push_back(fake::A(a));
    return runwords(words);
  }
  int runwords(const std::vector<fake::argstr>& words) {
    std::vector<const plat::ARGCHAR*> argv;
    for (const fake::argstr& w : words) argv.push_back(w.c_str());
    argv.push_back(nullptr);
    return brimlakemain((int)words.size(), argv.data());
  }
  int mirror() { return run({"/src", "/dst"}); }

  // The console text with '/' for the separator, so that expected lines
  // read the same on every platform.
  std::string out() {
    std::string s = fs().out();
    for (char& c : s)
      if (c == (char)plat::SEP) c = '/';
    return s;
  }
  std::vector<std::string> lines() {
    std::vector<std::string> r;
    for (const fake::ConsoleLine& l : fs().console) {
      std::string s = l.text;
      for (char& c : s)
        if (c == (char)plat::SEP) c = '/';
      r.push_back(s);
    }
    return r;
  }
  std::vector<int> colours() {
    std::vector<int> r;
    for (const fake::ConsoleLine& l : fs().console) r.push_back(l.colour);
    return r;
  }
  // The separator as it appears in a narrow line.
  static std::string sep() { return std::string(1, (char)plat::SEP); }
  // s with every '/' as the separator: for bytes the core writes.
  static std::string nat(std::string s) {
    for (char& c : s)
      if (c == '/') c = (char)plat::SEP;
    return s;
  }
};

// Times used throughout: T1 < T2 < T3.
const uint64_t T1 = fake::ticks(2020, 6, 11, 9, 30, 5);
const uint64_t T2 = fake::ticks(2021, 3, 7, 18, 0, 0);
const uint64_t T3 = fake::ticks(2022, 12, 31, 23, 59, 59);

#endif
