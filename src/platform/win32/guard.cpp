// The guarded destination root on Windows: every folder below it is
// reached by handle, one name at a time from the held root, and confirmed
// by that handle before anything is done in it.
#include "guard.h"

#include <winternl.h>

#include <atomic>

namespace plat {

void (*guardtesthook)(const wchar_t* folder);

namespace {

// The native calls, found in ntdll at first use: the program imports
// nothing beyond kernel32 and user32.
typedef NTSTATUS(NTAPI* ntcreatefile_t)(PHANDLE, ACCESS_MASK,
                                        POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK,
                                        PLARGE_INTEGER, ULONG, ULONG, ULONG,
                                        ULONG, PVOID, ULONG);
typedef NTSTATUS(NTAPI* ntsetinformationfile_t)(HANDLE, PIO_STATUS_BLOCK,
                                                PVOID, ULONG, int);
typedef ULONG(NTAPI* ntstatustodos_t)(NTSTATUS);
typedef NTSTATUS(NTAPI* ntquerydirectoryfile_t)(HANDLE, HANDLE, PVOID, PVOID,
                                                PIO_STATUS_BLOCK, PVOID, ULONG,
                                                int, BOOLEAN, PUNICODE_STRING,
                                                BOOLEAN);
struct ntcalls {
  ntcreatefile_t create;
  ntsetinformationfile_t setinfo;
  ntstatustodos_t todos;
  ntquerydirectoryfile_t query;
  // Whether an open follows a link at its last name whatever it is asked
  // (Wine, over a POSIX file system): then the handle cannot tell.
  bool follows;
};

const ntcalls& nt() {
  static const ntcalls calls = [] {
    ::HMODULE m = ::GetModuleHandleW(L"ntdll.dll");
    ntcalls c;
    c.create = (ntcreatefile_t)(void*)::GetProcAddress(m, "NtCreateFile");
    c.setinfo = (ntsetinformationfile_t)(void*)::GetProcAddress(
        m, "NtSetInformationFile");
    c.todos = (ntstatustodos_t)(void*)::GetProcAddress(
        m, "RtlNtStatusToDosError");
    c.query = (ntquerydirectoryfile_t)(void*)::GetProcAddress(
        m, "NtQueryDirectoryFile");
    c.follows = ::GetProcAddress(m, "wine_get_version") != nullptr;
    return c;
  }();
  return calls;
}

bool failed(NTSTATUS st) {
  if (st >= 0) return false;
  ::SetLastError(nt().todos(st));
  return true;
}

// The root's full form with a final backslash, as apipath gives every path
// below it, its held handle, and the final path the system gives that
// handle (without a final backslash; empty where it gives none). Set once
// before the walk, read-only afterwards.
wchar_t guardroot[EXTBUF];
int guardlen;  // 0: no guarded root
std::atomic<::HANDLE> roothandle{INVALID_HANDLE_VALUE};
wchar_t rootfinal[EXTBUF];
int rootfinallen;

// Folders held for the run, shared by its threads, newest kept. A folder a
// thread has been given (its two last) or is opening below is counted in
// refs, and never let go meanwhile. Each change is made under the lock;
// the opens themselves are made outside it.
const int HELD = 256;
struct heldfolder {
  int len;  // 0: empty slot
  unsigned used;
  long refs;
  ::HANDLE h;
  wchar_t* path;
};
heldfolder held[HELD];
unsigned heldclock;
SRWLOCK heldlock = SRWLOCK_INIT;
// Bumped when the root changes, so that each thread forgets what it was
// given.
unsigned generation = 1;
struct givenset {
  int k[2];
  unsigned generation;
};
thread_local givenset given = {{-1, -1}, 0};

struct locked {
  locked() { ::AcquireSRWLockExclusive(&heldlock); }
  ~locked() { ::ReleaseSRWLockExclusive(&heldlock); }
};

bool sameci(const wchar_t* a, int an, const wchar_t* b, int bn) {
  return ::CompareStringOrdinal(a, an, b, bn, TRUE) == CSTR_EQUAL;
}

void drop(heldfolder& f) {
  if (f.len) ::CloseHandle(f.h);
  delete[] f.path;
  f.path = nullptr;
  f.len = 0;
  f.refs = 0;
}

void dropall() {
  locked l;
  for (heldfolder& f : held) drop(f);
  generation++;
}

givenset& mine() {
  givenset& g = given;
  if (g.generation != generation) {
    g.k[0] = g.k[1] = -1;
    g.generation = generation;
  }
  return g;
}

}  // namespace

// The length of the name that begins at p (up to a backslash or end),
// trailing dots and spaces left out.
static int namelen(const wchar_t* p, int n, int* next) {
  int e = 0;
  while (e < n && p[e] != L'\\') e++;
  *next = e;
  while (e > 0 && (p[e - 1] == L'.' || p[e - 1] == L' ')) e--;
  return e;
}

// Whether two runs of names, each name after a backslash, are the same
// names: compared without regard to case, and without trailing dots and
// spaces, which Wine leaves out of the final paths it gives.
static bool samenames(const wchar_t* a, int an, const wchar_t* b, int bn) {
  while (an > 0 && bn > 0) {
    if (*a != L'\\' || *b != L'\\') return false;
    int na, nb;
    int la = namelen(a + 1, an - 1, &na), lb = namelen(b + 1, bn - 1, &nb);
    if (!sameci(a + 1, la, b + 1, lb)) return false;
    a += 1 + na;
    an -= 1 + na;
    b += 1 + nb;
    bn -= 1 + nb;
  }
  return an == 0 && bn == 0;
}

// FILE_ID_FULL_DIR_INFORMATION, with room for one name.
struct identry {
  ULONG next, index;
  LARGE_INTEGER creation, access, write, change, size, allocation;
  ULONG attributes, namelength, easize;
  LARGE_INTEGER id;
  WCHAR name[PATHBUF];
};

// Where opens follow links: whether the folder open as h is the entry
// name (n units) of the folder open as parent, as a listing of parent
// shows it at one moment: no reparse point there, and the same file
// index. A link followed by the open, or swapped in after it, fails one or
// the other, however the two moments fall. The listing is of a fresh
// handle of parent (a handle lists by the name it was first asked for).
static bool listedas(::HANDLE h, ::HANDLE parent, const wchar_t* name,
                     int n) {
  ::UNICODE_STRING none = {0, 0, nullptr};
  ::OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &none, 0, parent, nullptr);
  ::IO_STATUS_BLOCK io;
  ::HANDLE list;
  if (failed(nt().create(&list, FILE_LIST_DIRECTORY | SYNCHRONIZE, &oa, &io,
                         nullptr, 0, FILE_SHARE_READ | FILE_SHARE_WRITE |
                             FILE_SHARE_DELETE,
                         FILE_OPEN, FILE_DIRECTORY_FILE |
                             FILE_SYNCHRONOUS_IO_NONALERT,
                         nullptr, 0)))
    return false;
  ::UNICODE_STRING mask;
  mask.Buffer = (PWSTR)name;
  mask.Length = mask.MaximumLength = (USHORT)(n * sizeof(wchar_t));
  static thread_local identry e;
  NTSTATUS st = nt().query(list, nullptr, nullptr, nullptr, &io, &e, sizeof e,
                           38 /* FileIdFullDirectoryInformation */, TRUE,
                           &mask, TRUE);
  ::CloseHandle(list);
  if (failed(st)) return false;
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info)) return false;
  uint64_t index = ((uint64_t)info.nFileIndexHigh << 32) | info.nFileIndexLow;
  if ((e.attributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
      (uint64_t)e.id.QuadPart != index) {
    ::SetLastError(ERROR_CANT_RESOLVE_FILENAME);
    return false;
  }
  return true;
}

// Whether h is what out's first len units name: no reparse point, a
// folder where folder says so (a file where it says not), and its final
// path the root's followed by the names below it. Under Wine a link is
// followed by every open, and shows itself only in that final path. Where
// ownlink, a reparse point opened as itself passes (Windows shows it so).
static bool confirm(::HANDLE h, ::HANDLE parent, const wchar_t* out,
                    int from, int len, int folder, bool ownlink = false,
                    bool named = true) {
  ::FILE_ATTRIBUTE_TAG_INFO tag;
  if (!::GetFileInformationByHandleEx(h, ::FileAttributeTagInfo, &tag,
                                      sizeof tag))
    return false;
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && !ownlink) {
    ::SetLastError(ERROR_CANT_RESOLVE_FILENAME);
    return false;
  }
  bool isdir = (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (folder >= 0 && isdir != (folder == 1)) {
    ::SetLastError(folder ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED);
    return false;
  }
  // Where opens follow links the listing tells what was opened, and the
  // final path is the name the system goes on to use for renames and links
  // made in the folder: both must be right.
  if (folder == 1 && nt().follows &&
      !listedas(h, parent, out + from, len - from))
    return false;
  if (!rootfinallen || !named) return true;
  static thread_local wchar_t got[EXTBUF];
  DWORD n = ::GetFinalPathNameByHandleW(h, got, EXTBUF, FILE_NAME_NORMALIZED);
  if (n == 0 || n >= (DWORD)EXTBUF) return true;  // not told: the bits above
  if ((int)n < rootfinallen ||
      !sameci(got, rootfinallen, rootfinal, rootfinallen) ||
      !samenames(got + rootfinallen, (int)n - rootfinallen,
                 out + guardlen - 1, len - (guardlen - 1))) {
    ::SetLastError(ERROR_CANT_RESOLVE_FILENAME);
    return false;
  }
  return true;
}

// Opens the name out[from, len) relative to the folder open as at.
static ::HANDLE openrelative(::HANDLE at, const wchar_t* out, int from,
                             int len, ::DWORD access, ::DWORD share,
                             ::DWORD disposition, ::DWORD options) {
  ::UNICODE_STRING u;
  u.Buffer = (PWSTR)(out + from);
  u.Length = u.MaximumLength = (USHORT)((len - from) * sizeof(wchar_t));
  ::OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &u, OBJ_CASE_INSENSITIVE, at, nullptr);
  ::IO_STATUS_BLOCK io;
  ::HANDLE h = INVALID_HANDLE_VALUE;
  NTSTATUS st = nt().create(
      &h, access | SYNCHRONIZE, &oa, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
      share, disposition,
      options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT,
      nullptr, 0);
  if (failed(st)) return INVALID_HANDLE_VALUE;
  return h;
}

// Holds the root, as typed (links followed), once it exists: the run may
// make it after it was told of it. Threads may ask at once.
static SRWLOCK rootlock = SRWLOCK_INIT;
static bool rootheld() {
  if (roothandle.load(std::memory_order_acquire) != INVALID_HANDLE_VALUE)
    return true;
  ::AcquireSRWLockExclusive(&rootlock);
  if (roothandle.load() == INVALID_HANDLE_VALUE && guardlen) {
    ::HANDLE h = ::CreateFileW(
        guardroot, FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    DWORD f = h == INVALID_HANDLE_VALUE
                  ? 0
                  : ::GetFinalPathNameByHandleW(h, rootfinal, EXTBUF - 1,
                                                FILE_NAME_NORMALIZED);
    if (f >= (DWORD)EXTBUF - 1) f = 0;
    if (f && rootfinal[f - 1] == L'\\') f--;  // a drive's root
    rootfinallen = (int)f;
    roothandle.store(h, std::memory_order_release);
  }
  ::ReleaseSRWLockExclusive(&rootlock);
  return roothandle.load() != INVALID_HANDLE_VALUE;
}

void BlGuardRoot(const WCHAR* root) {
  guardlen = 0;
  rootfinallen = 0;
  dropall();
  ::HANDLE old = roothandle.exchange(INVALID_HANDLE_VALUE);
  if (old != INVALID_HANDLE_VALUE) ::CloseHandle(old);
  if (!apipath(guardroot, EXTBUF - 1, root)) return;
  int n = 0;
  while (guardroot[n]) n++;
  if (n == 0) return;
  if (guardroot[n - 1] != L'\\') {
    guardroot[n++] = L'\\';
    guardroot[n] = 0;
  }
  guardlen = n;
  rootheld();
}

void forgetguard() {
  guardlen = 0;
  rootfinallen = 0;
  dropall();
  ::HANDLE h = roothandle.exchange(INVALID_HANDLE_VALUE);
  if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
}

// Not guarded yet on Windows: what is made below it is checked by the
// caller, part by part.
void BlGuardAnotherRoot(const WCHAR*) {}

bool belowguard(const wchar_t* out) {
  if (!guardlen) return false;
  for (int i = 0; i < guardlen; i++)
    if (out[i] != guardroot[i]) return false;
  return out[guardlen] != 0;
}

// The held folder of out's first len units, the deepest held one above
// it, or the root: its slot (-1 for the root) and its length. Under the
// lock.
static int deepestheld(const wchar_t* out, int len, int* at) {
  int best = -1;
  *at = guardlen - 1;
  for (int k = 0; k < HELD; k++) {
    const heldfolder& f = held[k];
    if (f.len > *at && f.len <= len && (f.len == len || out[f.len] == L'\\') &&
        sameci(f.path, f.len, out, f.len)) {
      best = k;
      *at = f.len;
    }
  }
  return best;
}

// Holds the folder out[0, len) open as h, or gives h up for the one
// another thread held meanwhile: its slot, with a count for the caller;
// -2 when every slot is counted. Under the lock.
static int hold(const wchar_t* out, int len, ::HANDLE h) {
  int at;
  int k = deepestheld(out, len, &at);
  if (k >= 0 && at == len) {
    ::CloseHandle(h);
  } else {
    k = -1;
    for (int j = 0; j < HELD; j++) {
      if (held[j].refs) continue;
      if (!held[j].len) {
        k = j;
        break;
      }
      if (k < 0 || held[j].used < held[k].used) k = j;
    }
    if (k < 0) {
      ::CloseHandle(h);
      ::SetLastError(ERROR_TOO_MANY_OPEN_FILES);
      return -2;
    }
    heldfolder& f = held[k];
    drop(f);
    f.path = new wchar_t[len];
    for (int i = 0; i < len; i++) f.path[i] = out[i];
    f.len = len;
    f.h = h;
  }
  held[k].refs++;
  held[k].used = ++heldclock;
  return k;
}

// Opens the folder out[0, end) relative to the folder open as parent,
// which holds out[0, at), and confirms it (its final path too where used:
// the folder is the one the caller acts in).
static ::HANDLE openfolder(::HANDLE parent, const wchar_t* out, int at,
                           int end, bool used) {
  ::HANDLE h = openrelative(parent, out, at + 1, end,
                            FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
                            FILE_DIRECTORY_FILE);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = ::GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_DIRECTORY)
      ::SetLastError(ERROR_PATH_NOT_FOUND);
    return h;
  }
  if (confirm(h, parent, out, at + 1, end, 1, false, used)) return h;
  DWORD e = ::GetLastError();
  ::CloseHandle(h);
  ::SetLastError(e);
  return INVALID_HANDLE_VALUE;
}

static void release(int k) {
  if (k < 0) return;
  locked l;
  held[k].refs--;
}

// Holds the folder out[0, last), opened from the deepest one held: each
// folder between is opened relative to the one above, confirmed and held
// in turn. The slot, counted for the caller, -1 for the root; -2 when it
// cannot be held (the last error set; ERROR_PATH_NOT_FOUND where a folder
// is missing).
static int holdfolder(const wchar_t* out, int last) {
  int at, k;
  {
    locked l;
    k = deepestheld(out, last, &at);
    if (k >= 0) {
      held[k].refs++;
      held[k].used = ++heldclock;
    }
  }
  while (at < last) {
    int end = at + 1;
    while (end < last && out[end] != L'\\') end++;
    ::HANDLE parent = k < 0 ? roothandle.load() : held[k].h;
    ::HANDLE h = openfolder(parent, out, at, end, end == last);
    int j = -2;
    if (h != INVALID_HANDLE_VALUE) {
      locked l;
      j = hold(out, end, h);
      if (k >= 0) held[k].refs--;
    } else {
      DWORD e = ::GetLastError();
      release(k);
      ::SetLastError(e);
    }
    if (j == -2) return -2;
    k = j;
    at = end;
  }
  return k;
}

bool guardedat(wchar_t* out, int cap, const WCHAR* path, guarded* g) {
  g->folder = nullptr;
  g->name = nullptr;
  if (!apipath(out, cap, path)) return false;
  if (!belowguard(out) || !rootheld()) return true;
  int last = guardlen - 1;
  for (int i = guardlen; out[i]; i++)
    if (out[i] == L'\\') last = i;
  givenset& mygiven = mine();
  int k = holdfolder(out, last);
  if (k == -2) {
    DWORD e = ::GetLastError();
    // A folder that is missing, or a file: the call fails as it would.
    return e == ERROR_PATH_NOT_FOUND;
  }
  // The one given two calls ago may go now.
  release(mygiven.k[1]);
  mygiven.k[1] = mygiven.k[0];
  mygiven.k[0] = k;
  g->folder = k < 0 ? roothandle.load() : held[k].h;
  g->name = out + last + 1;
  if (guardtesthook) {
    out[last] = 0;
    guardtesthook(out);
    out[last] = L'\\';
  }
  return true;
}

void holdmade(const wchar_t* out, ::HANDLE h) {
  int len = 0;
  while (out[len]) len++;
  locked l;
  int k = hold(out, len, h);
  if (k >= 0) held[k].refs--;
}

bool guardedpath(wchar_t* out, int cap, const WCHAR* path) {
  guarded g;
  return guardedat(out, cap, path, &g);
}

::HANDLE openin(::HANDLE folder, const wchar_t* name, ::DWORD access,
                ::DWORD share, ::DWORD disposition, ::DWORD options) {
  int len = 0;
  while (name[len]) len++;
  return openrelative(folder, name, 0, len, access, share, disposition,
                      options);
}

::HANDLE openguarded(const wchar_t* out, const guarded& g, ::DWORD access,
                     ::DWORD share, ::DWORD disposition, ::DWORD options,
                     bool ownlink) {
  if (!g.folder) {
    ::SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  int len = (int)(g.name - out);
  while (out[len]) len++;
  ::HANDLE h = openrelative(g.folder, out, (int)(g.name - out), len, access,
                            share, disposition, options);
  if (h == INVALID_HANDLE_VALUE) return h;
  int kind = options & FILE_DIRECTORY_FILE ? 1
             : options & FILE_NON_DIRECTORY_FILE ? 0 : -1;
  if (confirm(h, g.folder, out, (int)(g.name - out), len, kind, ownlink))
    return h;
  DWORD e = ::GetLastError();
  // Made by this open where it is not what was asked: taken out again.
  if (disposition == FILE_CREATE && (access & DELETE)) removeopen(h);
  ::CloseHandle(h);
  ::SetLastError(e);
  return INVALID_HANDLE_VALUE;
}

// FILE_RENAME_INFORMATION and FILE_LINK_INFORMATION, which are laid out
// alike.
struct nameinfo {
  BOOLEAN replace;
  ::HANDLE root;
  ULONG length;
  WCHAR name[PATHBUF];
};

static bool setname(::HANDLE h, ::HANDLE folder, const wchar_t* name,
                    bool replace, int infoclass) {
  nameinfo info = {};
  info.replace = replace;
  info.root = folder;
  ULONG n = 0;
  while (name[n]) {
    if (n + 1 >= (ULONG)PATHBUF) {
      ::SetLastError(ERROR_FILENAME_EXCED_RANGE);
      return false;
    }
    info.name[n] = name[n];
    n++;
  }
  info.length = n * sizeof(wchar_t);
  ::IO_STATUS_BLOCK io;
  return !failed(nt().setinfo(h, &io, &info, sizeof info, infoclass));
}

bool renameinto(::HANDLE h, ::HANDLE folder, const wchar_t* name,
                bool replace) {
  return setname(h, folder, name, replace, 10);  // FileRenameInformation
}

bool linkinto(::HANDLE h, ::HANDLE folder, const wchar_t* name) {
  return setname(h, folder, name, false, 11);  // FileLinkInformation
}

static bool setattributes(::HANDLE h, DWORD a) {
  ::FILE_BASIC_INFO b = {};
  b.FileAttributes = a ? a : FILE_ATTRIBUTE_NORMAL;
  return ::SetFileInformationByHandle(h, ::FileBasicInfo, &b, sizeof b);
}

bool removeopen(::HANDLE h) {
  ::FILE_DISPOSITION_INFO d = {TRUE};
  if (::SetFileInformationByHandle(h, ::FileDispositionInfo, &d, sizeof d))
    return true;
  DWORD err = ::GetLastError();
  ::FILE_BASIC_INFO b;
  if (err != ERROR_ACCESS_DENIED ||
      !::GetFileInformationByHandleEx(h, ::FileBasicInfo, &b, sizeof b) ||
      !(b.FileAttributes & FILE_ATTRIBUTE_READONLY) ||
      !setattributes(h, b.FileAttributes & ~(DWORD)FILE_ATTRIBUTE_READONLY)) {
    ::SetLastError(err);
    return false;
  }
  if (::SetFileInformationByHandle(h, ::FileDispositionInfo, &d, sizeof d))
    return true;
  err = ::GetLastError();
  setattributes(h, b.FileAttributes);
  ::SetLastError(err);
  return false;
}

void letgo(const wchar_t* out) {
  givenset& mygiven = mine();
  int n = 0;
  while (out[n]) n++;
  locked l;
  auto below = [&](const heldfolder& f) {
    return f.len >= n && (f.len == n || f.path[n] == L'\\') &&
           sameci(f.path, n, out, n);
  };
  for (int& k : mygiven.k)
    if (k >= 0 && below(held[k])) {
      held[k].refs--;
      k = -1;
    }
  for (heldfolder& f : held)
    if (f.len && !f.refs && below(f)) drop(f);
}

}  // namespace plat
