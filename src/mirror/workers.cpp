#include "workers.h"

#include <assert.h>
#include <chrono>

#include "keys.h"
#include "paths.h"

using namespace plat;

// One of 64 bits for a key: a slot's bits tell at a glance which keys it
// cannot hold.
static uint64_t keybit(uint32_t key) { return (uint64_t)1 << (key >> 26); }

// The count of unfinished slots' keys that fall on each entry of a table:
// a key whose entry is 0 is held by none.
static uint32_t keyentry(uint32_t key) { return key % KEYTABLE; }

void pooled::countkeys(slotctl* c, int by) {
  for (int k = 0; k < c->nkeys; k++) {
    uint16_t& n = keycount_[keyentry(c->key[k])];
    n = (uint16_t)(n + by);
  }
}

// A job that takes longer than this has lookups that are round trips.
static const int64_t SLOWJOB = 100000;  // ns

// How far past the oldest slot not started a worker looks for one it may
// start: far enough to reach the next folders' jobs, short enough that
// looking costs little.
static const uint64_t LOOKAHEAD = 64;

// Waiting and waking, with the lock held: only a thread that waits is
// woken, so that a run of quick jobs costs no system call per job.
void pooled::waitfinished(lock& lk) {
  finishwaiters_++;
  finished_.wait(lk);
  finishwaiters_--;
}

void pooled::wakefinished() {
  if (finishwaiters_) finished_.notify_all();
}

// With the lock held: what always holds of the ring and the listings.
bool pooled::ringholds() {
  if (head_ > next_ || next_ - head_ > (uint64_t)WORKSLOTS) return false;
  for (uint64_t q = next_ - (next_ < WORKSLOTS ? next_ : WORKSLOTS); q < next_;
       q++) {
    bool live = q >= head_;
    if ((ctlof(q)->state != SLOT_FREE) != live) return false;
    if (live && ctlof(q)->after != NOTICKET && ctlof(q)->after >= q)
      return false;
  }
  int queued = 0, freed = 0;
  for (int i = 0; i < LISTINGS; i++) {
    queued += liststate_[i] == LIST_QUEUED;
    freed += liststate_[i] == LIST_FREE;
  }
  return queued == nqueued_ && freed == nfree_;
}

static void runworker(pooled* p) { p->workerloop(); }

// With the lock held: one more worker at work, where more work waits than
// workers are awake to take it and fewer are awake than the work is worth:
// a sleeping one woken, or else one more started, up to the run's number.
// Work that is quick (a local disk) is worth no more workers than there
// are processors; work that waits on round trips (a share) is worth every
// worker the run may start.
void pooled::wakeone() {
  int awake = nstarted_ - sleepers_;
  if (next_ - taken_ + (uint64_t)nqueued_ <= (uint64_t)awake) return;
  int worth = nthreads_;
  if (!measured_ || !slowlookups()) worth = worth < quick_ ? worth : quick_;
  if (awake >= worth) return;
  if (sleepers_ > 0)
    ready_.notify_one();
  else if (nstarted_ < nthreads_)
    threads_[nstarted_++] = std::thread(runworker, this);
}

// With the lock held: whether the work of slot seq is done. A slot older
// than the oldest unprinted one is done; any other still has seq.
bool pooled::isdone(uint64_t seq) {
  return seq < head_ || ctlof(seq)->state == SLOT_DONE;
}

// With the lock held: the oldest slot handed out that a worker may start
// (not waiting for one whose work is not done), or false. Slots before
// the first one not started are passed over for good.
bool pooled::runnable(uint64_t* seq) {
  if (taken_ < head_) taken_ = head_;
  while (taken_ < next_ && ctlof(taken_)->state != SLOT_READY) taken_++;
  uint64_t end = next_ - taken_ > LOOKAHEAD ? taken_ + LOOKAHEAD : next_;
  for (uint64_t q = taken_; q < end; q++) {
    slotctl* c = ctlof(q);
    if (c->state == SLOT_READY && (c->after == NOTICKET || isdone(c->after))) {
      *seq = q;
      return true;
    }
  }
  return false;
}

// With the lock held: the listing asked for first of those queued.
int pooled::oldestqueued() {
  int best = -1;
  for (int i = 0; i < LISTINGS; i++)
    if (liststate_[i] == LIST_QUEUED &&
        (best < 0 || listorder_[i] < listorder_[best]))
      best = i;
  return best;
}

void pooled::timedwork(workslot* s) {
  auto t0 = std::chrono::steady_clock::now();
  work_(&s->job, &s->out);
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now() - t0)
                   .count();
  int64_t avg = jobtime_.load(std::memory_order_relaxed);
  jobtime_.store(avg + (ns - avg) / 8, std::memory_order_relaxed);
  measured_.store(true, std::memory_order_relaxed);
}

// With the lock held: slot seq's work is done.
void pooled::markdone(uint64_t seq) {
  slotctl* c = ctlof(seq);
  c->state = SLOT_DONE;
  countkeys(c, -1);
  if (!linesempty(&slotof(seq)->out)) linesdone_++;
  // The printer is woken where the oldest slot is done and there are lines
  // to print or a thread waits for slots; slots without lines wait until
  // then, so that a run with nothing to say costs it no wake per job.
  if (printerwaits_ && ctlof(head_)->state == SLOT_DONE &&
      (linesdone_ || finishwaiters_))
    printwake_.notify_one();
  wakefinished();
  // Slots that wait for this one may start now.
  if (c->awaited && sleepers_) ready_.notify_one();
}

// A worker makes the listing asked for first, else takes the oldest slot
// it may start; one waiting for another is passed over until that one is
// done, so no worker sits idle while there is work it could do.
void pooled::workerloop() {
  lock lk(mu_);
  for (;;) {
    int t = nqueued_ ? oldestqueued() : -1;
    if (t >= 0) {
      liststate_[t] = LIST_RUNNING;
      nqueued_--;
      wakeone();
      lk.unlock();
      list_(&lists_[t]);
      lk.lock();
      liststate_[t] = LIST_DONE;
      wakefinished();
      continue;
    }
    uint64_t seq;
    if (!runnable(&seq)) {
      if (stop_) return;
      sleepers_++;
      ready_.wait(lk);
      sleepers_--;
      continue;
    }
    ctlof(seq)->state = SLOT_RUNNING;
    wakeone();
    lk.unlock();
    timedwork(slotof(seq));
    lk.lock();
    markdone(seq);
  }
}

// The printer prints every done slot from the oldest on, up to the first
// one not done, and frees them. It prints outside the lock; no one else
// touches done slots.
void pooled::printerloop() {
  lock lk(mu_);
  for (;;) {
    uint64_t end = head_;
    while (end < next_ && ctlof(end)->state == SLOT_DONE) end++;
    if (end == head_) {
      if (stop_) return;
      printerwaits_ = true;
      printwake_.wait(lk);
      printerwaits_ = false;
      continue;
    }
    uint64_t from = head_;
    int withlines = 0;
    for (uint64_t q = from; q < end; q++)
      withlines += !linesempty(&slotof(q)->out);
    lk.unlock();
    for (uint64_t q = from; q < end; q++) printlines(printer_, &slotof(q)->out);
    lk.lock();
    for (uint64_t q = from; q < end; q++) ctlof(q)->state = SLOT_FREE;
    linesdone_ -= withlines;
    head_ = end;
    assert(ringholds());
    wakefinished();
  }
}

static void runprinter(pooled* p) { p->printerloop(); }
static void spillwalk(lines* l) { ((pooled*)l->owner)->pushlines(l); }

void pooled::start(int n, reporter* printer, fileworkfn work,
                   listworkfn list) {
  if (n > MAXWORKERS) n = MAXWORKERS;
  head_ = taken_ = next_ = 0;
  stop_ = false;
  sleepers_ = finishwaiters_ = 0;
  printerwaits_ = false;
  linesdone_ = 0;
  for (int i = 0; i < KEYTABLE; i++) keycount_[i] = 0;
  jobtime_ = SLOWJOB;  // unknown: the first folders are listed ahead
  printer_ = printer;
  work_ = work;
  list_ = list;
  for (int i = 0; i < WORKSLOTS; i++) {
    ctl_[i].state = SLOT_FREE;
    ctl_[i].after = NOTICKET;
    linesbegin(&slots_[i].out, 0, nullptr, nullptr);
  }
  linesbegin(&walk_, 1, spillwalk, this);
  listasked_ = 0;
  nqueued_ = 0;
  nfree_ = LISTINGS;
  for (int i = 0; i < LISTINGS; i++) {
    liststate_[i] = LIST_FREE;
    free_[i] = LISTINGS - 1 - i;
  }
  nthreads_ = n;
  nstarted_ = 0;
  measured_ = false;
  unsigned cpus = std::thread::hardware_concurrency();
  quick_ = cpus < 2 ? 2 : cpus > (unsigned)n ? n : (int)cpus;
  printerthread_ = std::thread(runprinter, this);
}

// With the lock held: waits until a slot is free.
void pooled::waitfree(lock& lk) {
  while (next_ - head_ >= (uint64_t)WORKSLOTS) {
    if (printerwaits_) printwake_.notify_one();
    waitfinished(lk);
  }
}

// With the lock held: waits until no unfinished slot's destination could
// be the path with key.
void pooled::waitclear(lock& lk, uint32_t key) {
  for (;;) {
    if (!keycount_[keyentry(key)]) return;
    bool busy = false;
    for (uint64_t q = head_; q < next_ && !busy; q++) {
      slotctl* c = ctlof(q);
      if (c->state != SLOT_READY && c->state != SLOT_RUNNING) continue;
      if (!(c->keymask & keybit(key))) continue;
      for (int k = 0; k < c->nkeys && !busy; k++) busy = c->key[k] == key;
    }
    if (!busy) return;
    waitfinished(lk);
  }
}

// With the lock held: waits until the work of every slot handed out is
// done. False when it was done already.
bool pooled::waitall(lock& lk) {
  for (bool waited = false;; waited = true) {
    uint64_t q = head_;
    while (q < next_ && ctlof(q)->state == SLOT_DONE) q++;
    if (q == next_) return waited;
    waitfinished(lk);
  }
}

lines* pooled::walklines() { return &walk_; }

static void holdinto(void* to, logevent ev, DWORD code, const WCHAR* dir,
                     const WCHAR* name) {
  report((lines*)to, ev, code, dir, name);
}

void pooled::pushlines(lines* l) {
  lock lk(mu_);
  waitfree(lk);
  uint64_t seq = next_;
  lk.unlock();
  // The slot at next is the walk's alone until it is handed out.
  lines* out = &slotof(seq)->out;
  lineseach(l, holdinto, out);
  linesclear(l);
  lk.lock();
  slotctl* c = ctlof(seq);
  c->nkeys = 0;
  c->keymask = 0;
  c->after = NOTICKET;
  c->awaited = false;
  next_++;
  markdone(seq);
  assert(ringholds());
}

jobticket pooled::files(filejob* job) {
  // The destinations' paths, for keeping two workers off one file; one
  // that does not fit fails in the job alone.
  uint32_t keys[FILESPERJOB];
  WCHAR dst[PATHBUF];
  WCHAR folder[PATHBUF];
  int n = 0;
  folder[0] = 0;
  wappend(folder, PATHBUF, &n, job->dstroot);
  wappend(folder, PATHBUF, &n, job->rel);
  int nkeys = 0;
  WIN32_FIND_DATAW fd;
  for (int pos = 0; jobget(job, &pos, &fd);)
    keys[nkeys++] =
        foldkey(joinpath(dst, folder, fd.cFileName) ? dst : folder);
  if (!nkeys) keys[nkeys++] = foldkey(folder);  // a listing alone
  lock lk(mu_);
  waitfree(lk);
  uint64_t seq = next_;
  lk.unlock();
  workslot* s = slotof(seq);
  s->job = *job;
  lk.lock();
  for (int k = 0; k < nkeys; k++) waitclear(lk, keys[k]);
  slotctl* c = ctlof(seq);
  c->keymask = 0;
  for (int k = 0; k < nkeys; k++) {
    c->key[k] = keys[k];
    c->keymask |= keybit(keys[k]);
  }
  c->nkeys = nkeys;
  c->after = job->after;
  c->awaited = false;
  if (job->after != NOTICKET && job->after >= head_)
    ctlof(job->after)->awaited = true;
  c->state = SLOT_READY;
  countkeys(c, 1);
  next_++;
  assert(ringholds());
  wakeone();
  return seq;
}

void pooled::waitfor(jobticket t) {
  lock lk(mu_);
  while (!isdone(t)) waitfinished(lk);
}

void pooled::clear(const WCHAR* dst) {
  lock lk(mu_);
  waitclear(lk, foldkey(dst));
}

bool pooled::drain() {
  lock lk(mu_);
  return waitall(lk);
}

bool pooled::slowlookups() {
  return jobtime_.load(std::memory_order_relaxed) >= SLOWJOB;
}

int pooled::listahead(const WCHAR* src, const WCHAR* dst) {
  lock lk(mu_);
  if (!nfree_) return NOLISTING;
  int t = free_[--nfree_];
  liststate_[t] = LIST_RUNNING;  // the walk's while it fills in the folder
  lk.unlock();
  listingbegin(&lists_[t], src, dst);
  lk.lock();
  liststate_[t] = LIST_QUEUED;
  listorder_[t] = listasked_++;
  nqueued_++;
  assert(ringholds());
  wakeone();
  return t;
}

listing* pooled::listed(int t) {
  lock lk(mu_);
  if (liststate_[t] == LIST_QUEUED) {
    // Not begun: quicker made here than waited for.
    liststate_[t] = LIST_RUNNING;
    nqueued_--;
    lk.unlock();
    list_(&lists_[t]);
    lk.lock();
    liststate_[t] = LIST_DONE;
  }
  while (liststate_[t] != LIST_DONE) waitfinished(lk);
  return &lists_[t];
}

void pooled::unlist(int t) {
  lock lk(mu_);
  if (liststate_[t] == LIST_QUEUED) {
    nqueued_--;
  } else {
    while (liststate_[t] != LIST_DONE) waitfinished(lk);
  }
  liststate_[t] = LIST_FREE;
  free_[nfree_++] = t;
  assert(ringholds());
}

void pooled::finish() {
  {
    lock lk(mu_);
    waitall(lk);
    stop_ = true;
  }
  ready_.notify_all();
  printwake_.notify_all();
  for (int i = 0; i < nstarted_; i++) threads_[i].join();
  nstarted_ = 0;
  // The printer stops once every line is printed.
  printerthread_.join();
}
