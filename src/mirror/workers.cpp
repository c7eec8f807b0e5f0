#include "workers.h"

#include <chrono>

#include "keys.h"
#include "paths.h"

using namespace plat;

// One of 64 bits for a key: a slot's bits tell at a glance which keys it
// cannot hold.
static uint64_t keybit(uint32_t key) { return (uint64_t)1 << (key >> 26); }

// Two paths that a file system blind to case could take for one have one
// key (keys.h); two others with one key now and then only wait for each
// other.
uint32_t workerskey(const WCHAR* dst) { return foldkey(dst); }

// Adds one line to what a slot holds; false, with nothing added, when it
// does not fit.
static bool hold(heldlines* h, logevent ev, DWORD code, const WCHAR* dir,
                 const WCHAR* name) {
  if (h->n == HELDLINES) return false;
  int d = wlen(dir);
  int m = name ? wlen(name) : 0;
  int need = d + 1 + (name ? m + 1 : 0);
  if (h->used + need > HELDTEXT) return false;
  heldline* l = &h->line[h->n++];
  l->ev = ev;
  l->code = code;
  l->dir = h->used;
  for (int i = 0; i <= d; i++) h->text[h->used++] = dir[i];
  l->name = -1;
  if (name) {
    l->name = h->used;
    for (int i = 0; i <= m; i++) h->text[h->used++] = name[i];
  }
  return true;
}

static void writeheld(reporter* out, heldlines* h) {
  for (int i = 0; i < h->n; i++) {
    const heldline& l = h->line[i];
    reportnow(out, l.ev, l.code, h->text + l.dir,
              l.name < 0 ? nullptr : h->text + l.name);
  }
  h->n = 0;
  h->used = 0;
}

// Waiting and waking, with the lock held: only a thread that waits is
// woken, so that a run of quick jobs costs no system call per job.
static void waitfinished(workers* w, std::unique_lock<std::mutex>& lk) {
  w->finishwaiters++;
  w->finished.wait(lk);
  w->finishwaiters--;
}

static void wakefinished(workers* w) {
  if (w->finishwaiters) w->finished.notify_all();
}

// Whether a sleeping worker is wanted: more jobs wait than there are
// workers awake to take them. Where jobs are quick (a local disk), one or
// two workers keep up with the walk and the rest sleep on; where each is a
// round trip, the jobs pile up and every worker is woken.
static bool needmore(workers* w) {
  return w->sleepers > 0 &&
         w->next - w->taken > (uint64_t)(w->nthreads - w->sleepers);
}

static workslot* slotof(workers* w, uint64_t seq) {
  return &w->slots[seq % WORKSLOTS];
}

static slotctl* ctlof(workers* w, uint64_t seq) {
  return &w->ctl[seq % WORKSLOTS];
}

// On the walk's thread, with the lock held: writes the lines of every done
// slot from the oldest on, up to the first one not done, and frees them.
// The lines are written outside the lock; no one else touches done slots.
static void writedue(workers* w, std::unique_lock<std::mutex>& lk) {
  for (;;) {
    uint64_t end = w->head;
    while (end < w->next && ctlof(w, end)->state == SLOT_DONE) end++;
    if (end == w->head) return;
    uint64_t from = w->head;
    lk.unlock();
    for (uint64_t q = from; q < end; q++) writeheld(w->out, &slotof(w, q)->lines);
    lk.lock();
    for (uint64_t q = from; q < end; q++) ctlof(w, q)->state = SLOT_FREE;
    w->head = end;
    wakefinished(w);
  }
}

// With the lock held: waits, writing what is due, until a slot is free.
static void waitfree(workers* w, std::unique_lock<std::mutex>& lk) {
  for (;;) {
    writedue(w, lk);
    if (w->next - w->head < (uint64_t)WORKSLOTS) return;
    waitfinished(w, lk);
  }
}

// With the lock held: waits, writing what is due, until no unfinished
// slot's destination could be dst.
static void waitclear(workers* w, std::unique_lock<std::mutex>& lk,
                      uint32_t key) {
  for (;;) {
    writedue(w, lk);
    bool busy = false;
    for (uint64_t q = w->head; q < w->next && !busy; q++) {
      slotctl* c = ctlof(w, q);
      if (c->state != SLOT_READY && c->state != SLOT_RUNNING) continue;
      if (!(c->keymask & keybit(key))) continue;
      for (int k = 0; k < c->nkeys && !busy; k++) busy = c->key[k] == key;
    }
    if (!busy) return;
    waitfinished(w, lk);
  }
}

// With the lock held: whether the work of slot seq is done. A slot older
// than the oldest unwritten one is done; any other still has seq.
static bool isdone(workers* w, uint64_t seq) {
  return seq < w->head || ctlof(w, seq)->state == SLOT_DONE;
}

// A job handed over costs a few microseconds of waking and locking; one
// quicker than this is done by the walk itself while nothing is waiting.
static const int64_t INLINEJOB = 100000;  // ns

static void timedwork(workers* w, filejob* job, reporter* rep) {
  auto t0 = std::chrono::steady_clock::now();
  w->work(job, rep);
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now() - t0)
                   .count();
  int64_t avg = w->jobtime.load(std::memory_order_relaxed);
  w->jobtime.store(avg + (ns - avg) / 8, std::memory_order_relaxed);
}

// How far past the oldest slot not started a worker looks for one it may
// start: far enough to reach the next folders' listings, short enough that
// looking costs little.
static const uint64_t LOOKAHEAD = 64;

// With the lock held: the oldest slot handed out that a worker may start
// (not waiting for one whose work is not done), or null. Slots before the
// first one not started are passed over for good.
static bool runnable(workers* w, uint64_t* seq) {
  while (w->taken < w->next && ctlof(w, w->taken)->state != SLOT_READY)
    w->taken++;
  uint64_t end = w->next - w->taken > LOOKAHEAD ? w->taken + LOOKAHEAD : w->next;
  for (uint64_t q = w->taken; q < end; q++) {
    slotctl* c = ctlof(w, q);
    if (c->state == SLOT_READY && (!c->waits || isdone(w, c->after))) {
      *seq = q;
      return true;
    }
  }
  return false;
}

// A worker takes the oldest slot it may start; one waiting for a listing
// is passed over until that listing is done, so no worker sits idle while
// there is work it could do.
static void workerloop(workers* w) {
  std::unique_lock<std::mutex> lk(w->mu);
  for (;;) {
    uint64_t seq;
    if (!runnable(w, &seq)) {
      if (w->stop && w->taken == w->next) return;  // nothing left
      w->sleepers++;
      w->ready.wait(lk);
      w->sleepers--;
      continue;
    }
    slotctl* c = ctlof(w, seq);
    workslot* s = slotof(w, seq);
    c->state = SLOT_RUNNING;
    if (needmore(w)) w->ready.notify_one();
    lk.unlock();
    reporter rep;  // holds the file's lines in its slot
    reportstartheld(&rep, w->out, s);
    timedwork(w, &s->job, &rep);
    lk.lock();
    c->state = SLOT_DONE;
    wakefinished(w);
    // Slots that wait for this one may start now.
    if (c->awaited && w->sleepers) w->ready.notify_one();
  }
}

bool workersinline(workers* w) {
  if (w->jobtime.load(std::memory_order_relaxed) >= INLINEJOB) return false;
  std::unique_lock<std::mutex> lk(w->mu);
  writedue(w, lk);
  return w->head == w->next;
}

void workersrun(workers* w, reporter* rep) {
  timedwork(w, &slotof(w, w->next)->job, rep);
}

bool workersstart(workers* w, int n, reporter* out, fileworkfn work) {
  if (n < 2) return false;
  if (n > MAXWORKERS) n = MAXWORKERS;
  w->head = w->taken = w->next = 0;
  w->stop = false;
  w->sleepers = w->finishwaiters = 0;
  w->jobtime = INLINEJOB;  // unknown: the first jobs are handed over
  w->out = out;
  w->work = work;
  for (int i = 0; i < WORKSLOTS; i++) {
    workslot* s = &w->slots[i];
    w->ctl[i].state = SLOT_FREE;
    s->pool = w;
    s->direct = false;
    s->lines.n = 0;
    s->lines.used = 0;
  }
  w->nthreads = n;
  for (int i = 0; i < n; i++) w->threads[i] = std::thread(workerloop, w);
  out->pool = w;
  return true;
}

filejob* workerstake(workers* w) {
  std::unique_lock<std::mutex> lk(w->mu);
  waitfree(w, lk);
  workslot* s = slotof(w, w->next);
  s->lines.n = 0;
  s->lines.used = 0;
  s->direct = false;
  return &s->job;
}

uint64_t workersgo(workers* w, const uint32_t* keys, int n, uint64_t after) {
  uint64_t seq;
  {
    std::unique_lock<std::mutex> lk(w->mu);
    for (int k = 0; k < n; k++) waitclear(w, lk, keys[k]);
    slotctl* c = ctlof(w, w->next);
    slotof(w, w->next)->seq = seq = w->next;
    c->keymask = 0;
    for (int k = 0; k < n; k++) {
      c->key[k] = keys[k];
      c->keymask |= keybit(keys[k]);
    }
    c->nkeys = n;
    c->waits = after != NOAFTER;
    c->after = after;
    c->awaited = false;
    if (c->waits && after >= w->head) ctlof(w, after)->awaited = true;
    c->state = SLOT_READY;
    w->next++;
    if (needmore(w)) w->ready.notify_one();
  }
  return seq;
}

void workersclear(workers* w, const WCHAR* dst) {
  std::unique_lock<std::mutex> lk(w->mu);
  waitclear(w, lk, workerskey(dst));
}

void workersline(workers* w, logevent ev, DWORD code, const WCHAR* dir,
                 const WCHAR* name) {
  std::unique_lock<std::mutex> lk(w->mu);
  writedue(w, lk);
  if (w->head == w->next) {  // nothing before it is waiting
    lk.unlock();
    reportnow(w->out, ev, code, dir, name);
    return;
  }
  waitfree(w, lk);
  workslot* s = slotof(w, w->next);
  s->lines.n = 0;
  s->lines.used = 0;
  hold(&s->lines, ev, code, dir, name);  // one line always fits
  s->seq = w->next;
  slotctl* c = ctlof(w, w->next);
  c->nkeys = 0;
  c->keymask = 0;
  c->waits = false;
  c->awaited = false;
  c->state = SLOT_DONE;
  w->next++;
  writedue(w, lk);
}

void workershold(workslot* s, logevent ev, DWORD code, const WCHAR* dir,
                 const WCHAR* name) {
  workers* w = s->pool;
  if (!s->direct) {
    if (hold(&s->lines, ev, code, dir, name)) return;
    // More than a slot holds: once every earlier line is out, this file's
    // lines go straight out; nothing later is written before it is done.
    std::unique_lock<std::mutex> lk(w->mu);
    while (w->head != s->seq) waitfinished(w, lk);
    s->direct = true;
    lk.unlock();
    writeheld(w->out, &s->lines);
  }
  reportnow(w->out, ev, code, dir, name);
}

// With the lock held: waits, writing what is due, until every slot handed
// out is written.
static void waitall(workers* w, std::unique_lock<std::mutex>& lk) {
  for (;;) {
    writedue(w, lk);
    if (w->head == w->next) return;
    waitfinished(w, lk);
  }
}

void workerswaitfor(workers* w, uint64_t seq) {
  std::unique_lock<std::mutex> lk(w->mu);
  for (;;) {
    writedue(w, lk);
    if (isdone(w, seq)) return;
    waitfinished(w, lk);
  }
}

void workerswait(workers* w) {
  std::unique_lock<std::mutex> lk(w->mu);
  waitall(w, lk);
}

void workersfinish(workers* w) {
  {
    std::unique_lock<std::mutex> lk(w->mu);
    waitall(w, lk);
    w->stop = true;
  }
  w->ready.notify_all();
  for (int i = 0; i < w->nthreads; i++) w->threads[i].join();
  w->nthreads = 0;
  w->out->pool = nullptr;
}

// report (report.h) lives here, beside what holds lines back: a line goes
// out at once on one thread, and otherwise takes its place in the ring.
void report(reporter* r, logevent ev, DWORD code, const WCHAR* dir,
            const WCHAR* name) {
  if (r->held)
    workershold(r->held, ev, code, dir, name);
  else if (r->pool)
    workersline(r->pool, ev, code, dir, name);
  else
    reportnow(r, ev, code, dir, name);
}

int workercount() {
  WCHAR v[16];
  DWORD n = GetEnvironmentVariableW(WTEXT("BRIMLAKE_THREADS"), v, 16);
  if (n == 0 || n >= 16) return DEFAULTWORKERS;
  int k = 0;
  for (DWORD i = 0; i < n; i++) {
    if (v[i] < '0' || v[i] > '9') return DEFAULTWORKERS;
    if (k <= MAXWORKERS) k = k * 10 + (v[i] - '0');
  }
  if (k < 1) return DEFAULTWORKERS;
  return k > MAXWORKERS ? MAXWORKERS : k;
}
