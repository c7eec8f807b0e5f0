// A swapper for the end-to-end cases of links planted while a program
// runs: a thread that exchanges pairs of names in one step, again and
// again (renameat2 with RENAME_EXCHANGE), typically a folder inside the
// destination and a symbolic link beside it to a folder outside. Bounded
// by a time budget or by stop(), never by a count, so that what a case
// asserts holds however fast the machine is and however the race falls.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace e2e {

class Swapper {
 public:
  // Whether this kernel and file system can exchange two names in one
  // step; *why says what is missing when not. dir is a folder to try in.
  static bool available(const std::string& dir, std::string* why);

  Swapper() = default;
  // One pair, exchanged from now until stop() or until budgetms have
  // passed.
  Swapper(const std::string& a, const std::string& b, int budgetms);
  ~Swapper();  // stops

  // A pair of names (native paths) to exchange, before start().
  void add(const std::string& a, const std::string& b);
  // Empty when every pair can be exchanged (each is tried, and put back);
  // else why not.
  std::string usable();
  // Exchanges every pair in turn until stop(), or until budgetms have
  // passed (0: no budget). Can be started again after a stop.
  void start(int budgetms = 0);
  // Stops and waits for the thread; each pair is then put back as it was
  // at the start when putback, else left as the last exchange left it.
  void stop(bool putback = true);

  // How many exchanges were made, over every start.
  long swaps() const { return swaps_.load(); }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
  std::vector<bool> swapped_;
  std::atomic<bool> stop_{false};
  std::atomic<long> swaps_{0};
  std::thread thread_;
};

}  // namespace e2e
