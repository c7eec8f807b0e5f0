// A swapper for the end-to-end cases of links planted while a program
// runs: a thread that exchanges two names in one step, again and again
// (renameat2 with RENAME_EXCHANGE), typically a folder inside the
// destination and a symbolic link beside it to a folder outside. Bounded
// by a time budget, never by a count, so that what a case asserts holds
// however fast the machine is and however the race falls.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace e2e {

class Swapper {
 public:
  // Whether this kernel and file system can exchange two names in one
  // step; *why says what is missing when not. dir is a folder to try in.
  static bool available(const std::string& dir, std::string* why);

  // Starts exchanging a and b (native paths) until stop() or until
  // budgetms have passed, whichever comes first.
  Swapper(const std::string& a, const std::string& b, int budgetms);
  ~Swapper();  // stops

  // Stops and waits for the thread; the names are then as the last
  // exchange left them, and put back (a, b as at the start) when
  // putback.
  void stop(bool putback = true);

  // How many exchanges were made.
  long swaps() const { return swaps_.load(); }

 private:
  std::string a_, b_;
  std::atomic<bool> stop_{false};
  std::atomic<long> swaps_{0};
  std::thread thread_;
  bool stopped_ = false;
};

}  // namespace e2e
