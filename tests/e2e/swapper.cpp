/*
 * Exchanges pairs of paths over and over on a background thread, each pair in one atomic rename,
 * so that neither name is missing in between. Pairs are added first, then the thread is started;
 * stopping joins it and, if asked, puts crossed pairs back. A flag per pair remembers which way
 * round it lies.
 */
#include "swapper.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

namespace e2e {

namespace {

int swapnames(const std::string& a, const std::string& b) {
#ifdef SYS_renameat2
  return (int)syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(),
                      RENAME_EXCHANGE);
#else
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

bool Swapper::available(const std::string& dir, std::string* why) {
  std::string a = dir + "/.swap-probe-a", b = dir + "/.swap-probe-b";
  ::mkdir(a.c_str(), 0700);
  ::mkdir(b.c_str(), 0700);
  bool ok = swapnames(a, b) == 0;
  // Kept at once, since the rmdir calls may overwrite errno before the message is built.
  int e = errno;
  ::rmdir(a.c_str());
  ::rmdir(b.c_str());
  if (!ok && why)
    *why = std::string("renameat2(RENAME_EXCHANGE) is not available here (") +
           strerror(e) + ")";
  return ok;
}

Swapper::Swapper(const std::string& a, const std::string& b, int budgetms) {
  add(a, b);
  start(budgetms);
}

Swapper::~Swapper() { stop(); }

void Swapper::add(const std::string& a, const std::string& b) {
  // Both vectors grow in step and have no lock, so add pairs before start.
  pairs_.push_back({a, b});
  swapped_.push_back(false);
}

std::string Swapper::usable() {
  for (auto& p : pairs_) {
    if (swapnames(p.first, p.second) != 0)
      return std::string("renameat2(RENAME_EXCHANGE): ") + strerror(errno);
    swapnames(p.first, p.second);
  }
  return "";
}

void Swapper::start(int budgetms) {
  stop_.store(false);
  thread_ = std::thread([this, budgetms] {
    auto end = std::chrono::steady_clock::now() +
               std::chrono::milliseconds(budgetms);
    while (!stop_.load() &&
           (budgetms == 0 || std::chrono::steady_clock::now() < end)) {
      for (size_t i = 0; i < pairs_.size(); i++)
        if (swapnames(pairs_[i].first, pairs_[i].second) == 0) {
          // After three successful exchanges this is true, and stop needs a fourth to undo them.
          swapped_[i] = !swapped_[i];
          swaps_++;
        }
    }
  });
}

void Swapper::stop(bool putback) {
  // A thread whose budget ran out is still joinable, so its pairs are put back too.
  if (!thread_.joinable()) return;
  stop_.store(true);
  thread_.join();
  if (!putback) return;
  for (size_t i = 0; i < pairs_.size(); i++)
    if (swapped_[i] && swapnames(pairs_[i].first, pairs_[i].second) == 0) {
      swapped_[i] = false;
      swaps_++;
    }
}

}  // namespace e2e
