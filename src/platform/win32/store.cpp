// What the version store and the run's lock need beyond files.cpp: second
// names for files, removing names, file types and contents, the clock of a
// file system, and the lock on a destination.
#include "civil.h"
#include "clock.h"
#include "guard.h"
#include "tempname.h"
#include "win32.h"

namespace plat {

BOOL CreateHardLinkW(const WCHAR* newname, const WCHAR* existing, void*) {
  wchar_t n[EXTBUF], e[EXTBUF];
  if (!guardedpath(n, EXTBUF, newname) || !guardedpath(e, EXTBUF, existing))
    return FALSE;
  return ::CreateHardLinkW(n, e, nullptr);
}

BOOL BlLinkForSave(const WCHAR* newname, const WCHAR* existing, DWORD links) {
  if (links > 1) {
    ::SetLastError(ERROR_TOO_MANY_LINKS);
    return FALSE;
  }
  wchar_t n[EXTBUF], e[EXTBUF];
  if (!guardedpath(n, EXTBUF, newname) || !guardedpath(e, EXTBUF, existing))
    return FALSE;
  // Opened for reading, shared with readers and with the replace to come
  // but not with writers: refused (ERROR_SHARING_VIOLATION) while another
  // process has the file open for writing, and no writer can open it while
  // the second name is made. The link itself, not what it leads to.
  ::HANDLE h = ::CreateFileW(e, GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                             nullptr);
  if (h == INVALID_HANDLE_VALUE) return FALSE;
  BY_HANDLE_FILE_INFORMATION info;
  DWORD refuse = ERROR_SUCCESS;
  if (::GetFileType(h) != FILE_TYPE_DISK)
    refuse = ERROR_ACCESS_DENIED;
  else if (!::GetFileInformationByHandle(h, &info))
    refuse = ::GetLastError();
  else if (info.dwFileAttributes &
           (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
    refuse = ERROR_NOT_SUPPORTED;
  else if (info.nNumberOfLinks > 1)
    refuse = ERROR_TOO_MANY_LINKS;
  BOOL ok = refuse == ERROR_SUCCESS && ::CreateHardLinkW(n, e, nullptr);
  if (!ok && refuse == ERROR_SUCCESS) refuse = ::GetLastError();
  ::CloseHandle(h);
  if (!ok) ::SetLastError(refuse);
  return ok;
}

BOOL DeleteFileW(const WCHAR* path) {
  wchar_t p[EXTBUF];
  if (!guardedpath(p, EXTBUF, path)) return FALSE;
  return ::DeleteFileW(p);
}

BOOL SetFileAttributesW(const WCHAR* path, DWORD attributes) {
  wchar_t p[EXTBUF];
  if (!guardedpath(p, EXTBUF, path)) return FALSE;
  return ::SetFileAttributesW(p, attributes);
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

static ::HANDLE openread(const WCHAR* path) {
  wchar_t p[EXTBUF];
  if (!guardedpath(p, EXTBUF, path)) return INVALID_HANDLE_VALUE;
  // Inside the destination a link is opened as itself, and refused.
  bool own = belowguard(p);
  ::HANDLE h = ::CreateFileW(
      p, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING,
      FILE_FLAG_SEQUENTIAL_SCAN | (own ? FILE_FLAG_OPEN_REPARSE_POINT : 0),
      nullptr);
  if (h == INVALID_HANDLE_VALUE) return h;
  BY_HANDLE_FILE_INFORMATION info;
  if (own && ::GetFileInformationByHandle(h, &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    ::CloseHandle(h);
    ::SetLastError(ERROR_CANT_RESOLVE_FILENAME);
    return INVALID_HANDLE_VALUE;
  }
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

// The probe: a file of ours in the folder, removed when its handle closes
// (so also when the process ends), given the probe's two times one after
// the other, each read back from the file system.
static bool probe(const wchar_t* dir, uint64_t set, uint64_t set2,
                  uint64_t* got, uint64_t* got2) {
  // The folder and its separator, then each name tried after them.
  wchar_t name[EXTBUF];
  size_t n = 0;
  while (dir[n] && n + 1 < EXTBUF) {
    name[n] = dir[n];
    n++;
  }
  if (n > 0 && name[n - 1] != L'\\') name[n++] = L'\\';
  ::HANDLE h = INVALID_HANDLE_VALUE;
  tempresult r = withtempname(name, EXTBUF, name, n,
                              (unsigned)::GetCurrentProcessId(),
                              [&](const wchar_t* t) {
    h = ::CreateFileW(t, GENERIC_WRITE | FILE_READ_ATTRIBUTES | DELETE, 0,
                      nullptr, CREATE_NEW,
                      FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE,
                      nullptr);
    if (h != INVALID_HANDLE_VALUE) return TEMPMADE;
    DWORD e = ::GetLastError();
    return e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS ? TEMPTAKEN
                                                                 : TEMPFAILED;
  });
  if (r != TEMPMADE) return false;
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
  if (probe(p, PROBETIME, PROBETIME2, &got, &got2)) {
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
  if (!probe(p, (uint64_t)PROBEEARLYWIN, (uint64_t)PROBELATE, &lo, &hi))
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
