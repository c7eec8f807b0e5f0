// The workers: files handed out in the walk's order come back as lines in
// that order, whole, however long each one's work takes; two destinations
// that could be one file are never worked on at once; the worker count
// the environment asks for.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "fixture.h"
#include "workers.h"

using fake::P;
using fake::U;
using fake::wstr;

namespace {

// What a test job does, by the number it carries in depth: how many lines
// it reports and how long it takes.
int linesof(int k) { return k % 7 == 0 ? 0 : k % 11 == 0 ? 6 : k % 3 == 0 ? 2 : 1; }

void pause(int k) {
  std::this_thread::sleep_for(std::chrono::microseconds((k * 7919) % 400));
}

std::string expectedline(int k, int i) {
  return "synced: /f" + std::to_string(k) + "/" + std::to_string(i) + "\n";
}

void numbered(filejob* job, reporter* rep) {
  int k = job->depth;
  pause(k);
  for (int i = 0; i < linesof(k); i++) {
    wstr name = U(std::to_string(i));
    report(rep, LOG_SYNCED, 0, job->src, name.c_str());
    if (i == 0) pause(k + 1);
  }
}

void handout(workers* pool, const wstr& src, const wstr& dst, int k) {
  filejob* j = workerstake(pool);
  for (size_t i = 0; i <= src.size(); i++) j->src[i] = src.c_str()[i];
  for (size_t i = 0; i <= dst.size(); i++) j->dst[i] = dst.c_str()[i];
  j->depth = k;
  workersgo(pool, j->dst);
}

}  // namespace

typedef Core Workers;

TEST_F(Workers, LinesComeOutInTheOrderTheFilesWereHandedOut) {
  auto pool = std::make_unique<workers>();
  reporter rep;
  reportstart(&rep);
  ASSERT_TRUE(workersstart(pool.get(), 8, &rep, numbered));
  std::string expected;
  for (int k = 1; k <= 600; k++) {
    wstr src = P("/f" + std::to_string(k));
    if (k % 50 == 0) {
      // A line of the walk's own, between the files' lines.
      report(&rep, LOG_COPYFAILED, 5, src.c_str(), nullptr);
      expected += "5: failed to copy /f" + std::to_string(k) + "\n";
    }
    handout(pool.get(), src, P("/d/" + std::to_string(k)), k);
    for (int i = 0; i < linesof(k); i++) expected += expectedline(k, i);
  }
  workersfinish(pool.get());
  EXPECT_EQ(rep.pool, nullptr);
  EXPECT_EQ(out(), expected);
  // Each line is one write of its own.
  for (const fake::ConsoleLine& l : fs().console)
    EXPECT_EQ(l.text.find('\n'), l.text.size() - 1) << l.text;
  EXPECT_EQ(rep.redlines, 12);
}

namespace {
std::atomic<int> running;
std::atomic<int> overlapped;
void exclusive(filejob*, reporter*) {
  if (running++ > 0) overlapped++;
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  running--;
}
}  // namespace

TEST_F(Workers, DestinationsThatCouldBeOneFileAreNeverWorkedOnAtOnce) {
  running = 0;
  overlapped = 0;
  auto pool = std::make_unique<workers>();
  reporter rep;
  reportstart(&rep);
  ASSERT_TRUE(workersstart(pool.get(), 8, &rep, exclusive));
  // One name in ASCII case variants, and with a letter beyond ASCII, which
  // a file system blind to case may fold too.
  const char* names[] = {"/d/Name", "/d/name", "/d/NAME", "/D/name"};
  for (int round = 0; round < 5; round++)
    for (const char* n : names) handout(pool.get(), P("/s"), P(n), 1);
  workersfinish(pool.get());
  EXPECT_EQ(overlapped, 0);

  ASSERT_TRUE(workersstart(pool.get(), 8, &rep, exclusive));
  wstr e1 = P("/d/x"), e2 = P("/d/x");
  e1 += (WCHAR)0xC9;  // E with acute
  e2 += (WCHAR)0xE9;  // e with acute
  for (int round = 0; round < 5; round++) {
    handout(pool.get(), P("/s"), e1, 1);
    handout(pool.get(), P("/s"), e2, 1);
  }
  workersfinish(pool.get());
  EXPECT_EQ(overlapped, 0);
}

TEST_F(Workers, DifferentDestinationsAreWorkedOnAtOnce) {
  running = 0;
  overlapped = 0;
  auto pool = std::make_unique<workers>();
  reporter rep;
  reportstart(&rep);
  ASSERT_TRUE(workersstart(pool.get(), 4, &rep, exclusive));
  for (int k = 0; k < 40; k++)
    handout(pool.get(), P("/s"), P("/d/" + std::to_string(k)), 1);
  workersfinish(pool.get());
  EXPECT_GT(overlapped, 0);
}

TEST_F(Workers, OneWorkerStartsNoThreads) {
  auto pool = std::make_unique<workers>();
  reporter rep;
  reportstart(&rep);
  EXPECT_FALSE(workersstart(pool.get(), 1, &rep, numbered));
  EXPECT_EQ(rep.pool, nullptr);
}

TEST_F(Workers, CountFromTheEnvironment) {
  const struct {
    const char* value;  // null: unset
    int count;
  } cases[] = {
      {nullptr, DEFAULTWORKERS}, {"1", 1},   {"4", 4},
      {"64", 64},                {"65", 64}, {"100000000000", 64},
      {"0", DEFAULTWORKERS},     {"", DEFAULTWORKERS},
      {"-3", DEFAULTWORKERS},    {"8x", DEFAULTWORKERS},
      {" 8", DEFAULTWORKERS},    {"0012", 12},
  };
  for (const auto& c : cases) {
    if (c.value)
      fs().environment[U("BRIMLAKE_THREADS")] = U(c.value);
    else
      fs().environment.erase(U("BRIMLAKE_THREADS"));
    EXPECT_EQ(workercount(), c.count) << (c.value ? c.value : "unset");
  }
}
