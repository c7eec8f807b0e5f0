// The schedulers: jobs handed on in the walk's order come back as lines in
// that order, whole, however long each one's work takes and however many
// lines it has; two destinations that could be one file are never worked
// on at once; listings asked for ahead are made, or made by the walk when
// no worker has begun them; the worker count the environment asks for;
// and a whole walk on many threads ends as on one.
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>

#include "fixture.h"
#include "mirror.h"
#include "workers.h"

using fake::P;
using fake::U;
using fake::wstr;

namespace {

// What a test job does, by the number it carries in depth: how many lines
// it reports, how long they are and how long it takes. Every 13th reports
// more long lines than a slot holds at first.
int linesof(int k) {
  return k % 13 == 0 ? 9 : k % 7 == 0 ? 0 : k % 11 == 0 ? 6 : k % 3 == 0 ? 2 : 1;
}
std::string nameof(int k, int i) {
  return k % 13 == 0 ? std::string(600, 'n') + std::to_string(i)
                     : std::to_string(i);
}

void pause(int k) {
  std::this_thread::sleep_for(std::chrono::microseconds((k * 7919) % 400));
}

std::string expectedline(int k, int i) {
  return "synced: /f" + std::to_string(k) + "/" + nameof(k, i) + "\n";
}

void numbered(filejob* job, lines* out) {
  int k = job->depth;
  pause(k);
  for (int i = 0; i < linesof(k); i++) {
    wstr name = U(nameof(k, i));
    report(out, LOG_SYNCED, 0, job->rel, name.c_str());
    if (i == 0) pause(k + 1);
  }
}

// Lists nothing, slowly, so that the walk may come for it first.
std::atomic<int> listings;
void slowlist(listing* l) {
  std::this_thread::sleep_for(std::chrono::microseconds(300));
  l->known = true;
  listings++;
}

// A job of one file, its destination dst below the root "" (its source
// src), number k.
void handout(scheduler* s, const wstr& src, const wstr& dst, int k) {
  auto j = std::make_unique<filejob>();
  for (size_t i = 0; i <= src.size(); i++) j->rel[i] = src.c_str()[i];
  static const WCHAR none[] = {0};
  j->dstroot = none;
  j->after = NOTICKET;
  j->depth = k;
  j->nfiles = 0;
  j->used = 0;
  plat::WIN32_FIND_DATAW fd = {};
  for (size_t i = 0; i <= dst.size(); i++) fd.cFileName[i] = dst.c_str()[i];
  jobput(j.get(), fd);
  s->files(j.get());
}

}  // namespace

typedef Core Workers;

TEST_F(Workers, LinesComeOutInTheOrderTheJobsWereHandedOn) {
  std::string expected;
  auto run = [&](scheduler* s) {
    expected.clear();
    for (int k = 1; k <= 600; k++) {
      wstr src = P("/f" + std::to_string(k));
      if (k % 50 == 0) {
        // A line of the walk's own, between the jobs' lines.
        report(s->walklines(), LOG_COPYFAILED, 5, src.c_str(), nullptr);
        expected += "5: failed to copy /f" + std::to_string(k) + "\n";
      }
      handout(s, src, U(std::to_string(k)), k);
      for (int i = 0; i < linesof(k); i++) expected += expectedline(k, i);
    }
    s->finish();
  };
  std::set<std::thread::id> writers;
  fs().hook = [&writers](const fake::Call& c) {
    if (c.op == "BlConsoleWrite") writers.insert(std::this_thread::get_id());
  };
  {
    reporter rep;
    reportstart(&rep);
    auto pool = std::make_unique<pooled>();
    pool->start(8, &rep, numbered, slowlist);
    run(pool.get());
    EXPECT_EQ(out(), expected);
    EXPECT_EQ(rep.redlines, 12);
    EXPECT_EQ(writers.size(), 1u) << "one printer writes the console";
    EXPECT_EQ(writers.count(std::this_thread::get_id()), 0u);
  }
  // Each line is one write of its own.
  for (const fake::ConsoleLine& l : fs().console)
    EXPECT_EQ(l.text.find('\n'), l.text.size() - 1) << l.text;
  fs().console.clear();
  writers.clear();
  {
    reporter rep;
    reportstart(&rep);
    inlinesched one(&rep, numbered);
    run(&one);
    EXPECT_EQ(out(), expected);
    EXPECT_EQ(writers.size(), 1u);
    EXPECT_EQ(writers.count(std::this_thread::get_id()), 1u);
  }
  fs().hook = nullptr;
}

TEST_F(Workers, ListingsAskedForAheadAreMadeOnceAndGivenBack) {
  reporter rep;
  reportstart(&rep);
  auto pool = std::make_unique<pooled>();
  pool->start(2, &rep, numbered, slowlist);
  listings = 0;
  // More than there are buffers: the rest get none, until some come back.
  std::vector<int> tickets;
  for (int k = 0; k < 100; k++) {
    int t = pool->listahead(P("/s/" + std::to_string(k)).c_str(), nullptr);
    if (t == NOLISTING) break;
    tickets.push_back(t);
  }
  EXPECT_EQ(tickets.size(), (size_t)LISTINGS);
  // Read in order, whether a worker made it or the walk did; one given
  // back unread.
  for (size_t i = 0; i < tickets.size(); i++) {
    if (i % 5 == 4) {
      pool->unlist(tickets[i]);
      continue;
    }
    listing* l = pool->listed(tickets[i]);
    EXPECT_TRUE(l->known);
    EXPECT_EQ(wstr(l->src), P("/s/" + std::to_string(i)));
    pool->unlist(tickets[i]);
  }
  EXPECT_LE(listings, LISTINGS);
  EXPECT_GE(listings, LISTINGS - LISTINGS / 5);
  EXPECT_NE(pool->listahead(P("/s/again").c_str(), nullptr), NOLISTING);
  pool->finish();
}

namespace {
std::atomic<int> running;
std::atomic<int> overlapped;
void exclusive(filejob*, lines*) {
  if (running++ > 0) overlapped++;
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  running--;
}

// n workers that count how often two jobs overlap.
std::unique_ptr<pooled> counting(reporter* rep, int n) {
  running = 0;
  overlapped = 0;
  auto pool = std::make_unique<pooled>();
  reportstart(rep);
  pool->start(n, rep, exclusive, slowlist);
  return pool;
}
}  // namespace

TEST_F(Workers, DestinationsThatCouldBeOneFileAreNeverWorkedOnAtOnce) {
  reporter rep;
  auto pool = counting(&rep, 8);
  // One name in ASCII case variants, and with a letter beyond ASCII, which
  // a file system blind to case may fold too.
  const char* names[] = {"/d/Name", "/d/name", "/d/NAME", "/D/name"};
  for (int round = 0; round < 5; round++)
    for (const char* n : names) handout(pool.get(), P("/s"), P(n), 1);
  pool->finish();
  EXPECT_EQ(overlapped, 0);

  pool = counting(&rep, 8);
  wstr e1 = P("/d/x"), e2 = P("/d/x");
  e1 += (WCHAR)0xC9;  // E with acute
  e2 += (WCHAR)0xE9;  // e with acute
  for (int round = 0; round < 5; round++) {
    handout(pool.get(), P("/s"), e1, 1);
    handout(pool.get(), P("/s"), e2, 1);
  }
  pool->finish();
  EXPECT_EQ(overlapped, 0);

  // The Kelvin sign and K; a precomposed letter and the letter with its
  // combining accent.
  wstr k1 = P("/d/"), k2 = P("/d/k"), n1 = P("/d/"), n2 = P("/d/E");
  k1 += (WCHAR)0x212A;
  n1 += (WCHAR)0xE9;
  n2 += (WCHAR)0x0301;
  const wstr* pairs[][2] = {{&k1, &k2}, {&n1, &n2}};
  for (auto& pair : pairs) {
    pool = counting(&rep, 8);
    for (int round = 0; round < 5; round++) {
      handout(pool.get(), P("/s"), *pair[0], 1);
      handout(pool.get(), P("/s"), *pair[1], 1);
    }
    pool->finish();
    EXPECT_EQ(overlapped, 0);
  }
}

TEST_F(Workers, DifferentDestinationsAreWorkedOnAtOnce) {
  reporter rep;
  auto pool = counting(&rep, 4);
  for (int k = 0; k < 40; k++)
    handout(pool.get(), P("/s"), P("/d/" + std::to_string(k)), 1);
  pool->finish();
  EXPECT_GT(overlapped, 0);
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

namespace {

// A tree of several hundred folders and thousands of files, an earlier
// mirror of it with a few hundred files changed since, saves on (but off in
// some folders), and faults on chosen paths: failed copies, failed saves,
// destinations that cannot be looked at, a folder that cannot be listed.
void bigtree() {
  fake::FS& f = fake::fs();
  f.volume("/dst", 1, true);
  for (int d = 0; d < 300; d++) {
    std::string dir = "/src/a" + std::to_string(d % 20) + "/b" +
                      std::to_string(d) + "/";
    std::string old = "/dst" + dir.substr(4);
    if (d % 37 == 5) f.file(dir + "_brimlake_noversioncontrol_", "", T1);
    for (int k = 0; k < 12; k++) {
      std::string name = "f" + std::to_string(k);
      f.file(dir + name, dir + name, T2);
      int which = (d * 12 + k) % 10;
      if (which < 6) f.file(old + name, dir + name, T2);  // unchanged
      if (which == 6) f.file(old + name, "old", T1);      // changed
      if (which == 7 && d % 4 == 0)  // changed, saved by a copy
        f.file(old + name, "old", T1, plat::FILE_ATTRIBUTE_READONLY);
    }
    // The changed file of this folder, and the one saved by a copy.
    std::string changed = old + "f" + std::to_string((16 - d * 12 % 10) % 10);
    std::string bycopy = old + "f" + std::to_string((17 - d * 12 % 10) % 10);
    if (d % 50 == 7) f.fail("CopyFileW", plat::ERROR_DISK_FULL, P(changed));
    if (d % 50 == 8) f.fail("CopyFileW", plat::ERROR_DISK_FULL, P(bycopy));
    if (d % 50 == 17)
      f.fail("CreateHardLinkW", plat::ERROR_ACCESS_DENIED, P(changed));
    if (d % 60 == 9)
      f.fail("GetFileAttributesExW", plat::ERROR_NETNAME_DELETED, P(changed));
    if (d % 90 == 11)
      f.fail("FindFirstFileW", plat::ERROR_ACCESS_DENIED, P(dir + "*.*"));
    // A folder with more entries than a listing made ahead holds: the
    // walk lists the rest itself.
    if (d == 3)
      for (int k = 0; k < 700; k++) {
        std::string name = dir + "many/m" + std::to_string(k);
        f.file(name, name, T2);
        if (k % 3 == 0) f.file("/dst" + name.substr(4), name, T2);
      }
    // A link in the destination where the source has a folder.
    if (d == 45) {
      f.mkdir("/elsewhere");
      f.link("/dst/a5/b45", "/elsewhere");
    }
  }
}

struct outcome {
  int code;
  std::string out;
  std::vector<std::string> dst;
  size_t callers;  // threads that called the platform
  size_t writers;  // threads that wrote the console
};

}  // namespace

TEST_F(Workers, ABigTreeWithFaultsEndsAsOnOneThread) {
  auto once = [&](const char* threads) {
    fake::reset();
    bigtree();
    fs().environment[U("BRIMLAKE_THREADS")] = U(threads);
    // Each lookup takes a little while, as on a disk of some kind.
    std::set<std::thread::id> callers, writers;
    fs().hook = [&callers, &writers](const fake::Call& c) {
      callers.insert(std::this_thread::get_id());
      if (c.op == "BlConsoleWrite") writers.insert(std::this_thread::get_id());
      if (c.op == "GetFileAttributesExW")
        std::this_thread::sleep_for(std::chrono::microseconds(5));
    };
    outcome o;
    o.code = mirror();
    o.out = out();
    o.dst = fs().tree("/dst");
    o.callers = callers.size();
    o.writers = writers.size();
    fs().hook = nullptr;
    return o;
  };
  outcome one = once("1");
  EXPECT_EQ(one.code, 3);
  EXPECT_NE(one.out.find("failed to backup"), std::string::npos);
  EXPECT_NE(one.out.find("112: failed to copy"), std::string::npos);
  EXPECT_NE(one.out.find("64: failed to copy"), std::string::npos);
  EXPECT_NE(one.out.find("5: failed to copy"), std::string::npos);
  EXPECT_NE(one.out.find("1921: failed to copy /dst/a5/b45"), std::string::npos);
  for (const char* threads : {"2", "8", "16", "64"}) {
    SCOPED_TRACE(threads);
    outcome many = once(threads);
    EXPECT_EQ(many.code, one.code);
    EXPECT_EQ(many.out, one.out);
    EXPECT_EQ(many.dst, one.dst);
    EXPECT_GT(many.callers, 1u) << "the work was spread over the workers";
    EXPECT_EQ(many.writers, 1u) << "one printer writes the console";
  }
  EXPECT_EQ(one.callers, 1u);
}
