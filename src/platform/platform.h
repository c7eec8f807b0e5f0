// The operating-system operations brimlake's core uses, shaped like the
// Win32 calls they stand for. One implementation per platform is chosen by
// the build (win32/: the real API, posix/: our own); the unit tests link a
// fake one instead. The core never calls the system any other way.
//
// Conventions shared by every implementation:
// - WCHAR strings are UTF-16 code units, zero-terminated.
// - On failure an operation sets the thread's last error to a Win32 error
//   code (see the ERROR_ constants), read with GetLastError(). Each thread
//   has its own; operations may be called from several threads at once.
// - No operation allocates memory that the caller must free.
#ifndef BRIMLAKE_PLATFORM_H
#define BRIMLAKE_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

namespace plat {

#ifdef _WIN32
typedef wchar_t WCHAR;
typedef wchar_t ARGCHAR;  // what the start-up code hands to the core
#else
typedef char16_t WCHAR;
typedef char ARGCHAR;
#endif

// A wide string literal of the platform's WCHAR type.
#ifdef _WIN32
#define WTEXT_(s) L##s
#else
#define WTEXT_(s) u##s
#endif
#define WTEXT(s) WTEXT_(s)

typedef int BOOL;
typedef uint32_t DWORD;
typedef uint16_t WORD;
typedef void* HANDLE;

const BOOL TRUE = 1;
const BOOL FALSE = 0;

// The path separator of the platform: a backslash on Windows, '/' on POSIX.
// It plays every role the core gives to "the separator".
#ifdef _WIN32
const WCHAR SEP = L'\\';
#else
const WCHAR SEP = u'/';
#endif

// True where console text is UTF-8 and names that are not valid UTF-8 carry
// each undecodable byte as the lone surrogate U+DC80 + (byte - 0x80).
// False where console text is one byte per code unit (ISO 8859-1 range).
#ifdef _WIN32
const bool CONSOLE_UTF8 = false;
#else
const bool CONSOLE_UTF8 = true;
#endif

// True where a backslash can be part of a name (it is not the separator):
// the console and the log then show it as two, so that \xNN in a shown
// path is always an escape and never a name's own text.
#ifdef _WIN32
const bool SHOWN_BACKSLASH_DOUBLED = false;
#else
const bool SHOWN_BACKSLASH_DOUBLED = true;
#endif

// Wide path buffer: 779 code units and the terminator.
const int PATHBUF = 780;
// The longest path, in code units with the terminator, that any operation
// here takes: a path buffer's worth and room for a short name or pattern
// beside it.
const int LONGPATHBUF = PATHBUF + 32;

const DWORD FILE_ATTRIBUTE_READONLY = 0x01;
const DWORD FILE_ATTRIBUTE_HIDDEN = 0x02;
const DWORD FILE_ATTRIBUTE_SYSTEM = 0x04;
const DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
const DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
const DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
const DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;
const DWORD STD_OUTPUT_HANDLE = (DWORD)-11;
const unsigned MB_OK = 0;

// Win32 error codes used by the implementations and the core.
const DWORD ERROR_SUCCESS = 0;
const DWORD ERROR_INVALID_FUNCTION = 1;
const DWORD ERROR_FILE_NOT_FOUND = 2;
const DWORD ERROR_PATH_NOT_FOUND = 3;
const DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
const DWORD ERROR_ACCESS_DENIED = 5;
const DWORD ERROR_INVALID_HANDLE = 6;
const DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
const DWORD ERROR_WRITE_PROTECT = 19;
const DWORD ERROR_NOT_READY = 21;
const DWORD ERROR_WRITE_FAULT = 29;
const DWORD ERROR_READ_FAULT = 30;
const DWORD ERROR_GEN_FAILURE = 31;
const DWORD ERROR_SHARING_VIOLATION = 32;
const DWORD ERROR_LOCK_VIOLATION = 33;
const DWORD ERROR_SHARING_BUFFER_EXCEEDED = 36;
const DWORD ERROR_HANDLE_EOF = 38;
const DWORD ERROR_NOT_SUPPORTED = 50;
const DWORD ERROR_NOT_SAME_DEVICE = 17;
const DWORD ERROR_UNEXP_NET_ERR = 59;
const DWORD ERROR_NETNAME_DELETED = 64;
const DWORD ERROR_FILE_EXISTS = 80;
const DWORD ERROR_INVALID_PARAMETER = 87;
const DWORD ERROR_BUFFER_OVERFLOW = 111;
const DWORD ERROR_DISK_FULL = 112;
const DWORD ERROR_INVALID_NAME = 123;
const DWORD ERROR_DIR_NOT_EMPTY = 145;
const DWORD ERROR_BUSY = 170;
const DWORD ERROR_ALREADY_EXISTS = 183;
const DWORD ERROR_ENVVAR_NOT_FOUND = 203;
const DWORD ERROR_FILENAME_EXCED_RANGE = 206;
const DWORD ERROR_NO_MORE_FILES = 18;
const DWORD ERROR_IO_DEVICE = 1117;
const DWORD ERROR_TOO_MANY_LINKS = 1142;
const DWORD ERROR_CANT_RESOLVE_FILENAME = 1921;

struct FILETIME {  // 100 ns intervals since 1601-01-01 UTC
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};

// Laid out as Win32's: the attribute query fills the leading fields
// (attributes, the three times, the size) and nothing else.
struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  WCHAR cFileName[260];
  WCHAR cAlternateFileName[14];
};

enum GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard = 0 };

// What identifies one file or folder on this machine: volume serial and
// file index on Windows, device and inode on POSIX.
struct FILEID {
  uint64_t volume;
  uint64_t index;
};

extern HANDLE const INVALID_HANDLE_VALUE;

// Folder enumeration. The pattern is a folder path followed by the
// separator and "*.*"; every entry comes, "." and ".." included. Folders and
// links to folders carry FILE_ATTRIBUTE_DIRECTORY. An enumeration may stay
// open while others are started. A folder with no entry at all (a drive's
// empty root) fails FindFirstFileW with ERROR_FILE_NOT_FOUND or
// ERROR_NO_MORE_FILES; after the last entry FindNextFileW fails with
// ERROR_NO_MORE_FILES, and with another code when the listing broke off.
// A folder at or below a guarded root (BlGuardRoot) is reached as every
// operation there reaches it, and its entries are what they are
// themselves: a link is FILE_ATTRIBUTE_REPARSE_POINT (with
// FILE_ATTRIBUTE_DIRECTORY where it leads to a folder), as Win32 lists it.
HANDLE FindFirstFileW(const WCHAR* pattern, WIN32_FIND_DATAW* fd);
BOOL FindNextFileW(HANDLE h, WIN32_FIND_DATAW* fd);
BOOL FindClose(HANDLE h);

// INVALID_FILE_ATTRIBUTES when nothing of that name can be found.
DWORD GetFileAttributesW(const WCHAR* path);
// Fills the leading fields of *info (a WIN32_FIND_DATAW) on success, and
// one reserved field that BlLinkCount reads.
BOOL GetFileAttributesExW(const WCHAR* path, GET_FILEEX_INFO_LEVELS level,
                          void* info);

// Copies a regular file over dst, which is replaced atomically: dst is
// either its old self or the complete copy, never a part of one, and no
// temporary file is left behind on failure. The copy carries the source's
// last-write time and attributes (permission bits on POSIX). A source that is
// not a regular file fails with ERROR_ACCESS_DENIED without being read.
// With failifexists the complete copy is given dst's name only where that
// name is free, and nothing that has it is ever replaced (fails with
// ERROR_ALREADY_EXISTS, or ERROR_FILE_EXISTS on Windows), also where the
// file system has no hard links (FAT, exFAT, SMB, FUSE). POSIX: a rename
// that refuses to replace (renameat2 RENAME_NOREPLACE), else a link of the
// temporary copy, else the name taken by an exclusive create of an empty
// file that the copy is then renamed over: a kill in that moment leaves
// the empty file under dst's name. Windows: a move without replacing.
BOOL CopyFileW(const WCHAR* src, const WCHAR* dst, BOOL failifexists);

// Makes one folder; fails with ERROR_ALREADY_EXISTS if the name is taken
// (and then changes nothing) and ERROR_PATH_NOT_FOUND if the parent is
// missing. security stands for Win32's SECURITY_ATTRIBUTES and must be
// null: the new folder takes the access its parent hands down on Windows,
// 0777 less the umask on POSIX.
BOOL CreateDirectoryW(const WCHAR* path, const void* security);

// Gives the existing file a second name, newname, in the same volume: both
// names are then one file. Fails with ERROR_ALREADY_EXISTS when newname is
// taken, and with some other code where the file system or the volumes
// refuse (FAT, exFAT, two volumes). On POSIX a name that is a symbolic link
// is refused (ERROR_NOT_SUPPORTED) rather than given a second name itself.
BOOL CreateHardLinkW(const WCHAR* newname, const WCHAR* existing,
                     void* security);

// Removes one name of a file. A read-only file is refused on Windows.
BOOL DeleteFileW(const WCHAR* path);

// Sets a file's attribute bits (FILE_ATTRIBUTE_NORMAL alone clears them).
// On POSIX only FILE_ATTRIBUTE_READONLY means anything: set, it takes every
// write permission off the file; clear, it gives the owner write
// permission back if no one has it.
BOOL SetFileAttributesW(const WCHAR* path, DWORD attributes);

DWORD GetLastError();
void SetLastError(DWORD code);

// The value of the environment variable name, into buf (size code units,
// the terminator included). Returns its length; the size it needs, the
// terminator included, when it does not fit; 0 with
// ERROR_ENVVAR_NOT_FOUND when it is not set.
DWORD GetEnvironmentVariableW(const WCHAR* name, WCHAR* buf, DWORD size);

// The console. SetConsoleTextAttribute fails, and changes nothing, when
// standard output is not a console. Text written after it has that colour.
HANDLE GetStdHandle(DWORD which);
BOOL SetConsoleTextAttribute(HANDLE console, WORD attributes);

void GetLocalTime(SYSTEMTIME* st);
BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st);
// zone must be null: the machine's current time zone (TZ on POSIX), with the
// daylight-saving rule of the date converted.
BOOL SystemTimeToTzSpecificLocalTime(const void* zone, const SYSTEMTIME* utc,
                                     SYSTEMTIME* local);

// The current time, UTC.
void GetSystemTimeAsFileTime(FILETIME* ft);
// Milliseconds since some fixed moment (the system's start), from a clock
// that never goes back. Cheap enough to ask often: no system call on either
// platform (Windows reads it from memory the kernel shares, Linux through
// the vDSO).
uint64_t GetTickCount64();
// Calendar fields (UTC) to a file time; fails with ERROR_INVALID_PARAMETER
// for fields out of range (a month 13, a February 30th, a year before 1601).
BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft);
// zone must be null: a local time in the machine's current time zone (TZ on
// POSIX), with the daylight-saving rule of its date, converted to UTC.
BOOL TzSpecificLocalTimeToSystemTime(const void* zone, const SYSTEMTIME* local,
                                     SYSTEMTIME* utc);

// Removes an empty folder; fails with ERROR_DIR_NOT_EMPTY when it holds
// anything.
BOOL RemoveDirectoryW(const WCHAR* path);

// A message for the user: a box on Windows where someone can see it, else
// (on POSIX always) a line on standard error.
int MessageBoxW(HANDLE owner, const WCHAR* text, const WCHAR* caption,
                unsigned type);

// Writes to and closes a file that BlOpenAppend opened.
BOOL WriteFile(HANDLE h, const void* data, DWORD n, DWORD* written,
               void* overlapped);
// Reads up to n bytes from the current position of a file that BlOpenRead
// opened; *got is 0 at its end.
BOOL ReadFile(HANDLE h, void* data, DWORD n, DWORD* got, void* overlapped);
BOOL CloseHandle(HANDLE h);

// ---------------------------------------------------------------------
// brimlake's own operations. These are not Win32 calls: each one is ours,
// marked by the Bl prefix, and documented here alone. Everything above this
// line is named and shaped after the Win32 call of the same name.
// ---------------------------------------------------------------------

// Ours. As CopyFileW with failifexists FALSE, and the copy's contents reach
// the medium before the copy takes dst's name: a power loss right after the
// call cannot leave dst empty or short. For copies that may be the only ones
// left.
BOOL BlCopyFileFlushed(const WCHAR* src, const WCHAR* dst);

// Ours. Writes bytes to standard output; each call's bytes reach a console
// before the next colour change. Output that cannot be written (a reader
// gone, a full disk) is dropped without a word: it never stops or changes a
// run. Once a write has failed, later ones are not attempted.
void BlConsoleWrite(const char* bytes, size_t n);


// Ours. As CreateDirectoryW, for a folder that mirrors model: on POSIX the
// new folder gets exactly model's permission bits with the owner's rwx
// added, the umask not applied (0700 if model cannot be looked at), so that
// it is never more open than its model, not even on the way. A folder that
// exists already is left as it is. On Windows it is a plain
// CreateDirectoryW: a new folder takes the access its parent hands down.
BOOL BlCreateFolderLike(const WCHAR* path, const WCHAR* model);

// Ours. The identity of what path names, links followed.
BOOL BlGetFileIdentity(const WCHAR* path, FILEID* id);

// Ours. Widens one command-line argument into buf (cap code units, the
// terminator included). Returns its length, or -1 when it does not fit.
int BlWidenArgument(WCHAR* buf, int cap, const ARGCHAR* arg);

// Ours. A file opened for appending (every write lands at the end of the
// file at that moment), created empty if missing but never its folder,
// shared for reading and writing with other processes. INVALID_HANDLE_VALUE
// on failure. Written with WriteFile and closed with CloseHandle.
HANDLE BlOpenAppend(const WCHAR* path);

// Ours. A regular file opened for reading from its start, shared with
// writers (a run appending to it meanwhile), never created. The name itself
// is opened: a link there is refused (ERROR_CANT_RESOLVE_FILENAME), and so
// is anything that is not a regular file (ERROR_ACCESS_DENIED).
// INVALID_HANDLE_VALUE on failure. Read with ReadFile, closed with
// CloseHandle.
HANDLE BlOpenRead(const WCHAR* path);

// Ours. When the entry path names itself (a link is not followed) last
// changed in any way: its contents, its attributes or times, or its names
// (a rename into place, a second name made or one taken away). A copy that
// took its name by a rename carries the moment it took it, until something
// changes it again. POSIX: the change time (st_ctim). Windows: the
// ChangeTime of the entry's basic information, asked of a handle opened on
// the entry itself, never its creation time (which a name replaced within
// seconds hands on to its successor); where the file system keeps no change
// time (FAT, exFAT give 0), the later of its creation and last-write times.
BOOL BlGetChangeTime(const WCHAR* path, FILETIME* ft);

// Ours. Whether two names in one folder name the same entry, compared as
// the platform's file systems compare them: code unit for code unit on
// POSIX, without regard to case on Windows.
BOOL BlSameName(const WCHAR* a, const WCHAR* b);

// Ours. The first character of path that no name on the platform's file
// systems may hold, or 0 when there is none. Windows: '"', '<', '>', '|',
// '?', '*', ':' and U+0001 to U+001F, after a leading \\?\ or \\.\ and a
// drive's colon (C:). POSIX: none, as a name there may hold every one.
WCHAR BlForbiddenChar(const WCHAR* path);

// Ours. Tells the layer of one root of the run, as the core holds it (one
// trailing separator stripped), on which the core composes paths by
// appending the separator and entry names. Where the system would otherwise
// reinterpret names (Windows: trailing dots and spaces, device names), the
// root is made full once, now, and every path that begins with it is then
// given to the system as that full form followed by the rest of the path,
// literally. Elsewhere nothing needs doing.
void BlUseRoot(const WCHAR* root);

// Ours. Tells the layer that root (as BlUseRoot took it) is the
// destination, inside which others may be able to write. From then on no
// operation that creates, changes, opens, reads, lists or removes anything
// below root follows a symbolic link, junction or other reparse point found
// below it: a path that leads through one fails with
// ERROR_CANT_RESOLVE_FILENAME, and the attribute queries and listings
// report a link's own attributes (with FILE_ATTRIBUTE_REPARSE_POINT) rather
// than its target's, as Win32's do; a copy's source below root that is a
// link is not read (ERROR_CANT_RESOLVE_FILENAME). root itself and what lies
// above it are followed as typed. Asking an identity is not guarded, and
// neither is anything outside root: the source is the user's own tree.
// A later call replaces the root, and forgets the one BlGuardAnotherRoot
// added. POSIX: every folder below root is
// reached from a descriptor of root held for the run (openat2 with
// RESOLVE_NO_SYMLINKS, or one O_NOFOLLOW open per folder), and the last
// name is never followed. Windows: every folder below root is opened by
// handle relative to the held folder above it, its name not followed,
// confirmed by that handle and held while it is used, and the operations
// act by handle in it (see win32/guard.h).
void BlGuardRoot(const WCHAR* root);

// Ours. As BlGuardRoot, for one more root guarded beside the destination
// (brimlake-versions: the folder restore makes its files in), as BlUseRoot
// took it. A later call replaces it; BlGuardRoot forgets it. Windows, for
// now: nothing is guarded by it.
void BlGuardAnotherRoot(const WCHAR* root);

// Ours. Removes one file, read-only or not (on Windows its read-only
// attribute is taken off first, and put back if the removal fails). A folder
// is not removed: ERROR_ACCESS_DENIED. A link is removed, not its target.
BOOL BlDeleteFile(const WCHAR* path);

// Ours. As GetFileAttributesExW, about the entry path names itself: when
// it is a symbolic link, junction or other reparse point it is not
// followed, and comes with FILE_ATTRIBUTE_REPARSE_POINT set and its own
// times. Below a guarded root (BlGuardRoot) the folders above it are
// reached as every operation there reaches them (a link on the way:
// ERROR_CANT_RESOLVE_FILENAME); elsewhere they are taken as the system
// takes them, and callers that must not pass through a link look at each
// part in turn. Windows:
// GetFileAttributesExW itself, which reports a reparse point so. POSIX: a
// symbolic link is FILE_ATTRIBUTE_REPARSE_POINT alone (no directory bit,
// whatever it leads to), with the link's size.
BOOL BlGetOwnAttributes(const WCHAR* path, WIN32_FIND_DATAW* fd);

// Ours. Whether path (links followed) is a regular file, the only kind of
// entry a copy reads. FALSE with ERROR_ACCESS_DENIED for a folder, FIFO,
// socket or device, or with the lookup's code.
BOOL BlIsRegularFile(const WCHAR* path);

// Ours. Reads two regular files and sets *same to whether they hold the
// same bytes. FALSE, *same untouched, when either cannot be read.
BOOL BlSameContents(const WCHAR* a, const WCHAR* b, BOOL* same);

// Ours. The step, in 100 ns ticks, in which the file system holding the
// folder stores last-write times: 1 where it keeps them exactly (NTFS, ext4
// with large inodes), 10,000,000 for whole seconds, 20,000,000 for FAT's two
// seconds. Learnt by giving a temporary file of ours in the folder two
// times with fractions of a second, one after the other, and reading each
// back (nothing is left behind), or, where no file can be made there, from
// the file system's type. FALSE when neither tells.
BOOL BlGetTimeResolution(const WCHAR* folder, DWORD* ticks);

// Ours. The earliest and the latest last-write time that the file system
// holding the folder keeps, in ticks since 1601 as signed counts (times
// before 1601 below zero): a time set outside them is stored as the nearer
// one (ext4 keeps 1901 to 2446, FAT and exFAT 1980 to 2107). Learnt as the
// step is, by giving a temporary file of ours in the folder the times
// PROBEEARLY (PROBEEARLYWIN on Windows) and PROBELATE and reading back
// what is stored. FALSE when that cannot be done (no file can be made
// there, or the file system refuses such times).
BOOL BlGetTimeRange(const WCHAR* folder, int64_t* earliest, int64_t* latest);

// Ours. The number of names (hard links) of the file that
// GetFileAttributesExW described in fd, where that query learns it at no
// cost of its own (POSIX: the stat it makes), else 0: not known (Windows,
// whose attribute query does not tell; BlLinkForSave then counts them
// itself). brimlake's use of a reserved field of the record.
inline DWORD BlLinkCount(const WIN32_FIND_DATAW& fd) { return fd.dwReserved1; }

// Ours. Gives the existing file a second name, newname, for a saved version
// of it, which must never change afterwards; as CreateHardLinkW otherwise.
// Refused, with nothing made, where a later write could reach the saved
// version through another way than the name it is about to lose:
// - the file has another name already: links, its count from BlLinkCount,
//   is over 1 (ERROR_TOO_MANY_LINKS); where links is 0 the layer counts
//   them itself (Windows: an open of the file, a query and a close);
// - another process has the file open for writing, where the platform can
//   tell (ERROR_SHARING_VIOLATION). Windows: the file is opened denying
//   writers, which fails while one has it open, and held so while the name
//   is made, so no writer can open it meanwhile. Linux: a read lease is
//   asked for (refused while any process has the file open for writing),
//   and held while the name is made, so a writer's open waits; a lease is
//   given only to the file's owner or a process with CAP_LEASE, and only on
//   local file systems: elsewhere writers cannot be told and the link is
//   made. Neither can tell a writer that opens the file after the name is
//   made, before the caller replaces the destination.
BOOL BlLinkForSave(const WCHAR* newname, const WCHAR* existing, DWORD links);

// Ours. One line of text on standard error (never a box), with its line
// end; nothing when there is no standard error.
void BlErrorLine(const WCHAR* text);

// Ours. Takes the lock that one run holds on its destination folder for as
// long as the handle is open (CloseHandle releases it; so does the end of
// the process). Nothing is written into the folder. Fails with
// ERROR_LOCK_VIOLATION when another process holds it, or with the code of
// the lookup (ERROR_FILE_NOT_FOUND for a folder that does not exist).
// POSIX: an advisory lock (flock) on the folder itself. Windows: a named
// kernel object keyed by the folder's volume serial number and file index.
HANDLE BlLockFolder(const WCHAR* path);

// Ours. Lists the folder through to its end and keeps nothing. Where the
// folder is a network client's (SMB, NFS, FUSE), a listing brings every
// entry's attributes into the client's cache: the lookups of the names in
// it that follow soon after then do not each cross the network. FALSE
// with the listing's code when it cannot be listed.
BOOL BlPrefetchFolder(const WCHAR* path);

// Ours. The same lock of one run, held on a file that BlOpenAppend opened
// (the run log) for as long as that handle stays open: the lock where the
// folder's cannot be had. FALSE with ERROR_LOCK_VIOLATION when another
// process holds it, or another code where the file system has no locks.
// POSIX: flock on the file. Windows: LockFileEx of one byte far past any
// end of file, so that no read or write of the file is kept out.
BOOL BlLockOpenFile(HANDLE h);

}  // namespace plat

#endif
