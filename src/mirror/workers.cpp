#include "workers.h"

#include "paths.h"

using namespace plat;

// The key of a destination path: ASCII letters are taken without their
// case, and every code unit beyond ASCII as one and the same, so that two
// names a file system blind to case takes for one always have one key.
// Two other paths with one key now and then only wait for each other.
static WCHAR folded(WCHAR c) {
  if (c >= 'A' && c <= 'Z') return (WCHAR)(c - 'A' + 'a');
  return c > 0x7F ? (WCHAR)0x80 : c;
}

static uint32_t casekey(const WCHAR* s) {
  uint32_t h = 2166136261u;
  for (; *s; s++) h = (h ^ folded(*s)) * 16777619u;
  return h;
}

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

static workslot* slotof(workers* w, uint64_t seq) {
  return &w->slots[seq % WORKSLOTS];
}

// On the walk's thread, with the lock held: writes the lines of every done
// slot from the oldest on, up to the first one not done, and frees them.
// The lines are written outside the lock; no one else touches done slots.
static void writedue(workers* w, std::unique_lock<std::mutex>& lk) {
  for (;;) {
    uint64_t end = w->head;
    while (end < w->next && slotof(w, end)->state == SLOT_DONE) end++;
    if (end == w->head) return;
    uint64_t from = w->head;
    lk.unlock();
    for (uint64_t q = from; q < end; q++) writeheld(w->out, &slotof(w, q)->lines);
    lk.lock();
    for (uint64_t q = from; q < end; q++) slotof(w, q)->state = SLOT_FREE;
    w->head = end;
    w->finished.notify_all();
  }
}

// With the lock held: waits, writing what is due, until a slot is free.
static void waitfree(workers* w, std::unique_lock<std::mutex>& lk) {
  for (;;) {
    writedue(w, lk);
    if (w->next - w->head < (uint64_t)WORKSLOTS) return;
    w->finished.wait(lk);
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
      workslot* s = slotof(w, q);
      busy = (s->state == SLOT_READY || s->state == SLOT_RUNNING) &&
             s->key == key;
    }
    if (!busy) return;
    w->finished.wait(lk);
  }
}

// With the lock held: whether the work of slot seq is done. A slot older
// than the oldest unwritten one is done; any other still has seq.
static bool isdone(workers* w, uint64_t seq) {
  return seq < w->head || slotof(w, seq)->state == SLOT_DONE;
}

// With the lock held: the oldest slot handed out that a worker may start
// (not waiting for one whose work is not done), or null. Slots before the
// first one not started are passed over for good.
static workslot* runnable(workers* w) {
  while (w->taken < w->next && slotof(w, w->taken)->state != SLOT_READY)
    w->taken++;
  for (uint64_t q = w->taken; q < w->next; q++) {
    workslot* s = slotof(w, q);
    if (s->state == SLOT_READY && (!s->waits || isdone(w, s->after))) return s;
  }
  return nullptr;
}

// A worker takes the oldest slot it may start; one waiting for a listing
// is passed over until that listing is done, so no worker sits idle while
// there is work it could do.
static void workerloop(workers* w) {
  std::unique_lock<std::mutex> lk(w->mu);
  for (;;) {
    workslot* s = runnable(w);
    if (!s) {
      if (w->stop && w->taken == w->next) return;  // nothing left
      w->ready.wait(lk);
      continue;
    }
    s->state = SLOT_RUNNING;
    lk.unlock();
    reporter rep;  // holds the file's lines in its slot
    reportstartheld(&rep, w->out, s);
    w->work(&s->job, &rep);
    lk.lock();
    s->state = SLOT_DONE;
    w->finished.notify_all();
    // Slots that wait for this one may start now.
    if (s->awaited) w->ready.notify_all();
  }
}

bool workersstart(workers* w, int n, reporter* out, fileworkfn work) {
  if (n < 2) return false;
  if (n > MAXWORKERS) n = MAXWORKERS;
  w->head = w->taken = w->next = 0;
  w->stop = false;
  w->out = out;
  w->work = work;
  for (int i = 0; i < WORKSLOTS; i++) {
    workslot* s = &w->slots[i];
    s->state = SLOT_FREE;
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

uint64_t workersgo(workers* w, const WCHAR* dst, uint64_t after) {
  uint32_t key = casekey(dst);
  uint64_t seq;
  {
    std::unique_lock<std::mutex> lk(w->mu);
    waitclear(w, lk, key);
    workslot* s = slotof(w, w->next);
    s->key = key;
    s->seq = seq = w->next;
    s->waits = after != NOAFTER;
    s->after = after;
    s->awaited = false;
    if (s->waits && after >= w->head) slotof(w, after)->awaited = true;
    s->state = SLOT_READY;
    w->next++;
  }
  w->ready.notify_one();
  return seq;
}

void workersclear(workers* w, const WCHAR* dst) {
  std::unique_lock<std::mutex> lk(w->mu);
  waitclear(w, lk, casekey(dst));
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
  s->waits = false;
  s->awaited = false;
  s->state = SLOT_DONE;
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
    while (w->head != s->seq) w->finished.wait(lk);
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
    w->finished.wait(lk);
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
