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

int exchange(const std::string& a, const std::string& b) {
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
  bool ok = exchange(a, b) == 0;
  int e = errno;
  ::rmdir(a.c_str());
  ::rmdir(b.c_str());
  if (!ok && why)
    *why = std::string("renameat2(RENAME_EXCHANGE) is not available here (") +
           strerror(e) + ")";
  return ok;
}

Swapper::Swapper(const std::string& a, const std::string& b, int budgetms)
    : a_(a), b_(b) {
  thread_ = std::thread([this, budgetms] {
    auto end = std::chrono::steady_clock::now() +
               std::chrono::milliseconds(budgetms);
    while (!stop_.load() && std::chrono::steady_clock::now() < end) {
      if (exchange(a_, b_) == 0) swaps_++;
    }
  });
}

Swapper::~Swapper() { stop(); }

void Swapper::stop(bool putback) {
  if (stopped_) return;
  stopped_ = true;
  stop_.store(true);
  thread_.join();
  if (putback && swaps_.load() % 2 == 1 && exchange(a_, b_) == 0) swaps_++;
}

}  // namespace e2e
