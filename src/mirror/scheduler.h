// How the walk's work gets done. The walk goes through the tree depth
// first on its own thread and calls a scheduler for everything else: the
// jobs of files it hands on, the listings it wants ahead, the waits that
// keep two pieces of work off one destination path, its own lines. The
// scheduler runs the work at once (inlinesched: one thread) or on workers
// (pooled, workers.h), and hands every line to the run's printer in the
// order a run on one thread prints them. The walk knows nothing of which.
#ifndef BRIMLAKE_SCHEDULER_H
#define BRIMLAKE_SCHEDULER_H

#include "filejob.h"
#include "lines.h"
#include "listing.h"
#include "report.h"

// The work itself, which the walk gives the scheduler: the files of one
// job, their lines into out; and the listing of l->src (listingbegin'd)
// with what else it learns of the folder.
typedef void (*fileworkfn)(filejob* job, lines* out);
typedef void (*listworkfn)(listing* l);

// No listing made ahead.
const int NOLISTING = -1;

// How many listings the walk asks for ahead for the folders of one visit:
// a listing takes a worker about as long as the walk takes for a dozen
// folders of files.
const int LISTAHEAD = 16;

class scheduler {
 public:
  virtual ~scheduler() {}

  // Where the walk's own lines go: each takes its place after the lines
  // of every job handed on before it.
  virtual lines* walklines() = 0;

  // Hands on job, done now or later; its lines are printed in their
  // place. Where it was done at once, job holds what the work learnt. The
  // ticket names it for a later job's after.
  virtual jobticket files(filejob* job) = 0;

  // Waits until the work of the job named t is done.
  virtual void waitfor(jobticket t) = 0;

  // Waits until no unfinished job's destination could be dst on a file
  // system blind to case: before the walk makes or looks at dst.
  virtual void clear(const WCHAR* dst) = 0;

  // Waits until the work of every job handed on is done: before the walk
  // looks at what that work may have made. False when there was none.
  virtual bool drain() = 0;

  // Whether lookups in the destination are round trips (a share): then a
  // destination folder that is there is best listed once, ahead of the
  // lookups of its entries.
  virtual bool slowlookups() = 0;

  // Has the source folder src (which fits) listed ahead, where there is
  // room for its listing: a ticket for listed, or NOLISTING. Unless dst is
  // null, the destination folder dst is listed too where src holds
  // folders: the walk then finds what their lookups ask in the cache.
  virtual int listahead(const WCHAR* src, const WCHAR* dst) = 0;

  // The listing with ticket t, once it is made (it is made now, on the
  // walk's thread, if no worker has begun it). It stays the walk's until
  // unlist.
  virtual listing* listed(int t) = 0;

  // Gives back the listing with ticket t, read or not.
  virtual void unlist(int t) = 0;

  // Waits for all the work, prints every line, and stops what it started.
  virtual void finish() = 0;
};

// One thread: every job is done when it is handed on, its lines printed
// as they come; nothing is listed ahead, nothing waits.
class inlinesched : public scheduler {
 public:
  inlinesched(reporter* printer, fileworkfn work);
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

 private:
  reporter* printer_;
  fileworkfn work_;
  lines out_;
};

// The number of workers the environment asks for: BRIMLAKE_THREADS, if it
// is a number from 1 to MAXWORKERS; DEFAULTWORKERS when it is unset or
// anything else.
const int MAXWORKERS = 64;
const int DEFAULTWORKERS = 64;
int workercount();

#endif
