// Many files at once: the pooled scheduler. A bounded set of worker
// threads does the jobs the walk hands on and lists the source folders it
// will visit next, while the walk goes on; a printer thread of its own
// prints the jobs' lines.
//
// Each job takes the next slot of a fixed ring, numbered in the walk's
// order (its ticket); workers take the slots in that order, passing over
// one that waits for another's work (a folder's files wait for the job that
// lists that folder's destination). A job's lines are held in its slot;
// the printer prints a slot's lines once every earlier slot's have been
// printed, and frees it: the lines come out whole, and exactly as a run on
// one thread prints them. The walk's own lines take a slot of their own.
// The ring bounds how far the work runs ahead of the oldest slot not
// printed, so memory stays the same however large the tree.
//
// Listings ahead: a fixed set of listing buffers (listing.h). The walk asks
// for the listings of the folders it will visit next; idle workers make
// them, oldest request first; one the walk needs that no worker has begun
// the walk makes itself. No listing buffer free: the walk lists the folder
// itself as it goes.
//
// How many workers work adapts to the work: a worker is started, or woken,
// only when more work waits than workers are awake, and sleeps while there
// is none for it. Where jobs are quick (a local disk) no more work than
// there are processors; where each lookup is a round trip (a share) the
// jobs pile up and more are started, up to the most the run may start
// (BRIMLAKE_THREADS).
#ifndef BRIMLAKE_WORKERS_H
#define BRIMLAKE_WORKERS_H

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "scheduler.h"

// How many jobs (each up to FILESPERJOB files) may be handed out ahead of
// the oldest one not printed: enough that the listings of a few dozen
// folders overlap, a few MiB in all.
const int WORKSLOTS = 128;

// How many listings may be made ahead of the walk in all: those of a few
// levels of visits (LISTAHEAD a visit).
const int LISTINGS = 64;

// The size of the table that counts the keys of unfinished slots.
const int KEYTABLE = 4096;

// A slot is free, handed out and waiting for a worker, being worked on, or
// done with lines waiting to be printed.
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
  bool awaited;      // a later slot waits for this one
  jobticket after;   // its work starts once slot after's is done
};

struct workslot {
  filejob job;
  lines out;
};

// A listing buffer is free, asked for and waiting for a worker, being
// made, or made and the walk's.
enum liststate { LIST_FREE, LIST_QUEUED, LIST_RUNNING, LIST_DONE };

class pooled : public scheduler {
 public:
  // Starts n workers (2 to MAXWORKERS) that run work and list, and the
  // printer's thread, which prints through printer.
  void start(int n, reporter* printer, fileworkfn work, listworkfn list);

  lines* walklines() override;
  jobticket files(filejob* job) override;
  void waitfor(jobticket t) override;
  void clear(const WCHAR* dst) override;
  bool drain() override;
  bool slowlookups() override;
  int listahead(const WCHAR* src, const WCHAR* dst) override;
  listing* listed(int t) override;
  void unlist(int t) override;
  void finish() override;

  // What the threads run: public for them alone.
  void workerloop();
  void printerloop();
  // The walk's lines, each into a slot of its own.
  void pushlines(lines* l);

 private:
  typedef std::unique_lock<std::mutex> lock;
  workslot* slotof(uint64_t seq) { return &slots_[seq % WORKSLOTS]; }
  slotctl* ctlof(uint64_t seq) { return &ctl_[seq % WORKSLOTS]; }
  bool isdone(uint64_t seq);
  bool runnable(uint64_t* seq);
  void wakeone();
  int oldestqueued();
  void waitfinished(lock& lk);
  void wakefinished();
  void markdone(uint64_t seq);
  void countkeys(slotctl* c, int by);
  void waitfree(lock& lk);
  void waitclear(lock& lk, uint32_t key);
  bool waitall(lock& lk);
  void timedwork(workslot* s);
  bool ringholds();

  std::mutex mu_;
  std::condition_variable ready_;     // a slot or listing may be started, or stop
  std::condition_variable finished_;  // a slot or listing is done, or printed
  std::condition_variable printwake_; // the oldest slot not printed is done
  int sleepers_;       // workers waiting on ready
  int finishwaiters_;  // threads waiting on finished
  bool printerwaits_;
  int linesdone_;  // done slots, not printed yet, that hold lines
  uint16_t keycount_[KEYTABLE];
  // How long a job of files has taken of late, in nanoseconds (a moving
  // average).
  std::atomic<int64_t> jobtime_;
  // The workers started so far, of the most the run may start, and how
  // many quick work is worth.
  std::thread threads_[MAXWORKERS];
  int nstarted_;
  int nthreads_;
  int quick_;
  std::atomic<bool> measured_;  // a job's time has been taken
  std::thread printerthread_;
  reporter* printer_;
  fileworkfn work_;
  listworkfn list_;
  workslot slots_[WORKSLOTS];
  slotctl ctl_[WORKSLOTS];
  // Sequence numbers: the oldest slot whose lines are not printed yet, the
  // oldest one no worker has started, and the next one the walk hands out.
  uint64_t head_, taken_, next_;
  bool stop_;
  lines walk_;
  // The listings, the order each was asked for in (oldest first), how
  // many are queued, and the free ones.
  listing lists_[LISTINGS];
  liststate liststate_[LISTINGS];
  uint64_t listorder_[LISTINGS];
  uint64_t listasked_;
  int nqueued_;
  int free_[LISTINGS];
  int nfree_;
};

#endif
