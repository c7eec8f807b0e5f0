// Listing folders and the attributes and identities of what they hold.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include "beneath.h"
#include "civil.h"
#include "layer.h"
#include "syscalls.h"

namespace plat {

static FILETIME filetime(const struct timespec& ts) {
  return filetimeof(ticksoftime(ts));
}

static void fillattributes(const struct stat& st, WIN32_FIND_DATAW* fd) {
  fd->dwFileAttributes =
      S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
  if (S_ISLNK(st.st_mode)) fd->dwFileAttributes = FILE_ATTRIBUTE_REPARSE_POINT;
  if (!(st.st_mode & 0222)) fd->dwFileAttributes |= FILE_ATTRIBUTE_READONLY;
  fd->ftCreationTime = filetime(st.st_ctim);
  fd->ftLastAccessTime = filetime(st.st_atim);
  fd->ftLastWriteTime = filetime(st.st_mtim);
  uint64_t size = (uint64_t)st.st_size;
  fd->nFileSizeHigh = (DWORD)(size >> 32);
  fd->nFileSizeLow = (DWORD)size;
  // The count of names, which the stat has told at no cost: BlLinkCount.
  fd->dwReserved1 = st.st_nlink > 0xFFFFFFFFu ? 0xFFFFFFFFu : (DWORD)st.st_nlink;
}

// The attributes of what a name is, a link as Win32 reports a reparse
// point: a link to a folder is a folder too.
static void fillownattributes(const char* p, const struct stat& st,
                              WIN32_FIND_DATAW* fd) {
  fillattributes(st, fd);
  struct stat target;
  if (S_ISLNK(st.st_mode) && statpath(p, &target, 0) == 0 &&
      S_ISDIR(target.st_mode))
    fd->dwFileAttributes |= FILE_ATTRIBUTE_DIRECTORY;
}

// Enumeration: the handle is a listing, the open folder and whether the
// folder lies at or below the guarded root. Outside it each entry's
// attributes come from a stat relative to the open folder, links followed;
// a link that leads nowhere is reported as what it is, a file. At or below
// the guarded root each entry is what it is itself, a link a reparse point
// (a folder too where it leads to one), as Win32 lists them. Folder entries
// are looked up too, although only their directory bit is read: in a folder
// without search permission the lookup fails and the entry is then a file
// that cannot be copied, which is reported, where an unlookable folder
// would be passed over in silence. The listing (layer.h) is entered in
// the thread's record outside the guarded roots.

// Remembers the entry name of the listing l (outside the guarded roots)
// as what its lookup st found, where that is a regular file or a folder,
// for the first question about it (listedentry).
static void foundentry(const listing* l, const char* name,
                       const struct stat& st) {
  layerstate& s = layer();
  size_t n = strlen(name);
  s.entrylen = 0;
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return;
  if (l->len + 1 + n >= sizeof s.entry) return;
  memcpy(s.entry, l->path, l->len);
  s.entry[l->len] = '/';
  memcpy(s.entry + l->len + 1, name, n + 1);
  s.entrylen = l->len + 1 + n;
  s.entryst = st;
}

bool listedentry(const char* p, struct stat* st) {
  layerstate& s = layer();
  size_t n = s.entrylen;
  s.entrylen = 0;
  if (n == 0 || strncmp(s.entry, p, n + 1) != 0) return false;
  *st = s.entryst;
  return true;
}

bool listedfolder(const char* p, struct stat* st) {
  const layerstate& s = layer();
  size_t n = s.entrylen;
  if (n > 0 && S_ISDIR(s.entryst.st_mode) && strncmp(s.entry, p, n + 1) == 0) {
    *st = s.entryst;
    return true;
  }
  n = strlen(p);
  unsigned roots = guardgeneration();
  for (const listing* l = s.listed; l; l = l->up)
    if (l->known && l->roots == roots && l->len == n &&
        memcmp(l->path, p, n) == 0) {
      *st = l->st;
      return true;
    }
  return false;
}

// The next entry of the listing l, read from the kernel a buffer at a time;
// null at the end, with errno set where reading failed.
static const struct dirent64* nextentry(listing* l) {
  if (l->pos >= l->end) {
    errno = 0;
    ssize_t n = sys.getdents64(l->fd, l->buf, sizeof l->buf);
    if (n <= 0) return nullptr;
    l->pos = 0;
    l->end = (size_t)n;
  }
  const struct dirent64* e = (const struct dirent64*)(l->buf + l->pos);
  l->pos += e->d_reclen;
  return e;
}

static BOOL fillentry(listing* l, WIN32_FIND_DATAW* fd) {
  for (;;) {
    const struct dirent64* e = nextentry(l);
    if (!e) {
      SetLastError(errno ? errnotowin32(errno) : ERROR_NO_MORE_FILES);
      return FALSE;
    }
    memset(fd, 0, sizeof *fd);
    if (fromnative(fd->cFileName, 260, e->d_name, strlen(e->d_name)) < 0)
      continue;  // cannot happen: a name is at most 255 bytes
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) {
      fd->dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
      return TRUE;
    }
    struct stat st, target;
    int dir = l->fd;
    if (!l->own && sys.fstatat(dir, n, &st, 0) == 0) {
      fillattributes(st, fd);
      foundentry(l, n, st);
    } else if (sys.fstatat(dir, n, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      fillattributes(st, fd);
      if (l->own && S_ISLNK(st.st_mode) && sys.fstatat(dir, n, &target, 0) == 0 &&
          S_ISDIR(target.st_mode))
        fd->dwFileAttributes |= FILE_ATTRIBUTE_DIRECTORY;
    } else {
      fd->dwFileAttributes = FILE_ATTRIBUTE_NORMAL;  // gone meanwhile
    }
    return TRUE;
  }
}

// Opens a folder for reading its entries, never blocking; -1 with errno set.
// The entries are read straight from the kernel (getdents64): the C
// library's own listing would look at the open folder once more.
static int openlistable(const char* path) {
  return sys.open(path, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC, 0);
}

// The folder path (with its final '/', so that "/" is the root) opened for
// listing: at or below the guarded root reached without following links,
// as every other operation there reaches it.
static int openfolder(char* path, size_t n, bool* own) {
  size_t rel;
  size_t len = n > 1 ? n - 1 : 0;
  *own = isguarded(path, len, &rel);
  if (!*own) return openlistable(path);
  int at = openbeneath(path, len);
  if (at < 0) return -1;
  int fd = sys.openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  int e = errno;
  sys.close(at);
  errno = e;
  return fd;
}

HANDLE FindFirstFileW(const WCHAR* pattern, WIN32_FIND_DATAW* fd) {
  char path[NATIVEBUF];
  if (!native(path, pattern)) return INVALID_HANDLE_VALUE;
  // The pattern is folder/*.* and every entry is wanted: open the folder,
  // keeping the separator so that an empty folder path means the root.
  size_t n = strlen(path);
  if (n < 4 || strcmp(path + n - 4, "/*.*") != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  path[n - 3] = 0;
  listing* l = new listing;
  l->fd = openfolder(path, n - 3, &l->own);
  if (l->fd < 0) {
    seterrno(errno);
    delete l;
    return INVALID_HANDLE_VALUE;
  }
  if (!l->own) {
    layerstate& s = layer();
    l->len = n - 4;
    memcpy(l->path, path, l->len);
    l->path[l->len] = 0;
    l->roots = guardgeneration();
    l->known = listedfolder(l->path, &l->st);
    l->owner = &s;
    l->up = s.listed;
    s.listed = l;
  }
  if (!fillentry(l, fd)) {
    DWORD code = GetLastError();
    FindClose((HANDLE)l);
    SetLastError(code);
    return INVALID_HANDLE_VALUE;
  }
  return (HANDLE)l;
}

BOOL FindNextFileW(HANDLE h, WIN32_FIND_DATAW* fd) {
  return fillentry((listing*)h, fd);
}

BOOL FindClose(HANDLE h) {
  listing* l = (listing*)h;
  if (l->owner) {
    listing** at = &l->owner->listed;
    while (*at && *at != l) at = &(*at)->up;
    if (*at) *at = l->up;
  }
  bool ok = sys.close(l->fd) == 0;
  delete l;
  return ok;
}

DWORD GetFileAttributesW(const WCHAR* path) {
  char p[NATIVEBUF];
  if (!native(p, path)) return INVALID_FILE_ATTRIBUTES;
  // What the name itself is first: a missing name (the usual answer for
  // the marker) then costs one lookup. A link is followed, and one that
  // leads nowhere is what it is; below the destination root a link is
  // reported as itself, a reparse point.
  struct stat st;
  if (statpath(p, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    seterrno(errno);
    return INVALID_FILE_ATTRIBUTES;
  }
  WIN32_FIND_DATAW fd;
  struct stat target;
  if (belowguard(p))
    fillownattributes(p, st, &fd);
  else if (S_ISLNK(st.st_mode) && statpath(p, &target, 0) == 0)
    fillattributes(target, &fd);
  else
    fillattributes(st, &fd);
  return fd.dwFileAttributes;
}

// Remembered as the file this thread found last (layer.h).
static void foundfile(const char* p) {
  layerstate& s = layer();
  size_t n = strlen(p);
  if (n >= NATIVEBUF) return;
  int k = s.foundnext;
  memcpy(s.found[k], p, n + 1);
  s.foundlen[k] = n;
  s.foundnext = (k + 1) % layerstate::FOUND;
}

BOOL GetFileAttributesExW(const WCHAR* path, GET_FILEEX_INFO_LEVELS level,
                          void* info) {
  char p[NATIVEBUF];
  if (level != GetFileExInfoStandard) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!native(p, path)) return FALSE;
  // Below the destination root, what the name itself is: a link is a
  // reparse point, never its target.
  bool own = belowguard(p);
  struct stat st;
  if (statpath(p, &st, own ? AT_SYMLINK_NOFOLLOW : 0) != 0) {
    seterrno(errno);
    return FALSE;
  }
  fillownattributes(p, st, (WIN32_FIND_DATAW*)info);
  if (S_ISREG(st.st_mode)) foundfile(p);
  return TRUE;
}

BOOL BlGetFileIdentity(const WCHAR* path, FILEID* id) {
  char p[NATIVEBUF];
  if (!native(p, path)) return FALSE;
  // A folder that its listing has just looked up is not looked up again.
  struct stat st;
  if (!listedfolder(p, &st) && sys.fstatat(AT_FDCWD, p, &st, 0) != 0) {
    seterrno(errno);
    return FALSE;
  }
  id->volume = (uint64_t)st.st_dev;
  id->index = (uint64_t)st.st_ino;
  return TRUE;
}

// The names alone: no entry is looked up here. A FUSE mount, NFS and SMB
// answer a listing with each entry's attributes (readdirplus), which the
// kernel then keeps for the lookups that follow. Below the guarded root the
// folder is reached without following links, as for a listing.
BOOL BlPrefetchFolder(const WCHAR* path) {
  char p[NATIVEBUF];
  if (!native(p, path)) return FALSE;
  size_t len = strlen(p);
  if (len + 1 >= sizeof p) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return FALSE;
  }
  p[len] = '/';
  p[len + 1] = 0;
  bool own;
  int fd = openfolder(p, len + 1, &own);
  if (fd < 0) {
    seterrno(errno);
    return FALSE;
  }
  // The copy buffer, which no copy uses meanwhile on this thread, takes
  // many entries a call.
  char* buf = layer().copybuf;
  ssize_t n;
  while ((n = sys.getdents64(fd, buf, sizeof layer().copybuf)) > 0) {
  }
  int e = errno;
  sys.close(fd);
  if (n < 0) {
    seterrno(e);
    return FALSE;
  }
  return TRUE;
}

}  // namespace plat
