#include "mirror.h"

#include "ids.h"
#include "joins.h"
#include "keys.h"
#include "paths.h"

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

// Whether the listing entry fd is a folder that the walk enters, as far as
// its name tells: not "." or "..", nor the version-control folder.
static bool walkedfolder(const WIN32_FIND_DATAW& fd) {
  const WCHAR* name = fd.cFileName;
  return (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
         !wequal(name, DOT) && !wequal(name, DOTDOT) &&
         !BlSameName(name, VCNAME);
}

// One folder visit: what the walk's steps take for each of its entries. vc
// is null where the version-control folder's path does not fit. A
// destination folder the walk makes mirrors its source folder (here), the
// destination root the source root; folders above that mirror nothing.
// parentmade: whether the folders above the visit's destination entries
// have been attempted already. dstticks: the clock of dst's file system,
// once a comparison has needed it.
struct visit {
  const WCHAR* src;
  const WCHAR* dst;
  const WCHAR* vc;
  bool versioning;
  bool isroot;
  int depth;  // folders between src and the source root
  origin here;
  bool parentmade;
  plat::DWORD dstticks;
  bool freshsaves;  // the last save found its file's folder in the store missing
  // What was known of dst, and the job that lists dst ahead of its files,
  // once there is one.
  dstknown known;
  jobticket dstlisting;
  bool dstlisted;  // dst was listed with the source listing made ahead
  // The keys of the entries met so far.
  keyset names;
  // The source listing: made ahead (list, read up to pos), or else listed
  // here through h.
  int ticket;
  listing* list;
  int pos;
  HANDLE h;
  // The folders of the listing asked for ahead, in its order: the byte
  // position of each one's entry and its ticket, from first on, n of them;
  // and how far the listing has been looked through for them.
  int aheadpos[LISTAHEAD];
  int aheadticket[LISTAHEAD];
  int aheadfirst, naheads;
  int scanned;
};

static void wcopy(WCHAR* out, const WCHAR* s) {
  int i = 0;
  for (; s[i]; i++) out[i] = s[i];
  out[i] = 0;
}

// Hands on the files gathered for v, if there are any: before anything
// else of the walk's, so that their lines keep their place. What the work
// learnt comes back where it was done at once.
static void flushbatch(walkroots* roots, visit* v) {
  filejob* j = &roots->batch;
  if (!j->nfiles) return;
  // The job that lists the folder waits for nothing; the folder's later
  // jobs wait for it.
  j->after = j->prefetch ? NOTICKET : v->dstlisting;
  jobticket t = roots->sched->files(j);
  if (j->prefetch) v->dstlisting = t;
  v->parentmade = j->parentmade;
  v->dstticks = j->dstticks;
  v->freshsaves = j->freshsaves;
  j->nfiles = 0;
  j->used = 0;
}

// What the walk says itself: after the files gathered before it.
static void walkreport(walkroots* roots, visit* v, logevent ev, DWORD code,
                       const WCHAR* dir, const WCHAR* name) {
  if (v) flushbatch(roots, v);
  report(roots->sched->walklines(), ev, code, dir, name);
}

// The job for the next files of v: everything their work needs of the
// visit. The first job of a destination folder that was there lists the
// folder before its files where lookups are round trips, and the folder's
// later jobs wait for it: one listing instead of a lookup per file.
static void jobbegin(walkroots* roots, visit* v, filejob* j) {
  j->prefetch = v->known == DST_THERE && v->dstlisting == NOTICKET &&
                !v->dstlisted && roots->sched->slowlookups();
  j->after = NOTICKET;
  wcopy(j->rel, v->src + wlen(roots->src));
  j->srcroot = roots->src;
  j->dstroot = roots->dst;
  j->vcroot = roots->vc;
  j->vc = v->vc != nullptr;
  j->versioning = v->versioning;
  j->isroot = v->isroot;
  j->depth = v->depth;
  j->parentmade = v->parentmade;
  j->dstticks = v->dstticks;
  j->freshsaves = v->freshsaves;
  j->nfiles = 0;
  j->used = 0;
  j->ck = &roots->clk;
  j->saves = &roots->saves;
}

// A file of visit v, gathered with the files next to it into one job.
static void handout(walkroots* roots, visit* v, const WIN32_FIND_DATAW& fd) {
  filejob* j = &roots->batch;
  if (j->nfiles && !jobput(j, fd)) flushbatch(roots, v);
  if (!j->nfiles) {
    jobbegin(roots, v, j);
    jobput(j, fd);  // one always fits
  }
}

// Has v's destination folder listed ahead of its lookups, if it is there,
// lookups are round trips and no job of the visit has listed it yet. True
// when there is a listing to wait for.
static bool listedahead(walkroots* roots, visit* v) {
  if (v->known != DST_THERE || v->dstlisted) return false;
  if (v->dstlisting != NOTICKET) return true;
  if (!roots->sched->slowlookups()) return false;
  flushbatch(roots, v);
  filejob* j = &roots->batch;
  jobbegin(roots, v, j);
  j->prefetch = true;
  v->dstlisting = roots->sched->files(j);
  return true;
}

static void visitfolder(const WCHAR* src, const WCHAR* dst, const WCHAR* vc,
                        walkroots* roots, const ancestor* self,
                        dstknown known, int ticket);

// A source folder met in a visit: made in the destination and walked,
// unless it is one the walk must skip. ticket: its listing asked for ahead,
// or NOLISTING; it is the visit's to give back.
static void syncfolder(walkroots* roots, visit* v, const WCHAR* name,
                       const ancestor* self, int ticket) {
  scheduler* sched = roots->sched;
  WCHAR srcbuf[PATHBUF];
  WCHAR dstbuf[PATHBUF];
  WCHAR vcbuf[PATHBUF];
  if (!joinpath(srcbuf, v->src, name) || !joinpath(dstbuf, v->dst, name)) {
    walkreport(roots, v, LOG_COPYFAILED, ERROR_FILENAME_EXCED_RANGE, v->src,
               name);
    return;
  }
  flushbatch(roots, v);
  // The folder is walked whenever its destination fits; where its
  // version-control folder's path does not, only its saves fail.
  const WCHAR* subvc =
      v->vc && storefolder(vcbuf, roots->vc, srcbuf + wlen(roots->src))
          ? vcbuf
          : nullptr;
  ancestor node = {{0, 0}, false, self};
  if (ticket != NOLISTING) {
    listing* l = sched->listed(ticket);
    node.known = l->known;
    node.id = l->id;
  } else {
    node.known = BlGetFileIdentity(srcbuf, &node.id);
  }
  // A folder that cannot be looked at may be a link to the version-control
  // folder that a save handed on before is about to make: on one thread
  // that save would be done by now, so it is waited for, and asked again;
  // a listing made ahead of it is not used.
  if (!node.known) {
    bool ahead = ticket != NOLISTING;
    if (ahead) sched->unlist(ticket);
    ticket = NOLISTING;
    if (sched->drain() || ahead)
      node.known = BlGetFileIdentity(srcbuf, &node.id);
  }
  if (node.known && mustskip(node.id, roots, self)) {
    if (ticket != NOLISTING) sched->unlist(ticket);
    return;
  }
  makeparentonce(dstbuf, &v->here, &v->parentmade);
  // A file handed on before whose destination could be this folder's (on
  // a file system blind to case) is done first, as on one thread.
  sched->clear(dstbuf);
  // In a destination folder that was there, its folders most likely are
  // too: one that is there as a folder (not a link) is looked at, not made
  // again, one lookup where a make would fail and what is there be looked
  // at. Where a lookup is a round trip, they are looked at once the
  // folder's listing is in, which answers for them at no round trip.
  if (v->known == DST_THERE) {
    if (listedahead(roots, v)) sched->waitfor(v->dstlisting);
    DWORD a = GetFileAttributesW(dstbuf);
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) &&
        !(a & FILE_ATTRIBUTE_REPARSE_POINT)) {
      visitfolder(srcbuf, dstbuf, subvc, roots, &node, DST_THERE, ticket);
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
      if (ticket != NOLISTING) sched->unlist(ticket);
      walkreport(roots, v, LOG_COPYFAILED, ERROR_CANT_RESOLVE_FILENAME,
                 dstbuf, nullptr);
      return;
    }
  }
  visitfolder(srcbuf, dstbuf, subvc, roots, &node, known, ticket);
}

// The folders a job's files lie in, composed from the roots and the job's
// folder below them.
struct jobfolders {
  WCHAR src[PATHBUF];
  WCHAR dst[PATHBUF];
  WCHAR vc[PATHBUF];
  const WCHAR* vcp;  // vc, or null where its path would not fit
  origin here;
};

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
static lookresult lookonce(lines* out, filejob* j, jobfolders* f,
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
    report(out, LOG_COPYFAILED, ERROR_CANT_RESOLVE_FILENAME, p->dst, nullptr);
    return LOOK_FAILED;
  }
  if (!exists) {
    DWORD code = GetLastError();
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
      report(out, LOG_COPYFAILED, code, p->src, nullptr);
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
      sametimein(j->ck, f->dst, &j->dstticks, srcfd.ftLastWriteTime,
                 dstfd.ftLastWriteTime))
    return LOOK_UNCHANGED;
  if (!j->versioning || !exists) return LOOK_COPY;
  // Nothing is saved for a source that no copy could read.
  if (!BlIsRegularFile(p->src)) {
    DWORD code = GetLastError();
    report(out, LOG_COPYFAILED, code, p->src, nullptr);
    return LOOK_FAILED;
  }
  WCHAR aside[PATHBUF];
  const WCHAR* vc = j->isroot && f->vcp
                        ? counterpartfolder(aside, f->vcp, srcfd.cFileName)
                        : f->vcp;
  // Counted before it begins: a folder that the walk finds to be the
  // version-control folder made by this save finds the count changed.
  j->saves->fetch_add(1);
  *saved = saveversion(out, j->ck, vc, srcfd.cFileName, &dstfd, p->dst, p->vc,
                       f->src, j->depth, &j->freshsaves);
  if (*saved == SAVE_FAILED) return LOOK_FAILED;
  return *saved == SAVE_CHANGED ? LOOK_CHANGED : LOOK_COPY;
}

// lookonce, again while something else is writing the destination as its
// old copy is saved: a few times, then the file is left alone (reported).
static lookresult lookagain(lines* out, filejob* j, jobfolders* f,
                            const WIN32_FIND_DATAW& srcfd, filepaths* p,
                            saveresult* saved) {
  for (int look = 1;; look++) {
    lookresult r = lookonce(out, j, f, srcfd, p, saved);
    if (r != LOOK_CHANGED) return r;
    if (look == LOOKS) {
      report(out, LOG_BACKUPFAILED, ERROR_SHARING_VIOLATION, p->dst, nullptr);
      return LOOK_FAILED;
    }
  }
}

// A source file of job j (its listing entry srcfd): compared with its
// destination, the old copy saved, the source copied over it. Every
// failure is reported to out, each file's one line at most.
[[gnu::noinline]] static void syncfile(lines* out, filejob* j, jobfolders* f,
                                       const WIN32_FIND_DATAW& srcfd) {
  const WCHAR* name = srcfd.cFileName;
  // A file in the source root named like the version-control folder would
  // take that folder's place in the destination.
  if (j->isroot && BlSameName(name, VCNAME)) {
    report(out, LOG_COPYFAILED, ERROR_ALREADY_EXISTS, f->src, name);
    return;
  }
  filepaths p;
  if (!joinpath(p.src, f->src, name) || !joinpath(p.dst, f->dst, name)) {
    report(out, LOG_COPYFAILED, ERROR_FILENAME_EXCED_RANGE, f->src, name);
    return;
  }
  saveresult saved = SAVE_NONE;
  lookresult r = lookagain(out, j, f, srcfd, &p, &saved);
  if (r != LOOK_COPY) return;
  makeparentonce(p.dst, &f->here, &j->parentmade);
  if (CopyFileW(p.src, p.dst, FALSE)) {
    report(out, LOG_SYNCED, 0, p.src, nullptr);
    return;
  }
  DWORD code = GetLastError();
  // The store and the mirror never share a file.
  if (saved == SAVE_LINKED) unsave(p.vc, p.dst, true);
  report(out, LOG_COPYFAILED, code, p.src, nullptr);
}

// root followed by rel, into out: it fit when the walk made it.
static void underroot(WCHAR* out, const WCHAR* root, const WCHAR* rel) {
  int n = 0;
  out[0] = 0;
  wappend(out, PATHBUF, &n, root);
  wappend(out, PATHBUF, &n, rel);
}

void filework(filejob* j, lines* out) {
  jobfolders f;
  underroot(f.dst, j->dstroot, j->rel);
  // A listing that fails costs nothing but the lookups it would have
  // saved: each file looks its destination up as ever.
  if (j->prefetch) (void)BlPrefetchFolder(f.dst);
  underroot(f.src, j->srcroot, j->rel);
  // Where the walk's own path fit, this one does: it is composed alike.
  f.vcp = j->vc && storefolder(f.vc, j->vcroot, j->rel) ? f.vc : nullptr;
  f.here = {f.src, 1, j->depth};
  WIN32_FIND_DATAW fd;
  for (int pos = 0; jobget(j, &pos, &fd);) syncfile(out, j, &f, fd);
}

void listwork(listing* l) {
  l->known = BlGetFileIdentity(l->src, &l->id);
  l->versioning = versioned(l->src);
  // The pattern may exceed a path buffer by its "*.*".
  WCHAR pattern[PATTERNBUF];
  WIN32_FIND_DATAW fd;
  if (!listpattern(pattern, l->src)) return;  // empty: nothing to list
  HANDLE h = FindFirstFileW(pattern, &fd);
  if (h == INVALID_HANDLE_VALUE) {
    l->code = GetLastError();
    l->empty = isemptyfolder(l->src, l->code);
    return;
  }
  l->listed = true;
  bool folders = false;
  for (;;) {
    folders = folders || walkedfolder(fd);
    if (!listingput(l, fd)) break;  // too many: the walk lists them itself
    if (!FindNextFileW(h, &fd)) {
      l->code = GetLastError();
      l->whole = true;
      break;
    }
  }
  FindClose(h);
  // The walk looks up each of these folders in the destination before it
  // enters it: with the destination folder listed now, ahead of the walk,
  // those lookups are answered from the cache the listing filled, and the
  // walk does not wait a round trip for each folder's listing in turn.
  // Files alone are looked up by the jobs, which list the folder first.
  if (folders && l->dst[0]) l->dstlisted = BlPrefetchFolder(l->dst);
}

// Whether the destination folders of v and of its folders are listed
// with their source listings made ahead: where that pays, where v's
// destination folder was there, so its folders most likely are too, and
// lookups are round trips.
static bool dstahead(walkroots* roots, const visit* v) {
  return v->known == DST_THERE && roots->sched->slowlookups();
}

// Starts reading v's source listing: the one made ahead (ticket), or else
// one asked for now, so that the visit's folders can be listed ahead, or
// else, where none could be made or it did not hold every entry, the
// walk's own. False when there is nothing to read: an empty folder, a
// pattern that does not fit, or a failure, which is reported.
static bool readbegin(walkroots* roots, visit* v) {
  scheduler* sched = roots->sched;
  if (v->ticket == NOLISTING)
    v->ticket = sched->listahead(v->src, dstahead(roots, v) ? v->dst : nullptr);
  if (v->ticket != NOLISTING) {
    listing* l = sched->listed(v->ticket);
    v->versioning = l->versioning;
    // Listed for a destination folder that the walk has since found there.
    v->dstlisted = l->dstlisted && v->known == DST_THERE;
    if (l->listed && l->whole) {
      v->list = l;
      return true;
    }
    if (!l->listed) {
      if (l->code && !l->empty)
        walkreport(roots, nullptr, LOG_COPYFAILED, l->code, v->src, nullptr);
      return false;
    }
    // Too many entries to hold: the walk lists them itself.
    sched->unlist(v->ticket);
    v->ticket = NOLISTING;
  } else {
    v->versioning = versioned(v->src);
  }
  WCHAR pattern[PATTERNBUF];
  return listpattern(pattern, v->src);
}

// The next entry of v's listing into *fd, at byte position *at of the
// listing made ahead (-1 for one the walk lists itself); false at its end
// or where it broke off, with *code why (ERROR_NO_MORE_FILES at its end).
static bool readnext(visit* v, WIN32_FIND_DATAW* fd, int* at, DWORD* code) {
  *at = -1;
  if (v->list) {
    *at = v->pos;
    if (listingget(v->list, &v->pos, fd)) return true;
    *at = -1;
    *code = v->list->code;
    return false;
  }
  if (v->h == INVALID_HANDLE_VALUE) {
    WCHAR pattern[PATTERNBUF];
    listpattern(pattern, v->src);
    v->h = FindFirstFileW(pattern, fd);
    if (v->h != INVALID_HANDLE_VALUE) return true;
    *code = GetLastError();
    if (isemptyfolder(v->src, *code)) *code = ERROR_NO_MORE_FILES;
    return false;
  }
  if (FindNextFileW(v->h, fd)) return true;
  *code = GetLastError();
  return false;
}

// Whether the entry fd of v is a folder the visit walks, as far as its
// name tells.
static bool walkable(const visit* v, const WIN32_FIND_DATAW& fd) {
  const WCHAR* name = fd.cFileName;
  if (!walkedfolder(fd)) return false;
  return wlen(v->src) + 1 + wlen(name) <= PATHMAX &&
         wlen(v->dst) + 1 + wlen(name) <= PATHMAX;
}

// Asks for the listings of the folders that come next in v's listing made
// ahead, up to LISTAHEAD of them not yet visited.
static void lookahead(walkroots* roots, visit* v) {
  listing* l = v->list;
  if (!l) return;
  WIN32_FIND_DATAW fd;
  bool withdst = dstahead(roots, v);
  while (v->naheads < LISTAHEAD) {
    int at = v->scanned;
    if (!listingget(l, &v->scanned, &fd)) return;
    if (!walkable(v, fd)) continue;
    WCHAR src[PATHBUF];
    WCHAR dst[PATHBUF];
    if (!joinpath(src, v->src, fd.cFileName) ||
        (withdst && !joinpath(dst, v->dst, fd.cFileName)))
      continue;
    int t = roots->sched->listahead(src, withdst ? dst : nullptr);
    if (t == NOLISTING) {
      v->scanned = at;  // no room now: asked again later
      return;
    }
    int k = (v->aheadfirst + v->naheads++) % LISTAHEAD;
    v->aheadpos[k] = at;
    v->aheadticket[k] = t;
  }
}

// The ticket of the listing asked for ahead for the entry at byte
// position at, taken from those asked for, or NOLISTING.
static int aheadticket(visit* v, int at) {
  if (at < 0 || !v->naheads || v->aheadpos[v->aheadfirst] != at)
    return NOLISTING;
  int t = v->aheadticket[v->aheadfirst];
  v->aheadfirst = (v->aheadfirst + 1) % LISTAHEAD;
  v->naheads--;
  return t;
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
  flushbatch(roots, v);
  WCHAR dstbuf[PATHBUF];
  if (joinpath(dstbuf, v->dst, fd.cFileName))
    roots->sched->clear(dstbuf);
  else
    roots->sched->drain();
  return joinedearlier(v->src, v->dst, fd.cFileName, key, v->isroot);
}

static void visitfolder(const WCHAR* src, const WCHAR* dst, const WCHAR* vc,
                        walkroots* roots, const ancestor* self,
                        dstknown known, int ticket) {
  int depth = 0;
  for (const ancestor* a = self; a && a->up; a = a->up) depth++;
  // Where the destination folder is known to be there, nothing above the
  // visit's entries needs making.
  visit v;
  v.src = src;
  v.dst = dst;
  v.vc = vc;
  v.isroot = !self->up;
  v.depth = depth;
  v.here = {src, 1, depth};
  v.parentmade = known != DST_UNKNOWN;
  v.dstticks = 0;
  v.freshsaves = false;
  v.known = known;
  v.dstlisting = NOTICKET;
  v.dstlisted = false;
  v.ticket = ticket;
  v.list = nullptr;
  v.pos = 0;
  v.h = INVALID_HANDLE_VALUE;
  v.aheadfirst = v.naheads = 0;
  v.scanned = 0;
  scheduler* sched = roots->sched;
  if (readbegin(roots, &v)) {
    keysbegin(&v.names);
    WIN32_FIND_DATAW fd;
    int at;
    DWORD code = ERROR_NO_MORE_FILES;
    while (readnext(&v, &fd, &at, &code)) {
      lookahead(roots, &v);
      int sub = fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY
                    ? aheadticket(&v, at)
                    : NOLISTING;
      if (takenearlier(roots, &v, fd)) {
        if (sub != NOLISTING) sched->unlist(sub);
        walkreport(roots, &v, LOG_COPYFAILED, ERROR_ALREADY_EXISTS, src,
                   fd.cFileName);
      } else if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        if (!walkedfolder(fd)) {
          if (sub != NOLISTING) sched->unlist(sub);
          continue;
        }
        syncfolder(roots, &v, fd.cFileName, self, sub);
      } else {
        handout(roots, &v, fd);
      }
    }
    flushbatch(roots, &v);
    // The listing broke off: what it did not deliver is missing below dst.
    if (code != ERROR_NO_MORE_FILES)
      walkreport(roots, nullptr, LOG_COPYFAILED, code, src, nullptr);
    keysend(&v.names);
  }
  // What the visit holds of its listing goes back: its own handle, the
  // listings asked for ahead and not visited, its own listing.
  if (v.h != INVALID_HANDLE_VALUE) FindClose(v.h);
  while (v.naheads) sched->unlist(aheadticket(&v, v.aheadpos[v.aheadfirst]));
  if (v.ticket != NOLISTING) sched->unlist(v.ticket);
}

void syncdir(const WCHAR* src, const WCHAR* dst, const WCHAR* vc,
             walkroots* roots, const ancestor* self, dstknown known) {
  visitfolder(src, dst, vc, roots, self, known, NOLISTING);
}

void walkbegin(walkroots* roots, scheduler* sched, const WCHAR* src,
               const WCHAR* dst, const WCHAR* vc) {
  roots->sched = sched;
  roots->src = src;
  roots->dst = dst;
  roots->vc = vc;
  roots->dstid = {0, 0};
  roots->vcid = {0, 0};
  roots->havedst = roots->havevc = false;
  roots->saves = 0;
  roots->vcsaves = 0;
  roots->lookedforvc = false;
  roots->clk.n = 0;
  roots->batch.nfiles = 0;
  roots->batch.used = 0;
}
