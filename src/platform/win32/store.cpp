// What the version store and the run's lock need beyond files.cpp: second
// names for files, removing names, file types and contents, the clock of a
// file system, and the lock on a destination.
#include "civil.h"
#include "clock.h"
#include "guard.h"
#include "tempname.h"
#include "win32.h"

namespace plat {

static const DWORD SHAREALL =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Whether the second name made for the file open as h, newname in its held
// folder, is that file: where the system names links by path (Wine), a
// folder swapped meanwhile could have led the name elsewhere. A name that
// is not the file is taken out again.
static bool linkedright(::HANDLE h, const wchar_t* n, const guarded& gn) {
  ::HANDLE m = openguarded(n, gn, FILE_READ_ATTRIBUTES | DELETE, SHAREALL,
                           FILE_OPEN, FILE_NON_DIRECTORY_FILE);
  if (m == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION a, b;
  bool same = ::GetFileInformationByHandle(h, &a) &&
              ::GetFileInformationByHandle(m, &b) &&
              a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
              a.nFileIndexHigh == b.nFileIndexHigh &&
              a.nFileIndexLow == b.nFileIndexLow;
  if (!same) removeopen(m);
  ::CloseHandle(m);
  if (!same) ::SetLastError(ERROR_CANT_RESOLVE_FILENAME);
  return same;
}

// A second name newname for existing: below the guarded root the file is
// opened by handle relative to its held folder (access and share as
// given), checked by check, and named by handle in newname's held folder.
template <class Check>
static BOOL linkfile(const WCHAR* newname, const WCHAR* existing,
                     DWORD access, DWORD share, Check check) {
  wchar_t n[EXTBUF], e[EXTBUF];
  guarded gn, ge;
  if (!guardedat(e, EXTBUF, existing, &ge) ||
      !guardedat(n, EXTBUF, newname, &gn))
    return FALSE;
  ::HANDLE h;
  if (ge.folder)
    h = openguarded(e, ge, access, share, FILE_OPEN, FILE_NON_DIRECTORY_FILE);
  else
    h = ::CreateFileW(e, access, share, nullptr, OPEN_EXISTING,
                      FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return FALSE;
  DWORD refuse = check(h);
  BOOL ok = FALSE;
  if (refuse == ERROR_SUCCESS) {
    if (gn.folder)
      ok = linkinto(h, gn.folder, gn.name) && linkedright(h, n, gn);
    else if (belowguard(n))
      ::SetLastError(ERROR_PATH_NOT_FOUND);
    else
      ok = ::CreateHardLinkW(n, e, nullptr);
    if (!ok) refuse = ::GetLastError();
  }
  ::CloseHandle(h);
  if (!ok) ::SetLastError(refuse);
  return ok;
}

BOOL CreateHardLinkW(const WCHAR* newname, const WCHAR* existing, void*) {
  return linkfile(newname, existing, FILE_READ_ATTRIBUTES, SHAREALL,
                  [](::HANDLE) { return (DWORD)ERROR_SUCCESS; });
}

BOOL BlLinkForSave(const WCHAR* newname, const WCHAR* existing, DWORD links) {
  if (links > 1) {
    ::SetLastError(ERROR_TOO_MANY_LINKS);
    return FALSE;
  }
  // Opened for reading, shared with readers and with the replace to come
  // but not with writers: refused (ERROR_SHARING_VIOLATION) while another
  // process has the file open for writing, and no writer can open it while
  // the second name is made. The link itself, not what it leads to.
  return linkfile(newname, existing, GENERIC_READ,
                  FILE_SHARE_READ | FILE_SHARE_DELETE, [](::HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info;
    if (::GetFileType(h) != FILE_TYPE_DISK) return (DWORD)ERROR_ACCESS_DENIED;
    if (!::GetFileInformationByHandle(h, &info)) return (DWORD)::GetLastError();
    if (info.dwFileAttributes &
        (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
      return (DWORD)ERROR_NOT_SUPPORTED;
    if (info.nNumberOfLinks > 1) return (DWORD)ERROR_TOO_MANY_LINKS;
    return (DWORD)ERROR_SUCCESS;
  });
}

::HANDLE openfile(const WCHAR* path, wchar_t* p, ::DWORD access,
                  ::DWORD options, bool* plain, bool ownlink) {
  guarded g;
  *plain = false;
  if (!guardedat(p, EXTBUF, path, &g)) return INVALID_HANDLE_VALUE;
  if (g.folder)
    return openguarded(p, g, access, SHAREALL, FILE_OPEN, options, ownlink);
  if (belowguard(p))
    ::SetLastError(ERROR_PATH_NOT_FOUND);
  else
    *plain = true;
  return INVALID_HANDLE_VALUE;
}

BOOL removepath(const WCHAR* path, wchar_t* p, ::DWORD options,
                ::BOOL(WINAPI* plaincall)(const wchar_t*)) {
  bool plain;
  ::HANDLE h = openfile(path, p, DELETE | FILE_READ_ATTRIBUTES, options,
                        &plain, true);
  if (plain) return plaincall(p);
  if (h == INVALID_HANDLE_VALUE) return FALSE;
  ::FILE_DISPOSITION_INFO d = {TRUE};
  BOOL ok = ::SetFileInformationByHandle(h, ::FileDispositionInfo, &d,
                                         sizeof d);
  DWORD err = ::GetLastError();
  ::CloseHandle(h);
  ::SetLastError(err);
  return ok;
}

BOOL DeleteFileW(const WCHAR* path) {
  wchar_t p[EXTBUF];
  return removepath(path, p, FILE_NON_DIRECTORY_FILE, ::DeleteFileW);
}

BOOL SetFileAttributesW(const WCHAR* path, DWORD attributes) {
  wchar_t p[EXTBUF];
  bool plain;
  ::HANDLE h = openfile(path, p, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                        0, &plain);
  if (plain) return ::SetFileAttributesW(p, attributes);
  if (h == INVALID_HANDLE_VALUE) return FALSE;
  ::FILE_BASIC_INFO b = {};
  b.FileAttributes = attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
  BOOL ok = ::SetFileInformationByHandle(h, ::FileBasicInfo, &b, sizeof b);
  DWORD err = ::GetLastError();
  ::CloseHandle(h);
  ::SetLastError(err);
  return ok;
}

BOOL BlIsRegularFile(const WCHAR* path) {
  wchar_t p[EXTBUF];
  if (!apipath(p, EXTBUF, path)) return FALSE;
  DWORD a = ::GetFileAttributesW(p);
  if (a == INVALID_FILE_ATTRIBUTES) {
    // Wine answers so for a FIFO, socket or device of the host's file
    // system: something that is there but is no file it can describe.
    if (::GetLastError() == ERROR_INVALID_PARAMETER)
      ::SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) {
    ::SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return TRUE;
}

// A file opened for reading; inside the destination by handle, a link
// opened as itself and refused.
static ::HANDLE openread(const WCHAR* path) {
  wchar_t p[EXTBUF];
  bool plain;
  ::HANDLE h = openfile(path, p, GENERIC_READ,
                        FILE_NON_DIRECTORY_FILE | FILE_SEQUENTIAL_ONLY, &plain);
  if (plain)
    h = ::CreateFileW(p, GENERIC_READ, SHAREALL, nullptr, OPEN_EXISTING,
                      FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return h;
  if (::GetFileType(h) != FILE_TYPE_DISK) {
    ::CloseHandle(h);
    ::SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

// Reads up to n bytes, fewer only at the end of the file.
static bool readfull(::HANDLE h, char* buf, DWORD n, DWORD* got) {
  *got = 0;
  while (*got < n) {
    ::DWORD r = 0;
    if (!::ReadFile(h, buf + *got, n - *got, &r, nullptr)) return false;
    if (r == 0) break;
    *got += r;
  }
  return true;
}

BOOL BlSameContents(const WCHAR* a, const WCHAR* b, BOOL* same) {
  ::HANDLE ha = openread(a);
  if (ha == INVALID_HANDLE_VALUE) return FALSE;
  ::HANDLE hb = openread(b);
  if (hb == INVALID_HANDLE_VALUE) {
    DWORD err = ::GetLastError();
    ::CloseHandle(ha);
    ::SetLastError(err);
    return FALSE;
  }
  char ba[1 << 16], bb[1 << 16];  // each thread its own
  LARGE_INTEGER sa, sb;
  BOOL ok = ::GetFileSizeEx(ha, &sa) && ::GetFileSizeEx(hb, &sb);
  BOOL equal = ok && sa.QuadPart == sb.QuadPart;
  DWORD err = ERROR_SUCCESS;
  if (!ok) err = ::GetLastError();
  while (ok && equal) {
    DWORD na, nb;
    if (!readfull(ha, ba, sizeof ba, &na) || !readfull(hb, bb, sizeof bb, &nb)) {
      err = ::GetLastError();
      ok = FALSE;
      break;
    }
    if (na != nb) equal = FALSE;
    for (DWORD i = 0; equal && i < na; i++)
      if (ba[i] != bb[i]) equal = FALSE;
    if (na < sizeof ba) break;
  }
  ::CloseHandle(ha);
  ::CloseHandle(hb);
  if (!ok) {
    ::SetLastError(err);
    return FALSE;
  }
  *same = equal;
  return TRUE;
}

// The probe's file, created in dir (a converted path), removed when its
// handle closes (so also when the process ends): below the guarded root by
// handle in dir, held (through a name in it: folder its typed path),
// elsewhere by its path.
static ::HANDLE probefile(const wchar_t* dir, const WCHAR* folder) {
  // The folder and its separator, then each name tried after them.
  static thread_local wchar_t name[EXTBUF], typed[EXTBUF], p[EXTBUF];
  size_t n = 0, k = 0;
  while (dir[n] && n + 1 < EXTBUF) {
    name[n] = dir[n];
    n++;
  }
  if (n > 0 && name[n - 1] != L'\\') name[n++] = L'\\';
  while (folder[k] && k + TEMPNAMELEN + 2 < EXTBUF) {
    typed[k] = folder[k];
    k++;
  }
  typed[k++] = L'\\';
  const DWORD access = GENERIC_WRITE | FILE_READ_ATTRIBUTES | DELETE;
  const DWORD flags = FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE;
  ::HANDLE h = INVALID_HANDLE_VALUE;
  tempresult r = withtempname(name, EXTBUF, name, n,
                              (unsigned)::GetCurrentProcessId(),
                              [&](const wchar_t* t) {
    guarded g = {nullptr, nullptr};
    if (belowguard(t)) {
      for (size_t i = 0; i <= TEMPNAMELEN; i++) typed[k + i] = t[n + i];
      if (!guardedat(p, EXTBUF, typed, &g)) return TEMPFAILED;
    }
    h = g.folder ? openguarded(p, g, access, 0, FILE_CREATE,
                               FILE_NON_DIRECTORY_FILE | FILE_DELETE_ON_CLOSE)
                 : ::CreateFileW(t, access, 0, nullptr, CREATE_NEW, flags,
                                 nullptr);
    if (h != INVALID_HANDLE_VALUE) return TEMPMADE;
    DWORD e = ::GetLastError();
    return e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS ? TEMPTAKEN
                                                                 : TEMPFAILED;
  });
  return r == TEMPMADE ? h : INVALID_HANDLE_VALUE;
}

// The probe: a file of ours in the folder, given the probe's two times one
// after the other, each read back from the file system.
static bool probe(const wchar_t* dir, const WCHAR* folder, uint64_t set,
                  uint64_t set2, uint64_t* got, uint64_t* got2) {
  ::HANDLE h = probefile(dir, folder);
  if (h == INVALID_HANDLE_VALUE) return false;
  // The access time too: a FUSE file system (through Wine) sets neither
  // unless it is given both.
  ::FILETIME t = {(::DWORD)set, (::DWORD)(set >> 32)};
  ::FILETIME t2 = {(::DWORD)set2, (::DWORD)(set2 >> 32)};
  BY_HANDLE_FILE_INFORMATION info, info2;
  bool ok = ::SetFileTime(h, nullptr, &t, &t) &&
            ::GetFileInformationByHandle(h, &info) &&
            ::SetFileTime(h, nullptr, &t2, &t2) &&
            ::GetFileInformationByHandle(h, &info2);
  ::CloseHandle(h);
  if (!ok) return false;
  *got = ticksof(info.ftLastWriteTime);
  *got2 = ticksof(info2.ftLastWriteTime);
  return true;
}

BOOL BlGetTimeResolution(const WCHAR* folder, DWORD* ticks) {
  wchar_t p[EXTBUF];
  if (!guardedpath(p, EXTBUF, folder)) return FALSE;
  uint64_t got, got2;
  if (probe(p, folder, PROBETIME, PROBETIME2, &got, &got2)) {
    *ticks = clockstep(got, got2);
    return TRUE;
  }
  // No file of ours can be made there (read-only, no permission): the
  // types whose clocks are known.
  ::HANDLE h = ::CreateFileW(
      p, FILE_READ_ATTRIBUTES,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return FALSE;
  wchar_t type[MAX_PATH + 1];
  BOOL ok = ::GetVolumeInformationByHandleW(h, nullptr, 0, nullptr, nullptr,
                                            nullptr, type, MAX_PATH + 1);
  ::CloseHandle(h);
  if (!ok) return FALSE;
  if (lstrcmpiW(type, L"FAT") == 0 || lstrcmpiW(type, L"FAT32") == 0) {
    *ticks = 20000000;
    return TRUE;
  }
  if (lstrcmpiW(type, L"exFAT") == 0) {
    *ticks = 100000;
    return TRUE;
  }
  ::SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

BOOL BlGetTimeRange(const WCHAR* folder, int64_t* earliest, int64_t* latest) {
  wchar_t p[EXTBUF];
  if (!guardedpath(p, EXTBUF, folder)) return FALSE;
  uint64_t lo, hi;
  if (!probe(p, folder, (uint64_t)PROBEEARLYWIN, (uint64_t)PROBELATE, &lo,
             &hi))
    return FALSE;
  *earliest = (int64_t)lo;
  *latest = (int64_t)hi;
  return TRUE;
}

HANDLE BlLockFolder(const WCHAR* path) {
  FILEID id;
  if (!BlGetFileIdentity(path, &id)) return INVALID_HANDLE_VALUE;
  // Global: runs in other sessions (a scheduled task, another user) see
  // it too.
  wchar_t name[64] = L"Global\\brimlake-";
  int n = 0;
  while (name[n]) n++;
  static const wchar_t hex[] = L"0123456789abcdef";
  for (int s = 60; s >= 0; s -= 4) name[n++] = hex[(id.volume >> s) & 15];
  name[n++] = L'-';
  for (int s = 60; s >= 0; s -= 4) name[n++] = hex[(id.index >> s) & 15];
  name[n] = 0;
  ::HANDLE h = ::CreateMutexW(nullptr, FALSE, name);
  DWORD err = ::GetLastError();
  if (h && err == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(h);
    ::SetLastError(ERROR_LOCK_VIOLATION);
    return INVALID_HANDLE_VALUE;
  }
  if (!h) {
    // Another user's run made it, with access for that user alone.
    ::SetLastError(err == ERROR_ACCESS_DENIED ? ERROR_LOCK_VIOLATION : err);
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

BOOL BlLockOpenFile(HANDLE h) {
  // One byte far past any end the log reaches: the lock keeps out another
  // run's lock, never a read or a write of the file.
  ::OVERLAPPED at = {};
  at.Offset = 0xFFFFFFF0u;
  at.OffsetHigh = 0x7FFFFFFFu;
  if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                   1, 0, &at))
    return TRUE;
  if (::GetLastError() == ERROR_IO_PENDING) ::SetLastError(ERROR_LOCK_VIOLATION);
  return FALSE;
}

}  // namespace plat
