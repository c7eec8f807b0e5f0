#include "lines.h"

#include <new>

#include "paths.h"

using namespace plat;

static void chunkbegin(heldchunk* c) {
  c->n = 0;
  c->used = 0;
  c->more = nullptr;
}

void linesbegin(lines* l, int room, spillfn spill, void* owner) {
  chunkbegin(&l->first);
  l->last = &l->first;
  l->room = room;
  l->spill = spill;
  l->owner = owner;
}

void linesclear(lines* l) {
  heldchunk* c = l->first.more;
  while (c) {
    heldchunk* next = c->more;
    delete c;
    c = next;
  }
  chunkbegin(&l->first);
  l->last = &l->first;
}

bool linesempty(const lines* l) { return l->first.n == 0; }

// Adds one line to a chunk; false, with nothing added, when it does not
// fit.
static bool hold(heldchunk* h, logevent ev, DWORD code, const WCHAR* dir,
                 const WCHAR* name) {
  if (h->n == HELDLINES) return false;
  int d = wlen(dir);
  int m = name ? wlen(name) : 0;
  int need = d + 1 + (name ? m + 1 : 0);
  if (h->used + need > HELDTEXT) return false;
  heldline* line = &h->line[h->n++];
  line->ev = ev;
  line->code = code;
  line->dir = h->used;
  for (int i = 0; i <= d; i++) h->text[h->used++] = dir[i];
  line->name = -1;
  if (name) {
    line->name = h->used;
    for (int i = 0; i <= m; i++) h->text[h->used++] = name[i];
  }
  return true;
}

static int count(const lines* l) {
  int n = 0;
  for (const heldchunk* c = &l->first; c; c = c->more) n += c->n;
  return n;
}

void report(lines* l, logevent ev, DWORD code, const WCHAR* dir,
            const WCHAR* name) {
  if (!hold(l->last, ev, code, dir, name)) {
    // A line always fits an empty chunk (HELDTEXT).
    heldchunk* c = new heldchunk;
    chunkbegin(c);
    l->last->more = c;
    l->last = c;
    hold(c, ev, code, dir, name);
  }
  if (l->room > 0 && count(l) >= l->room) l->spill(l);
}

void lineseach(const lines* l, lineeachfn fn, void* to) {
  for (const heldchunk* c = &l->first; c; c = c->more)
    for (int i = 0; i < c->n; i++) {
      const heldline& h = c->line[i];
      fn(to, h.ev, h.code, c->text + h.dir,
         h.name < 0 ? nullptr : c->text + h.name);
    }
}
