// The POSIX layer's copies and folders on real temporary folders, with
// faults put into its system calls through the call table: each case makes
// one call fail (or do less than asked) and checks the Win32 code the
// operation gives, that the destination's old copy is still whole, and that
// no temporary file is left beside it. Needs no root.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../blob.h"
#include "posix.h"
#include "syscalls.h"

using plat::DWORD;
using plat::WCHAR;
using plat::sys;
typedef std::basic_string<WCHAR> wstr;

namespace {

// ------------------------------------------------------------ the faults

// One fault: the call, the errno it fails with, and which of the matching
// calls fails (N: the Nth only, 0: every one). Calls are named by what the
// layer does with them:
//   write, read, fsync, mkdir, copy_file_range  the system call itself
//   close      a close of a file open for writing (the copy being made)
//   O_TMPFILE  an open of an unnamed file
//   AT_EMPTY_PATH  a link of an open file by its descriptor
//   /proc      an open of anything under /proc
//   tempname   the creation or the link of a .bl....tmp name
// errno 0 makes copy_file_range or read return 0 (the end of the file);
// SHORT makes copy_file_range say it copied everything while it copied
// nothing.
const int SHORT = -1;
struct Fault {
  const char* call;
  int err;
  int nth;
};

std::vector<Fault> faults;
std::map<std::string, int> seen;  // matching calls, by call name

// Whether a call that matches the names given is to fail; errno is then
// set. Each name is counted once per call.
bool failing(std::initializer_list<const char*> names, int* err) {
  bool fail = false;
  for (const char* n : names) {
    int count = ++seen[n];
    for (const Fault& f : faults) {
      if (strcmp(f.call, n) != 0) continue;
      if (f.nth == 0 || f.nth == count) {
        fail = true;
        *err = f.err;
      }
    }
  }
  return fail;
}

bool istempname(const char* path) {
  const char* base = strrchr(path, '/');
  base = base ? base + 1 : path;
  size_t n = strlen(base);
  return strncmp(base, ".bl", 3) == 0 && n > 4 &&
         strcmp(base + n - 4, ".tmp") == 0;
}

int fakeopen(const char* path, int flags, mode_t mode) {
  int err = 0;
  bool tmpfile = (flags & O_TMPFILE) == O_TMPFILE;
  bool proc = strncmp(path, "/proc", 5) == 0;
  if ((tmpfile && failing({"O_TMPFILE"}, &err)) ||
      (proc && failing({"/proc"}, &err))) {
    errno = err;
    return -1;
  }
  return plat::SYSTEMCALLS.open(path, flags, mode);
}

int fakeopenat(int dir, const char* path, int flags, mode_t mode) {
  int err = 0;
  bool tmpfile = (flags & O_TMPFILE) == O_TMPFILE;
  bool temp = (flags & O_EXCL) && istempname(path);
  if ((tmpfile && failing({"O_TMPFILE"}, &err)) ||
      (temp && failing({"tempname"}, &err))) {
    errno = err;
    return -1;
  }
  return plat::SYSTEMCALLS.openat(dir, path, flags, mode);
}

int fakelinkat(int olddir, const char* oldpath, int newdir,
               const char* newpath, int flags) {
  int err = 0;
  if (((flags & AT_EMPTY_PATH) && failing({"AT_EMPTY_PATH"}, &err)) ||
      (istempname(newpath) && failing({"tempname"}, &err))) {
    errno = err;
    return -1;
  }
  return plat::SYSTEMCALLS.linkat(olddir, oldpath, newdir, newpath, flags);
}

ssize_t fakewrite(int fd, const void* buf, size_t n) {
  int err = 0;
  if (failing({"write"}, &err)) {
    errno = err;
    return -1;
  }
  return plat::SYSTEMCALLS.write(fd, buf, n);
}

ssize_t fakeread(int fd, void* buf, size_t n) {
  int err = 0;
  if (failing({"read"}, &err)) {
    if (err == 0) return 0;
    errno = err;
    return -1;
  }
  return plat::SYSTEMCALLS.read(fd, buf, n);
}

// Never more than 64 KiB a call, so that a file of a few hundred KiB takes
// several calls and a fault can come in the middle of one.
ssize_t fakecopyrange(int in, off_t* inoff, int out, off_t* outoff, size_t n,
                      unsigned flags) {
  int err = 0;
  if (failing({"copy_file_range"}, &err)) {
    if (err == 0) return 0;
    if (err == SHORT) return (ssize_t)n;
    errno = err;
    return -1;
  }
  return plat::SYSTEMCALLS.copy_file_range(in, inoff, out, outoff,
                                           n < 65536 ? n : 65536, flags);
}

int fakefsync(int fd) {
  int err = 0;
  if (failing({"fsync"}, &err)) {
    errno = err;
    return -1;
  }
  return plat::SYSTEMCALLS.fsync(fd);
}

// A failing close still releases the descriptor, as close does.
int fakeclose(int fd) {
  int err = 0;
  int fl = fcntl(fd, F_GETFL);
  bool writing = fl >= 0 && (fl & O_ACCMODE) == O_WRONLY;
  int r = plat::SYSTEMCALLS.close(fd);
  if (writing && failing({"close"}, &err)) {
    errno = err;
    return -1;
  }
  return r;
}

int fakemkdir(const char* path, mode_t mode) {
  int err = 0;
  if (failing({"mkdir"}, &err)) {
    errno = err;
    return -1;
  }
  return plat::SYSTEMCALLS.mkdir(path, mode);
}

// A file that is cut short (to shrinkto bytes) once the "shrink" fault
// strikes a SEEK_HOLE: another program truncating the source mid-copy.
std::string shrinkpath;
off_t shrinkto = 0;

off_t fakelseek(int fd, off_t off, int whence) {
  int err = 0;
  if (whence == SEEK_DATA && failing({"SEEK_DATA"}, &err)) {
    errno = err;
    return -1;
  }
  if (whence == SEEK_HOLE && failing({"shrink"}, &err))
    EXPECT_EQ(truncate(shrinkpath.c_str(), shrinkto), 0);
  return plat::SYSTEMCALLS.lseek(fd, off, whence);
}

// ------------------------------------------------------------ the fixture

wstr widen(const std::string& s) {
  WCHAR out[plat::LONGPATHBUF];
  int n = plat::fromnative(out, plat::LONGPATHBUF, s.data(), s.size());
  EXPECT_GE(n, 0);
  return n < 0 ? wstr() : wstr(out, (size_t)n);
}

std::string readfile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writefile(const std::string& p, const std::string& content, time_t t) {
  std::ofstream(p, std::ios::binary) << content;
  struct timespec ts[2] = {{t, 0}, {t, 0}};
  utimensat(AT_FDCWD, p.c_str(), ts, 0);
}

struct stat statof(const std::string& p) {
  struct stat st;
  memset(&st, 0, sizeof st);
  stat(p.c_str(), &st);
  return st;
}

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> v;
  DIR* d = opendir(dir.c_str());
  if (!d) return v;
  while (dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) v.push_back(e->d_name);
  closedir(d);
  return v;
}

class PosixFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = getenv("TMPDIR");
    std::string t = std::string(tmp && *tmp ? tmp : "/tmp") +
                    "/brimlake-unit-XXXXXX";
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back(0);
    ASSERT_NE(mkdtemp(buf.data()), nullptr);
    root = buf.data();
    ::mkdir((root + "/src").c_str(), 0755);
    ::mkdir((root + "/dst").c_str(), 0755);
    // More than three blocks of a copy by read and write (a mebibyte each),
    // so that a fault can strike a later write.
    newcontent = blob(3 * 1024 * 1024 + 17, 1);
    oldcontent = blob(50 * 1024, 2);
    writefile(root + "/src/f", newcontent, 1600000000);
    writefile(root + "/dst/f", oldcontent, 1500000000);
    faults.clear();
    seen.clear();
    plat::posixreset();
    sys.open = fakeopen;
    sys.openat = fakeopenat;
    sys.linkat = fakelinkat;
    sys.write = fakewrite;
    sys.read = fakeread;
    sys.copy_file_range = fakecopyrange;
    sys.fsync = fakefsync;
    sys.close = fakeclose;
    sys.mkdir = fakemkdir;
    sys.lseek = fakelseek;
  }

  void TearDown() override {
    sys = plat::SYSTEMCALLS;
    plat::posixreset();
    faults.clear();
    if (!root.empty() && system(("rm -rf '" + root + "'").c_str()) != 0)
      ADD_FAILURE() << "could not remove " << root;
  }

  // Whether this file system gives unnamed files at all.
  bool hastmpfile() {
    int fd = plat::SYSTEMCALLS.open((root + "/dst").c_str(),
                                    O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    plat::SYSTEMCALLS.close(fd);
    return true;
  }

  bool copy(const char* name = "f", bool flushed = false) {
    wstr s = widen(root + "/src/" + name), d = widen(root + "/dst/" + name);
    return flushed ? plat::BlCopyFileFlushed(s.c_str(), d.c_str())
                   : plat::CopyFileW(s.c_str(), d.c_str(), plat::FALSE);
  }

  std::string root, newcontent, oldcontent;
};

// ------------------------------------------------------------ copies

enum Op { COPY, FLUSHED, MKDIR };

struct Case {
  const char* what;
  std::vector<Fault> faults;
  Op op;
  DWORD code;     // 0: the operation succeeds
  bool unnamed;   // needs a file system with unnamed files
};

std::ostream& operator<<(std::ostream& os, const Case& c) {
  return os << c.what;
}

// Unnamed files refused from the start: every copy of the case is written
// under a temporary name.
const Fault NOTMPFILE = {"O_TMPFILE", EOPNOTSUPP, 0};
// The kernel copy refused: the data goes through read and write.
const Fault NOKERNELCOPY = {"copy_file_range", EXDEV, 1};

const DWORD OK = 0;
const DWORD DISKFULL = 112, IO = 1117, EXISTS = 183, SHORTFALL = 38,
            WRITEFAULT = 29, READONLY = 19;

const Case cases[] = {
    // Unnamed files and how they are named.
    {"O_TMPFILE not supported", {NOTMPFILE}, COPY, OK, false},
    {"O_TMPFILE unknown to an old kernel", {{"O_TMPFILE", EISDIR, 0}}, COPY,
     OK, false},
    {"AT_EMPTY_PATH refused", {{"AT_EMPTY_PATH", EPERM, 0}}, COPY, OK, true},
    {"AT_EMPTY_PATH without the capability",
     {{"AT_EMPTY_PATH", ENOENT, 0}}, COPY, OK, true},
    {"AT_EMPTY_PATH denied", {{"AT_EMPTY_PATH", EACCES, 0}}, COPY, OK, true},
    {"no /proc and no AT_EMPTY_PATH",
     {{"AT_EMPTY_PATH", EPERM, 0}, {"/proc", ENOENT, 0}}, COPY, OK, true},
    {"no /proc, a flushed copy",
     {{"AT_EMPTY_PATH", ENOENT, 0}, {"/proc", ENOENT, 0}}, FLUSHED, OK, true},
    // The kernel copy stopping short.
    {"copy_file_range returns 0 at once", {{"copy_file_range", 0, 1}}, COPY,
     OK, false},
    {"copy_file_range returns 0 midway", {{"copy_file_range", 0, 3}}, COPY,
     OK, false},
    {"copy_file_range EXDEV", {NOKERNELCOPY}, COPY, OK, false},
    {"copy_file_range EXDEV midway", {{"copy_file_range", EXDEV, 2}}, COPY,
     OK, false},
    {"copy_file_range ENOSYS", {{"copy_file_range", ENOSYS, 1}}, COPY, OK,
     false},
    {"copy_file_range EOPNOTSUPP", {{"copy_file_range", EOPNOTSUPP, 1}},
     COPY, OK, false},
    {"copy_file_range EINVAL", {{"copy_file_range", EINVAL, 1}}, COPY, OK,
     false},
    {"the source ends before its size",
     {{"copy_file_range", 0, 2}, {"read", 0, 1}}, COPY, SHORTFALL, false},
    {"the source ends before its size, named",
     {NOTMPFILE, {"copy_file_range", 0, 2}, {"read", 0, 1}}, COPY, SHORTFALL,
     false},
    {"copy_file_range claims bytes it did not copy",
     {{"copy_file_range", SHORT, 2}}, COPY, WRITEFAULT, false},
    // Disk full and I/O errors at the write.
    {"ENOSPC in copy_file_range", {{"copy_file_range", ENOSPC, 2}}, COPY,
     DISKFULL, false},
    {"EIO in copy_file_range", {{"copy_file_range", EIO, 1}}, COPY, IO,
     false},
    {"ENOSPC at the write", {NOKERNELCOPY, {"write", ENOSPC, 2}}, COPY,
     DISKFULL, false},
    {"EIO at the write", {NOKERNELCOPY, {"write", EIO, 1}}, COPY, IO, false},
    {"ENOSPC at the write, named", {NOTMPFILE, NOKERNELCOPY,
                                    {"write", ENOSPC, 3}}, COPY, DISKFULL,
     false},
    {"EIO at the write, named", {NOTMPFILE, NOKERNELCOPY, {"write", EIO, 1}},
     COPY, IO, false},
    // ... at fsync, which only a flushed copy makes.
    {"ENOSPC at fsync", {{"fsync", ENOSPC, 1}}, FLUSHED, DISKFULL, false},
    {"EIO at fsync", {{"fsync", EIO, 1}}, FLUSHED, IO, false},
    {"EIO at fsync, named", {NOTMPFILE, {"fsync", EIO, 1}}, FLUSHED, IO,
     false},
    // ... and at close, where a network file system reports them.
    {"ENOSPC at close", {{"close", ENOSPC, 1}}, COPY, DISKFULL, false},
    {"EIO at close", {{"close", EIO, 1}}, COPY, IO, false},
    {"ENOSPC at close, named", {NOTMPFILE, {"close", ENOSPC, 1}}, COPY,
     DISKFULL, false},
    {"EIO at close of a flushed copy, named",
     {NOTMPFILE, {"close", EIO, 1}}, FLUSHED, IO, false},
    // Temporary names taken.
    {"every temporary name taken", {{"tempname", EEXIST, 0}}, COPY, EXISTS,
     false},
    {"every temporary name taken, named", {NOTMPFILE, {"tempname", EEXIST, 0}},
     COPY, EXISTS, false},
    {"the first temporary name taken", {{"tempname", EEXIST, 1}}, COPY, OK,
     false},
    {"the first temporary name taken, named",
     {NOTMPFILE, {"tempname", EEXIST, 1}}, COPY, OK, false},
    // Folders.
    {"EROFS at mkdir", {{"mkdir", EROFS, 1}}, MKDIR, READONLY, false},
    {"ENOSPC at mkdir", {{"mkdir", ENOSPC, 1}}, MKDIR, DISKFULL, false},
};

class Injected : public PosixFiles,
                 public ::testing::WithParamInterface<Case> {};

TEST_P(Injected, GivesItsCodeKeepsTheOldCopyAndLeavesNoTemporary) {
  const Case& c = GetParam();
  if (c.unnamed && !hastmpfile())
    GTEST_SKIP() << "the temporary folder's file system has no unnamed files";
  faults = c.faults;
  plat::SetLastError(0);
  bool ok;
  if (c.op == MKDIR) {
    wstr d = widen(root + "/dst/new"), like = widen(root + "/src");
    ok = plat::BlCreateFolderLike(d.c_str(), like.c_str());
  } else {
    ok = copy("f", c.op == FLUSHED);
  }
  DWORD code = plat::GetLastError();
  sys = plat::SYSTEMCALLS;

  // Every fault was reached: a case whose call never came tests nothing.
  for (const Fault& f : c.faults)
    EXPECT_GE(seen[f.call], f.nth > 0 ? f.nth : 1) << "never reached: " << f.call;
  EXPECT_EQ(ok, c.code == OK);
  if (c.code != OK) EXPECT_EQ(code, c.code);

  struct stat st = statof(root + "/dst/f");
  if (c.code == OK && c.op != MKDIR) {
    EXPECT_EQ(readfile(root + "/dst/f"), newcontent);
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  } else {
    EXPECT_EQ(readfile(root + "/dst/f"), oldcontent) << "the old copy";
    EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
  }
  std::vector<std::string> left = names(root + "/dst");
  std::vector<std::string> want = {"f"};
  if (c.op == MKDIR && c.code == OK) want.push_back("new");
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, want) << "nothing but the destination itself";
}

INSTANTIATE_TEST_SUITE_P(Faults, Injected, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case>& i) {
                           std::string n;
                           for (const char* p = i.param.what; *p; p++)
                             n += isalnum((unsigned char)*p) ? *p : '_';
                           return n;
                         });

// Once an unnamed file could not be named, later copies of the run go
// straight to a temporary name: no unnamed file is made again.
TEST_F(PosixFiles, WithoutAWayToNameUnnamedFilesTheRunUsesNamedOnes) {
  if (!hastmpfile())
    GTEST_SKIP() << "the temporary folder's file system has no unnamed files";
  writefile(root + "/src/g", "g", 1600000000);
  faults = {{"AT_EMPTY_PATH", EPERM, 0}, {"/proc", ENOENT, 0}};
  EXPECT_TRUE(copy("f"));
  EXPECT_EQ(seen["O_TMPFILE"], 1);
  EXPECT_TRUE(copy("g"));
  EXPECT_TRUE(copy("f"));
  EXPECT_EQ(seen["O_TMPFILE"], 1) << "unnamed files tried again";
  EXPECT_EQ(seen["AT_EMPTY_PATH"], 1);
  sys = plat::SYSTEMCALLS;
  EXPECT_EQ(readfile(root + "/dst/g"), "g");
  EXPECT_EQ(names(root + "/dst").size(), 2u);
  // A new run learns afresh.
  plat::posixreset();
  sys.open = fakeopen;
  sys.openat = fakeopenat;
  faults.clear();
  seen.clear();
  writefile(root + "/src/f", "newer", 1700000000);
  EXPECT_TRUE(copy("f"));
  EXPECT_EQ(seen["O_TMPFILE"], 1);
}

// ------------------------------------------------------------ permissions

// A folder made in the image of another gets exactly its permission bits,
// with the owner's rwx kept, whatever the umask; one that exists already is
// not changed; without a model it gets 0777 less the umask.
// A copy over a destination this thread has just found goes straight to a
// temporary name and a rename over it. Where another program removed the
// destination in between, or put a different file there, the copy still
// takes the name, whole, and leaves no temporary file.
TEST_F(PosixFiles, ACopyOverAFileJustFoundLandsWhateverBecameOfIt) {
  for (int removed = 0; removed < 2; removed++) {
    SCOPED_TRACE(removed);
    writefile(root + "/dst/f", oldcontent, 1500000000);
    wstr d = widen(root + "/dst/f");
    plat::WIN32_FIND_DATAW fd;
    ASSERT_TRUE(plat::GetFileAttributesExW(d.c_str(),
                                           plat::GetFileExInfoStandard, &fd));
    ASSERT_EQ(unlink((root + "/dst/f").c_str()), 0);
    if (!removed) writefile(root + "/dst/f", "other", 1400000000);
    EXPECT_TRUE(copy());
    EXPECT_EQ(readfile(root + "/dst/f"), newcontent);
    EXPECT_EQ(names(root + "/dst"), std::vector<std::string>{"f"});
  }
}

TEST_F(PosixFiles, AFolderIsNoMoreOpenThanItsModel) {
  struct Case {
    unsigned model;  // 0: no model given; 1: a model that is not there
    unsigned want;
  } folders[] = {
      {0700, 0700}, {0750, 0750}, {0755, 0755}, {0777, 0777},
      {0500, 0700}, {0070, 0770}, {0, 0777 & ~027u}, {1, 0700},
  };
  mode_t old = umask(027);
  plat::posixreset();  // the layer asks for the umask afresh
  for (const Case& c : folders) {
    SCOPED_TRACE(c.model);
    // Each folder in a run of its own: a run keeps a model's bits once read.
    plat::posixreset();
    std::string model = root + "/src/model";
    rmdir(model.c_str());
    ::mkdir(model.c_str(), 0700);
    if (c.model > 1) chmod(model.c_str(), c.model);
    if (c.model == 1) rmdir(model.c_str());
    std::string made = root + "/dst/made";
    rmdir(made.c_str());
    wstr m = widen(model), d = widen(made);
    EXPECT_TRUE(c.model ? plat::BlCreateFolderLike(d.c_str(), m.c_str()) : plat::CreateDirectoryW(d.c_str(), nullptr));
    EXPECT_EQ(statof(made).st_mode & 07777, c.want);
  }
  // An existing folder keeps its bits.
  std::string open = root + "/dst/open";
  ::mkdir(open.c_str(), 0700);
  chmod(open.c_str(), 0777);
  chmod((root + "/src").c_str(), 0700);
  wstr d = widen(open), m = widen(root + "/src");
  EXPECT_FALSE(plat::BlCreateFolderLike(d.c_str(), m.c_str()));
  EXPECT_EQ(plat::GetLastError(), 183u);
  EXPECT_EQ(statof(open).st_mode & 07777, 0777u);
  umask(old);
  plat::posixreset();
}

// Set-user-ID and set-group-ID stay on a copy that has the source's owner
// and group, as a user's copy of the user's own file has; the other bits
// always come along. (Copies by another owner are tested end to end, as
// root.)
// The group a file made in dir gets: the folder's where it hands its group
// down, else the process's.
gid_t newgroup(const struct stat& dir) {
  return (dir.st_mode & S_ISGID) ? dir.st_gid : getegid();
}

TEST_F(PosixFiles, SetIdBitsStayWhereOwnerAndGroupAreTheSame) {
  struct stat dir = statof(root + "/dst");
  for (unsigned mode : {04755u, 02750u, 06711u, 01644u, 0600u}) {
    SCOPED_TRACE(mode);
    // Written, given the group a new file in dst gets, then the bits: a
    // write or a change of owner would clear set-ID bits.
    writefile(root + "/src/f", newcontent, 1600000000 + (time_t)mode);
    if (chown((root + "/src/f").c_str(), (uid_t)-1, newgroup(dir)) != 0)
      GTEST_SKIP() << "cannot give the source the group of a new copy";
    chmod((root + "/src/f").c_str(), mode);
    EXPECT_TRUE(copy("f"));
    EXPECT_EQ(statof(root + "/dst/f").st_mode & 07777, mode);
  }
}

// Permission bits set again after the copy was made, through the table.
int fchmods = 0;
int countfchmod(int fd, mode_t mode) {
  fchmods++;
  return plat::SYSTEMCALLS.fchmod(fd, mode);
}

// Gives the folder dir the default ACL u::rwx g::r-x o::---, as
// setfacl -d would; false where its file system has no ACLs.
bool defaultacl(const std::string& dir) {
  struct entry {
    uint16_t tag, perm;
    uint32_t id;
  };
  struct {
    uint32_t version;
    entry e[3];
  } acl = {2, {{0x01, 7, 0xFFFFFFFFu}, {0x04, 5, 0xFFFFFFFFu},
               {0x20, 0, 0xFFFFFFFFu}}};
  return setxattr(dir.c_str(), "system.posix_acl_default", &acl, sizeof acl,
                  0) == 0;
}

// A copy is made with the source's bits where the umask and the folder's
// default ACL leave them, and has them set again only where they did not:
// it ends with them either way, unnamed or (where the file system has no
// unnamed files, as on a share) under a temporary name.
TEST_F(PosixFiles, ACopyEndsWithTheSourcesBitsWhateverTheUmaskOrAnAclTook) {
  struct Case {
    unsigned mode;
    bool acl;
    int fchmods;
  } cases[] = {
      {0644, false, 0}, {0666, false, 1}, {0600, false, 0},
      {0644, true, 1},  {0640, true, 0},  {0750, true, 0},
  };
  mode_t was = umask(022);
  sys.fchmod = countfchmod;
  ::mkdir((root + "/acl").c_str(), 0755);
  bool acl = defaultacl(root + "/acl");
  for (bool named : {false, true})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.mode) + (c.acl ? " acl" : "") +
                   (named ? " named" : ""));
      if (c.acl && !acl) continue;
      faults.clear();
      if (named) faults = {NOTMPFILE};
      std::string to = root + (c.acl ? "/acl/f" : "/dst/f");
      unlink(to.c_str());
      chmod((root + "/src/f").c_str(), c.mode);
      fchmods = 0;
      wstr s = widen(root + "/src/f"), d = widen(to);
      EXPECT_TRUE(plat::CopyFileW(s.c_str(), d.c_str(), plat::FALSE));
      EXPECT_EQ(statof(to).st_mode & 07777, c.mode);
      if (named || hastmpfile()) EXPECT_EQ(fchmods, c.fchmods);
    }
  umask(was);
  if (!acl) GTEST_SKIP() << "the temporary folder's file system has no ACLs";
}

// A source with holes: copied by its data alone, the holes kept where the
// file system keeps them, byte for byte; where the file system cannot tell
// where the data is, copied whole; cut short meanwhile, never named.
TEST_F(PosixFiles, ASparseSourceKeepsItsHolesAndIsNamedOnlyWhole) {
  const off_t size = 16 << 20;
  auto make = [&]() {
    std::string want((size_t)size, '\0');
    int fd = ::open((root + "/src/s").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                    0644);
    EXPECT_EQ(ftruncate(fd, size), 0);
    for (off_t at : {(off_t)0, (off_t)(5 << 20), (off_t)(9 << 20)}) {
      std::string d = blob(64 << 10, (unsigned)at);
      EXPECT_EQ(pwrite(fd, d.data(), d.size(), at), (ssize_t)d.size());
      want.replace((size_t)at, d.size(), d);
    }
    close(fd);
    return want;
  };
  std::string want = make();
  if ((off_t)statof(root + "/src/s").st_blocks * 512 >= size)
    GTEST_SKIP() << "this file system keeps no holes";
  ASSERT_TRUE(copy("s"));
  EXPECT_TRUE(readfile(root + "/dst/s") == want);
  EXPECT_LT((off_t)statof(root + "/dst/s").st_blocks * 512, size / 4);
  EXPECT_EQ(statof(root + "/dst/s").st_size, size);
  ASSERT_TRUE(copy("s", true)) << "a save by copy";
  EXPECT_LT((off_t)statof(root + "/dst/s").st_blocks * 512, size / 4);

  // No SEEK_DATA here: the whole copy.
  ::unlink((root + "/dst/s").c_str());
  faults = {{"SEEK_DATA", EINVAL, 0}};
  ASSERT_TRUE(copy("s"));
  EXPECT_TRUE(readfile(root + "/dst/s") == want);

  // Cut short after its first stretch: 38, and the old copy stays.
  writefile(root + "/dst/s", oldcontent, 1500000000);
  faults = {{"shrink", 0, 1}};
  seen.clear();
  shrinkpath = root + "/src/s";
  shrinkto = 1 << 20;
  EXPECT_FALSE(copy("s"));
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_HANDLE_EOF);
  EXPECT_TRUE(readfile(root + "/dst/s") == oldcontent);
  for (const std::string& n : names(root + "/dst"))
    EXPECT_FALSE(istempname(n.c_str())) << n;
}

// Threads that copy at once, each into folders of its own, each with the
// layer's record of its own (held folders, buffers, last error): every copy
// whole, every failure reported to the thread that had it.
TEST_F(PosixFiles, ThreadsCopyAtOnceEachWithItsOwnRecord) {
  sys = plat::SYSTEMCALLS;
  const int THREADS = 4, FILES = 40;
  for (int t = 0; t < THREADS; t++) {
    std::string n = std::to_string(t);
    ::mkdir((root + "/src/" + n).c_str(), 0755);
    ::mkdir((root + "/dst/" + n).c_str(), 0755);
    for (int k = 0; k < FILES; k++)
      writefile(root + "/src/" + n + "/" + std::to_string(k),
                blob(70000 + 1000 * k, t * FILES + k), 1600000000 + k);
  }
  std::vector<int> failed(THREADS, 0);
  std::vector<DWORD> missing(THREADS, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; t++) {
    threads.emplace_back([&, t] {
      std::string n = std::to_string(t);
      for (int k = 0; k < FILES; k++) {
        std::string f = "/" + n + "/" + std::to_string(k);
        wstr s = widen(root + "/src" + f), d = widen(root + "/dst" + f);
        if (!plat::CopyFileW(s.c_str(), d.c_str(), plat::FALSE)) failed[t]++;
      }
      wstr none = widen(root + "/src/" + n + "/none");
      wstr to = widen(root + "/dst/" + n + "/none");
      plat::SetLastError(0);
      plat::CopyFileW(none.c_str(), to.c_str(), plat::FALSE);
      missing[t] = plat::GetLastError();
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < THREADS; t++) {
    EXPECT_EQ(failed[t], 0) << t;
    EXPECT_EQ(missing[t], plat::ERROR_FILE_NOT_FOUND) << t;
    std::string n = std::to_string(t);
    for (int k = 0; k < FILES; k++)
      EXPECT_TRUE(readfile(root + "/dst/" + n + "/" + std::to_string(k)) ==
                  blob(70000 + 1000 * k, t * FILES + k))
          << n << "/" << k;
    EXPECT_EQ(names(root + "/dst/" + n).size(), (size_t)FILES);
  }
}

}  // namespace
