// Many files at once: a bounded set of worker threads that compare, save
// and copy the walk's files while the walk goes on listing, and the order
// of their lines.
//
// The walk hands each file to a slot of a fixed ring, in its depth-first
// order; workers take the slots in that order. What a file's work reports
// is held in its slot, and written (by the walk's thread, the one writer of
// the console and the log) only once every earlier slot's lines have been:
// the lines come out whole, and exactly as a run on one thread prints them.
// The ring bounds how far the workers run ahead of the oldest unfinished
// file, so memory stays the same however large the tree.
#ifndef BRIMLAKE_WORKERS_H
#define BRIMLAKE_WORKERS_H

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "filejob.h"
#include "report.h"

// The most workers a run starts, and the number it starts unless told.
const int MAXWORKERS = 64;
const int DEFAULTWORKERS = 16;
// How many jobs (each up to FILESPERJOB files) may be handed out ahead of
// the oldest one not finished: enough that the listings of a few dozen
// folders overlap, a few MiB in all.
const int WORKSLOTS = 128;

// The lines one file's work reports, held until their turn. Each line is
// its event and code, and its folder and name as offsets into text (name
// -1 where there is none).
const int HELDLINES = 2 * FILESPERJOB;
const int HELDTEXT = 4096;  // short lines for every file, or one of the longest
static_assert(HELDTEXT >= plat::PATHBUF + NAMEBUF + 2, "one line fits");
struct heldline {
  logevent ev;
  plat::DWORD code;
  int dir;
  int name;
};
struct heldlines {
  int n;
  int used;
  heldline line[HELDLINES];
  WCHAR text[HELDTEXT];
};

struct workers;

// A slot is free, handed out and waiting for a worker, being worked on, or
// done with lines waiting to be written.
enum slotstate { SLOT_FREE, SLOT_READY, SLOT_RUNNING, SLOT_DONE };

// What the workers look through for each hand-out and each start, kept
// apart from the jobs, close together.
struct slotctl {
  slotstate state;
  // The keys of its destination paths: equal for two paths that a file
  // system blind to case could take for one (and, rarely, for two others).
  uint32_t key[FILESPERJOB];
  int nkeys;
  uint64_t keymask;  // a bit for each key (keybit)
  bool waits;    // its work starts once slot after's is done
  bool awaited;  // a later slot waits for this one
  uint64_t after;
};

struct workslot {
  filejob job;
  heldlines lines;
  // Its lines go straight out: it is the oldest unwritten slot and its
  // lines outgrew what a slot holds.
  bool direct;
  uint64_t seq;
  workers* pool;
};

// No earlier slot to wait for.
const uint64_t NOAFTER = ~(uint64_t)0;

// The work of one file: runs on a worker with a reporter that holds its
// lines.
typedef void (*fileworkfn)(filejob* job, reporter* rep);

struct workers {
  std::mutex mu;
  std::condition_variable ready;     // a slot may be started, or stop
  std::condition_variable finished;  // a slot is done, or lines written
  int sleepers;       // workers waiting on ready
  int finishwaiters;  // threads waiting on finished
  // How long a job has taken of late, in nanoseconds (a moving average).
  std::atomic<int64_t> jobtime;
  std::thread threads[MAXWORKERS];
  int nthreads;
  workslot slots[WORKSLOTS];
  slotctl ctl[WORKSLOTS];
  // Sequence numbers: the oldest slot whose lines are not written yet, the
  // oldest one no worker has started, and the next one the walk hands out.
  uint64_t head, taken, next;
  bool stop;
  // Set by the walk's thread while it writes lines outside the lock.
  reporter* out;
  fileworkfn work;
};

// Starts n workers (n of 2 or more) that run work on the files handed to
// pool; their lines go out through out, the run's reporter, which from now
// on hands the walk's own lines to the ring as well, in their place. False,
// with no thread started, when n is below 2: then there is nothing to hand
// out and the walk does its files itself.
bool workersstart(workers* pool, int n, reporter* out, fileworkfn work);

// The job of the next slot, for the walk to fill in: waits for a free one
// while writing whatever lines are due.
filejob* workerstake(workers* pool);

// The key of a destination path, for workersgo.
uint32_t workerskey(const WCHAR* dst);

// Hands the job just taken to the workers, and returns its sequence
// number. Its destination paths (their keys, n of them) must not be
// handled by two workers at once: where an unfinished job's destination
// could be the same path on a file system blind to case, the walk waits for
// it first. Its work starts only once the work of the slot numbered after
// (handed out earlier) is done, unless after is NOAFTER.
uint64_t workersgo(workers* pool, const uint32_t* keys, int n,
                   uint64_t after = NOAFTER);

// Waits until no unfinished file's destination could be dst, as for
// workersgo: for the walk, before it makes a folder at dst.
void workersclear(workers* pool, const WCHAR* dst);

// Whether the walk had better do the job just taken itself, at once: when
// nothing handed out is unfinished and jobs have lately been quicker than
// handing one over (a local disk). Its lines then go straight out.
bool workersinline(workers* pool);

// Runs the job just taken on the walk's thread (after workersinline), and
// counts its time; the slot stays free.
void workersrun(workers* pool, reporter* rep);

// Waits until the work of slot seq (handed out before) is done, writing
// whatever lines are due meanwhile.
void workerswaitfor(workers* pool, uint64_t seq);

// Waits until the work of every file handed out is done and its lines are
// written: for the walk, before it looks at what that work may have made.
void workerswait(workers* pool);

// Waits for every file handed out, writes every line, stops the workers
// and gives out its own reporting back to the walk.
void workersfinish(workers* pool);

// For the reporter: a line of the walk's own, which follows every file
// handed out before it; and a line of a file's work, held in its slot.
void workersline(workers* pool, logevent ev, plat::DWORD code,
                 const WCHAR* dir, const WCHAR* name);
void workershold(workslot* slot, logevent ev, plat::DWORD code,
                 const WCHAR* dir, const WCHAR* name);

// The number of workers the environment asks for: BRIMLAKE_THREADS, if it
// is a number from 1 to MAXWORKERS; DEFAULTWORKERS when it is unset or
// anything else.
int workercount();

#endif
