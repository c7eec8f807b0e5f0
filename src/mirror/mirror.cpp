#include "mirror.h"

#include "ids.h"
#include "joins.h"
#include "keys.h"
#include "paths.h"
#include "workers.h"

using namespace plat;

static const WCHAR DOT[] = WTEXT(".");
static const WCHAR DOTDOT[] = WTEXT("..");

// Whether a listing that could not start, with code, only found src to be
// a folder without any entry: that is no failure.
static bool isemptyfolder(const WCHAR* src, DWORD code) {
  if (code != ERROR_FILE_NOT_FOUND && code != ERROR_NO_MORE_FILES) return false;
  DWORD a = GetFileAttributesW(src);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// Whether the destination entry that a folder could not be made at is a
// link (its own attributes, as the attribute query reports them), or is
// reached through one.
static bool islink(const WCHAR* dst) {
  if (GetLastError() == ERROR_CANT_RESOLVE_FILENAME) return true;
  DWORD a = GetFileAttributesW(dst);
  if (a == INVALID_FILE_ATTRIBUTES)
    return GetLastError() == ERROR_CANT_RESOLVE_FILENAME;
  return (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// How often a file that changes while its old copy is saved is looked at.
static const int LOOKS = 3;

// Whether the folder with identity id must not be walked: it is one of its
// own ancestors (a link cycle), the destination root or its
// version-control folder.
static bool mustskip(const FILEID& id, walkroots* roots, const ancestor* up) {
  for (const ancestor* a = up; a; a = a->up)
    if (a->known && sameid(a->id, id)) return true;
  if (!roots->havedst)
    roots->havedst = BlGetFileIdentity(roots->dst, &roots->dstid);
  if (roots->havedst && sameid(roots->dstid, id)) return true;
  // Only a save makes the version-control folder: where it was missing,
  // it is looked for again only once a save has begun since. A folder that
  // is there now and is the version-control folder was made by a save
  // that was counted before it began.
  unsigned saves = roots->saves.load();
  if (!roots->havevc && (!roots->lookedforvc || roots->vcsaves != saves)) {
    roots->havevc = BlGetFileIdentity(roots->vc, &roots->vcid);
    roots->lookedforvc = true;
    roots->vcsaves = saves;
  }
  return roots->havevc && sameid(roots->vcid, id);
}

// Whether saving is on for the files of the source folder src: off where
// it holds the no-version-control marker. If the marker's path does not
// fit, no name in this folder that long could be looked up anyway: saving
// stays on.
static bool versioned(const WCHAR* src) {
  WCHAR marker[PATHBUF];
  return !joinpath(marker, src, MARKERNAME) ||
         GetFileAttributesW(marker) == INVALID_FILE_ATTRIBUTES;
}

// Starts listing src, its first entry into *fd. INVALID_HANDLE_VALUE when
// there is nothing to list: an empty folder, a pattern that does not fit,
// or a failure, which is reported. Not inlined, like syncfile: their
// buffers stay off the stack that each folder level of the walk holds.
[[gnu::noinline]] static HANDLE openlisting(const WCHAR* src,
                                            WIN32_FIND_DATAW* fd,
                                            reporter* rep) {
  // The pattern may exceed a path buffer by its "*.*".
  WCHAR pattern[PATTERNBUF];
  if (!listpattern(pattern, src)) return INVALID_HANDLE_VALUE;
  HANDLE h = FindFirstFileW(pattern, fd);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (!isemptyfolder(src, code))
      report(rep, LOG_COPYFAILED, code, src, nullptr);
  }
  return h;
}

// One folder visit: what each of its entries' steps takes. vc is null
// where the version-control folder's path does not fit. A destination
// folder the walk makes mirrors its source folder (here), the destination
// root the source root; folders above that mirror nothing. parentmade:
// whether the folders above the visit's destination entries have been
// attempted already. dstticks: the clock of dst's file system, once a
// comparison has needed it.
struct visit {
  const WCHAR* src;
  const WCHAR* dst;
  const WCHAR* vc;
  bool versioning;
  bool isroot;
  int depth;  // folders between src and the source root
  origin here;
  bool parentmade;
  DWORD dstticks;
  // What was known of dst, and (on many threads) the listing of dst that
  // its files wait for, once handed out.
  dstknown known;
  uint64_t listing;
  // Counts the saves begun in the run (walkroots).
  std::atomic<unsigned>* saves;
  // On many threads: the job gathering the visit's next files, not yet
  // handed out.
  filejob* batch;
  // The keys of the entries met so far (the walk's own visits alone).
  keyset names;
  // The last save of the visit found its file's folder in the store
  // missing (saveversion).
  bool freshsaves = false;
};

static void wcopy(WCHAR* out, const WCHAR* s) {
  int i = 0;
  for (; s[i]; i++) out[i] = s[i];
  out[i] = 0;
}

static bool listedahead(walkroots* roots, visit* v);

// A source folder met in a visit: made in the destination and walked,
// unless it is one the walk must skip.
static void syncfolder(walkroots* roots, visit* v, const WCHAR* name,
                       const ancestor* self) {
  if (wequal(name, DOT) || wequal(name, DOTDOT) || BlSameName(name, VCNAME))
    return;
  WCHAR srcbuf[PATHBUF];
  WCHAR dstbuf[PATHBUF];
  WCHAR vcbuf[PATHBUF];
  if (!joinpath(srcbuf, v->src, name) || !joinpath(dstbuf, v->dst, name)) {
    report(roots->rep, LOG_COPYFAILED, ERROR_FILENAME_EXCED_RANGE, v->src,
           name);
    return;
  }
  // The folder is walked whenever its destination fits; where its
  // version-control folder's path does not, only its saves fail.
  const WCHAR* subvc =
      v->vc && storefolder(vcbuf, roots->vc, srcbuf + wlen(roots->src))
          ? vcbuf
          : nullptr;
  ancestor node = {{0, 0}, false, self};
  node.known = BlGetFileIdentity(srcbuf, &node.id);
  // A folder that cannot be looked at may be a link to the version-control
  // folder that a save handed out before is about to make: on one thread
  // that save would be done by now, so it is waited for, and asked again.
  if (!node.known && roots->pool) {
    workerswait(roots->pool);
    node.known = BlGetFileIdentity(srcbuf, &node.id);
  }
  if (node.known && mustskip(node.id, roots, self)) return;
  makeparentonce(dstbuf, &v->here, &v->parentmade);
  // A file handed out before whose destination could be this folder's (on
  // a file system blind to case) is done first, as on one thread.
  if (roots->pool) {
    workersclear(roots->pool, dstbuf);
  }
  // In a destination folder that was there, its folders most likely are
  // too: one that is there as a folder (not a link) is looked at, not made
  // again, one lookup where a make would fail and what is there be looked
  // at. Where a lookup is a round trip, they are looked at once the
  // folder's listing is in, which answers for them at no round trip.
  if (v->known == DST_THERE) {
    if (roots->pool && listedahead(roots, v))
      workerswaitfor(roots->pool, v->listing);
    DWORD a = GetFileAttributesW(dstbuf);
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) &&
        !(a & FILE_ATTRIBUTE_REPARSE_POINT)) {
      syncdir(srcbuf, dstbuf, subvc, roots, &node, DST_THERE);
      return;
    }
  }
  dstknown known = DST_MADE;
  if (!BlCreateFolderLike(dstbuf, srcbuf)) {
    known = GetLastError() == ERROR_ALREADY_EXISTS ? DST_THERE : DST_UNKNOWN;
    // A link in the destination where the source has a folder (planted by
    // whoever else can write there) is not entered: one red line names it,
    // and its subtree is left out.
    if (islink(dstbuf)) {
      report(roots->rep, LOG_COPYFAILED, ERROR_CANT_RESOLVE_FILENAME, dstbuf,
             nullptr);
      return;
    }
  }
  syncdir(srcbuf, dstbuf, subvc, roots, &node, known);
}

// The paths of one file: its source, its destination, and the version
// path its old copy is saved under.
struct filepaths {
  WCHAR src[PATHBUF];
  WCHAR dst[PATHBUF];
  WCHAR vc[PATHBUF];
};

// What one look at a file's destination decided.
enum lookresult {
  LOOK_UNCHANGED,  // it holds the source's time: nothing to do
  LOOK_FAILED,     // reported: the destination stays as it is
  LOOK_CHANGED,    // it changed while its old copy was saved
  LOOK_COPY,       // the source is to be copied over it
};

// Compares the destination of file p with its source (srcfd) and, where
// it must be overwritten, saves its old copy; *saved says how.
static lookresult lookonce(reporter* rep, clocks* ck, visit* v,
                           const WIN32_FIND_DATAW& srcfd, filepaths* p,
                           saveresult* saved) {
  *saved = SAVE_NONE;
  WIN32_FIND_DATAW dstfd;
  // Only "not found" means missing: a destination that cannot be looked
  // at for any other reason is neither saved nor overwritten.
  bool exists = GetFileAttributesExW(p->dst, GetFileExInfoStandard, &dstfd);
  // A link where the source has a file is never unchanged, and is left as
  // it is: saving it would keep a link rather than the old content, and
  // reading through it would bring someone else's file into the store.
  if (exists && (dstfd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    report(rep, LOG_COPYFAILED, ERROR_CANT_RESOLVE_FILENAME, p->dst, nullptr);
    return LOOK_FAILED;
  }
  if (!exists) {
    DWORD code = GetLastError();
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
      report(rep, LOG_COPYFAILED, code, p->src, nullptr);
      return LOOK_FAILED;
    }
    dstfd.ftLastWriteTime.dwLowDateTime = 0;
    dstfd.ftLastWriteTime.dwHighDateTime = 0;
  }
  // A missing destination always counts as changed, whatever the source's
  // time. An existing one is unchanged when it has the source's size and
  // holds the source's time as its file system stores it: a size that
  // differs is a change on every clock.
  if (exists && samesize(&srcfd, &dstfd) &&
      sametimein(ck, v->dst, &v->dstticks, srcfd.ftLastWriteTime,
                 dstfd.ftLastWriteTime))
    return LOOK_UNCHANGED;
  if (!v->versioning || !exists) return LOOK_COPY;
  // Nothing is saved for a source that no copy could read.
  if (!BlIsRegularFile(p->src)) {
    DWORD code = GetLastError();
    report(rep, LOG_COPYFAILED, code, p->src, nullptr);
    return LOOK_FAILED;
  }
  WCHAR aside[PATHBUF];
  const WCHAR* vc = v->isroot && v->vc
                        ? counterpartfolder(aside, v->vc, srcfd.cFileName)
                        : v->vc;
  // Counted before it begins: a folder that the walk finds to be the
  // version-control folder made by this save finds the count changed.
  v->saves->fetch_add(1);
  *saved = saveversion(rep, ck, vc, srcfd.cFileName, &dstfd, p->dst, p->vc,
                       v->src, v->depth, &v->freshsaves);
  if (*saved == SAVE_FAILED) return LOOK_FAILED;
  return *saved == SAVE_CHANGED ? LOOK_CHANGED : LOOK_COPY;
}

// lookonce, again while something else is writing the destination as its
// old copy is saved: a few times, then the file is left alone (reported).
static lookresult lookagain(reporter* rep, clocks* ck, visit* v,
                            const WIN32_FIND_DATAW& srcfd, filepaths* p,
                            saveresult* saved) {
  for (int look = 1;; look++) {
    lookresult r = lookonce(rep, ck, v, srcfd, p, saved);
    if (r != LOOK_CHANGED) return r;
    if (look == LOOKS) {
      report(rep, LOG_BACKUPFAILED, ERROR_SHARING_VIOLATION, p->dst, nullptr);
      return LOOK_FAILED;
    }
  }
}

// What became of one file. The walk needs no more than that each failure
// was reported; a caller that runs files on worker threads collects it.
enum syncoutcome {
  SYNC_UNCHANGED,  // the destination holds the source's time already
  SYNC_DONE,       // copied (its old copy saved first, where kept)
  SYNC_FAILED,     // reported, the destination left as it was
};

// A source file met in visit v (its listing entry srcfd): compared with
// its destination, the old copy saved, the source copied over it. Every
// failure is reported to rep; ck holds the destination clocks. Takes
// everything it needs from its arguments.
[[gnu::noinline]] static syncoutcome syncfile(reporter* rep, clocks* ck,
                                              visit* v,
                                              const WIN32_FIND_DATAW& srcfd) {
  const WCHAR* name = srcfd.cFileName;
  // A file in the source root named like the version-control folder would
  // take that folder's place in the destination.
  if (v->isroot && BlSameName(name, VCNAME)) {
    report(rep, LOG_COPYFAILED, ERROR_ALREADY_EXISTS, v->src, name);
    return SYNC_FAILED;
  }
  filepaths p;
  if (!joinpath(p.src, v->src, name) || !joinpath(p.dst, v->dst, name)) {
    report(rep, LOG_COPYFAILED, ERROR_FILENAME_EXCED_RANGE, v->src, name);
    return SYNC_FAILED;
  }
  saveresult saved = SAVE_NONE;
  lookresult r = lookagain(rep, ck, v, srcfd, &p, &saved);
  if (r == LOOK_UNCHANGED) return SYNC_UNCHANGED;
  if (r != LOOK_COPY) return SYNC_FAILED;
  makeparentonce(p.dst, &v->here, &v->parentmade);
  if (CopyFileW(p.src, p.dst, FALSE)) {
    report(rep, LOG_SYNCED, 0, p.src, nullptr);
    return SYNC_DONE;
  }
  DWORD code = GetLastError();
  // The store and the mirror never share a file.
  if (saved == SAVE_LINKED) unsave(p.vc, p.dst, true);
  report(rep, LOG_COPYFAILED, code, p.src, nullptr);
  return SYNC_FAILED;
}

// Hands out the files gathered in v's job, if there are any: before
// anything else of the walk's, so that their lines keep their place.
static void flushbatch(walkroots* roots, visit* v) {
  filejob* j = v->batch;
  if (!j) return;
  v->batch = nullptr;
  // Where jobs are quick, the walk does this one itself, and a listing
  // ahead of lookups that cost no round trip would only cost.
  if (workersinline(roots->pool)) {
    j->prefetch = false;
    workersrun(roots->pool, roots->rep);
    return;
  }
  // The destinations' paths, for keeping two workers off one file; one
  // that does not fit fails in the job alone.
  uint32_t keys[FILESPERJOB];
  WCHAR dstbuf[PATHBUF];
  for (int i = 0; i < j->nfiles; i++)
    keys[i] = workerskey(joinpath(dstbuf, v->dst, j->fd[i].cFileName)
                             ? dstbuf
                             : v->dst);
  // The job that lists the folder waits for nothing; the folder's later
  // jobs wait for it.
  uint64_t seq = workersgo(roots->pool, keys, j->nfiles,
                           j->prefetch ? NOAFTER : v->listing);
  if (j->prefetch) v->listing = seq;
}

// A file of visit v for the workers, gathered with the files next to it
// into one job. The job holds the visit's folder below the roots; the
// workers share nothing of the walk's but the clocks and the count of
// saves. The first job of a destination folder that was there already
// lists the folder before its files, and the folder's later jobs wait for
// it: one listing instead of a lookup per file where each is a round trip.
static void handout(walkroots* roots, visit* v, const WIN32_FIND_DATAW& fd) {
  if (v->batch && v->batch->nfiles == FILESPERJOB) flushbatch(roots, v);
  if (!v->batch) {
    const WCHAR* rel = v->src + wlen(roots->src);
    filejob* j = workerstake(roots->pool);
    j->prefetch = v->known == DST_THERE && v->listing == NOAFTER;
    wcopy(j->rel, rel);
    j->srcroot = roots->src;
    j->dstroot = roots->dst;
    j->vcroot = roots->vc;
    j->vc = v->vc != nullptr;
    j->versioning = v->versioning;
    j->isroot = v->isroot;
    j->depth = v->depth;
    j->parentmade = v->parentmade;
    j->dstticks = v->dstticks;
    j->nfiles = 0;
    j->ck = &roots->clk;
    j->saves = v->saves;
    v->batch = j;
  }
  v->batch->fd[v->batch->nfiles++] = fd;
}

// Hands out the listing of v's destination folder, if it is there and no
// job of the visit has listed it yet, unless jobs are quick (then it is not
// wanted). True when there is a listing to wait for.
static bool listedahead(walkroots* roots, visit* v) {
  if (v->known != DST_THERE) return false;
  if (v->listing != NOAFTER) return true;
  if (workersinline(roots->pool)) return false;
  flushbatch(roots, v);
  const WCHAR* rel = v->src + wlen(roots->src);
  filejob* j = workerstake(roots->pool);
  j->prefetch = true;
  wcopy(j->rel, rel);
  j->srcroot = roots->src;
  j->dstroot = roots->dst;
  j->vcroot = roots->vc;
  j->vc = false;
  j->nfiles = 0;
  uint32_t key = workerskey(v->dst);
  v->listing = workersgo(roots->pool, &key, 1);
  return true;
}

// root followed by rel, into out: it fit when the walk made it.
static void underroot(WCHAR* out, const WCHAR* root, const WCHAR* rel) {
  int n = 0;
  out[0] = 0;
  wappend(out, PATHBUF, &n, root);
  wappend(out, PATHBUF, &n, rel);
}

void filework(filejob* j, reporter* rep) {
  WCHAR src[PATHBUF], dst[PATHBUF], vc[PATHBUF];
  underroot(dst, j->dstroot, j->rel);
  // A listing that fails costs nothing but the lookups it would have
  // saved: each file looks its destination up as ever.
  if (j->prefetch) (void)BlPrefetchFolder(dst);
  underroot(src, j->srcroot, j->rel);
  // Where the walk's own path fit, this one does: it is composed alike.
  if (j->vc) (void)storefolder(vc, j->vcroot, j->rel);
  visit v = {src,         dst,         j->vc ? vc : nullptr, j->versioning,
             j->isroot,   j->depth,    {src, 1, j->depth},   j->parentmade,
             j->dstticks, DST_UNKNOWN, NOAFTER,              j->saves,
             nullptr,     {0, 0, 0, false}};
  for (int i = 0; i < j->nfiles; i++) (void)syncfile(rep, j->ck, &v, j->fd[i]);
}

// Whether the entry fd of visit v is a later name for a destination entry
// that an earlier name of v's has taken: then nothing of it is mirrored.
// Only a name with the key of an earlier one is asked about, once the work
// of the earlier ones is done; any other costs nothing.
static bool takenearlier(walkroots* roots, visit* v,
                         const WIN32_FIND_DATAW& fd) {
  if (!claimsentry(fd, v->isroot)) return false;
  uint32_t key = foldkey(fd.cFileName);
  if (!keysmet(&v->names, key)) return false;
  if (roots->pool) {
    flushbatch(roots, v);
    WCHAR dstbuf[PATHBUF];
    if (joinpath(dstbuf, v->dst, fd.cFileName))
      workersclear(roots->pool, dstbuf);
    else
      workerswait(roots->pool);
  }
  return joinedearlier(v->src, v->dst, fd.cFileName, key, v->isroot);
}

void syncdir(const WCHAR* src, const WCHAR* dst, const WCHAR* vc,
             walkroots* roots, const ancestor* self, dstknown known) {
  int depth = 0;
  for (const ancestor* a = self; a && a->up; a = a->up) depth++;
  // Where the destination folder is known to be there, nothing above the
  // visit's entries needs making.
  visit v = {src, dst, vc, versioned(src), !self->up, depth,
             {src, 1, depth}, known != DST_UNKNOWN, 0, known, NOAFTER,
             &roots->saves, nullptr, {0, 0, 0, false}};
  WIN32_FIND_DATAW fd;
  HANDLE h = openlisting(src, &fd, roots->rep);
  if (h == INVALID_HANDLE_VALUE) return;
  keysbegin(&v.names);
  do {
    if (takenearlier(roots, &v, fd)) {
      report(roots->rep, LOG_COPYFAILED, ERROR_ALREADY_EXISTS, src,
             fd.cFileName);
    } else if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      if (roots->pool) flushbatch(roots, &v);
      syncfolder(roots, &v, fd.cFileName, self);
    } else if (roots->pool) {
      handout(roots, &v, fd);
    } else {
      (void)syncfile(roots->rep, &roots->clk, &v, fd);
    }
  } while (FindNextFileW(h, &fd));
  // The listing broke off: what it did not deliver is missing below dst.
  DWORD code = GetLastError();
  if (roots->pool) flushbatch(roots, &v);
  if (code != ERROR_NO_MORE_FILES)
    report(roots->rep, LOG_COPYFAILED, code, src, nullptr);
  FindClose(h);
  keysend(&v.names);
}
