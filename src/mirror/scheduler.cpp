#include "scheduler.h"

using namespace plat;

// Each line goes to the printer as it comes.
static void printnow(lines* l) { printlines((reporter*)l->owner, l); }

inlinesched::inlinesched(reporter* printer, fileworkfn work)
    : printer_(printer), work_(work) {
  linesbegin(&out_, 1, printnow, printer);
}

lines* inlinesched::walklines() { return &out_; }

jobticket inlinesched::files(filejob* job) {
  work_(job, &out_);
  return NOTICKET;
}

void inlinesched::waitfor(jobticket) {}
void inlinesched::clear(const WCHAR*) {}
bool inlinesched::drain() { return false; }
bool inlinesched::slowlookups() { return false; }
int inlinesched::listahead(const WCHAR*, const WCHAR*) { return NOLISTING; }
listing* inlinesched::listed(int) { return nullptr; }
void inlinesched::unlist(int) {}
void inlinesched::finish() {}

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
