// The process entry on POSIX: hands the arguments, as the bytes they are,
// to the core. A reader of standard output that goes away must not end the
// run: the write fails instead, and the console layer drops it.
#include <pthread.h>
#include <signal.h>

#include "main.h"

// The walk recurses once per folder level, several KiB a level: a tree as
// deep as the path limit allows needs a few MiB of stack. The Windows build
// reserves 16 MiB for its main thread; here the run gets a thread of its
// own with as much, so that it never depends on the shell's ulimit -s.
namespace {

const size_t WALKSTACK = (size_t)16 << 20;
// The workers' threads handle one file each, with no recursion: their stack
// is what one copy or save needs, and again as much for the layer's
// per-thread state, whatever ulimit -s says.
const size_t WORKERSTACK = (size_t)8 << 20;

struct startargs {
  int argc;
  char** argv;
  int result;
};

void* runcore(void* p) {
  startargs* a = (startargs*)p;
  a->result = brimlakemain(a->argc, a->argv);
  return nullptr;
}

// Runs the core on a thread with the walk's stack; false, with nothing
// run, if no such thread can be had.
bool runonwalkstack(startargs* a) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_t t;
  bool started = pthread_attr_setstacksize(&attr, WALKSTACK) == 0 &&
                 pthread_create(&t, &attr, runcore, a) == 0;
  pthread_attr_destroy(&attr);
  if (started) pthread_join(t, nullptr);
  return started;
}

// Threads started later without a stack size of their own (the workers')
// get WORKERSTACK.
void setworkerstack() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return;
  if (pthread_attr_setstacksize(&attr, WORKERSTACK) == 0)
    pthread_setattr_default_np(&attr);
  pthread_attr_destroy(&attr);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  setworkerstack();
  startargs a = {argc, argv, 0};
  if (!runonwalkstack(&a)) runcore(&a);
  return a.result;
}
