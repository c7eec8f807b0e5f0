// The folders each thread of the POSIX layer holds open: one record, found
// by path, held at once below a guarded root and from the second request in
// a row elsewhere, forgotten when the roots change, bounded, and closed when
// the thread ends. Counted through the system call table.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>

#include "layer.h"
#include "nativepaths.h"
#include "posix.h"
#include "syscalls.h"

using plat::sys;

namespace {

// Folders opened (any way) and default ACLs asked, through the table.
int opens = 0, probes = 0;
int countopen(const char* p, int flags, mode_t mode) {
  if (flags & O_DIRECTORY) opens++;
  return plat::SYSTEMCALLS.open(p, flags, mode);
}
int countopenat(int dir, const char* p, int flags, mode_t mode) {
  if (flags & O_DIRECTORY) opens++;
  return plat::SYSTEMCALLS.openat(dir, p, flags, mode);
}
long countopenat2(int dir, const char* p, struct open_how* how, size_t n) {
  // Every openat2 call counts, since the flags in how are not looked at.
  opens++;
  return plat::SYSTEMCALLS.openat2(dir, p, how, n);
}
ssize_t countgetxattr(const char* p, const char* name, void* v, size_t n) {
  probes++;
  return plat::SYSTEMCALLS.getxattr(p, name, v, n);
}

// Descriptors this process has open.
int openfds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (struct dirent* e = readdir(d))
    if (e->d_name[0] != '.') n++;
  closedir(d);
  return n - 1;  // the listing's own
}

class Held : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/brimlake-held-XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir = t;
    plat::posixreset();
    // The whole table is set first, so that calls not replaced below stay the real ones.
    sys = plat::SYSTEMCALLS;
    sys.open = countopen;
    sys.openat = countopenat;
    sys.openat2 = countopenat2;
    sys.getxattr = countgetxattr;
    opens = probes = 0;
    mkdir((dir + "/dst").c_str(), 0755);
    mkdir((dir + "/real").c_str(), 0755);
    mkdir((dir + "/real/a").c_str(), 0755);
    // The target is resolved from dst, so dst/lnk leads out of dst: dst/lnk/a is real/a, reached
    // through a link.
    ASSERT_EQ(symlink("../real", (dir + "/dst/lnk").c_str()), 0);
  }
  void TearDown() override {
    plat::posixreset();
    sys = plat::SYSTEMCALLS;
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
  }
  // folderof (or guardedfolder) of rel below dir: the folder, -errno where
  // it fails, the name within it in *name.
  int find(const std::string& rel, bool guardonly = false,
           std::string* name = nullptr) {
    std::string p = dir + "/" + rel;
    const char* n;
    errno = 0;
    int fd = guardonly ? plat::guardedfolder(p.c_str(), &n)
                       : plat::folderof(p.c_str(), &n);
    if (name) *name = n;
    // AT_FDCWD is negative too, but it is not -1 and passes through unchanged. Tests can so tell
    // three answers apart: a held descriptor, "use the whole path", and an error such as -ELOOP.
    return fd == -1 ? -errno : fd;
  }
  std::string dir;
};

TEST_F(Held, OutsideTheRootsAFolderIsHeldFromItsSecondRequestInARow) {
  std::string name;
  EXPECT_EQ(find("real/a/x", false, &name), AT_FDCWD);
  EXPECT_EQ(name, dir + "/real/a/x") << "the whole path, the first time";
  EXPECT_EQ(opens, 0);
  int fd = find("real/a/y", false, &name);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(name, "y");
  EXPECT_EQ(opens, 1);
  // One request for real neither holds it nor drops real/a, so the next line gets the earlier
  // descriptor with no further open.
  EXPECT_EQ(find("real/z"), AT_FDCWD) << "another folder, once";
  EXPECT_EQ(find("real/a/z"), fd) << "still held";
  EXPECT_EQ(opens, 1);
  EXPECT_EQ(find("real/a/z", true), AT_FDCWD)
      << "the operations that act on paths as typed get them so";
}

TEST_F(Held, AFolderBeingListedIsFoundThroughItsListingUntilItCloses) {
  mkdir((dir + "/real/a/b").c_str(), 0755);
  plat::WIN32_FIND_DATAW fd;
  plat::HANDLE outer = plat::FindFirstFileW(widen(dir + "/real/a/*.*").c_str(), &fd);
  ASSERT_NE(outer, plat::INVALID_HANDLE_VALUE);
  plat::HANDLE inner = plat::FindFirstFileW(widen(dir + "/real/a/b/*.*").c_str(), &fd);
  ASSERT_NE(inner, plat::INVALID_HANDLE_VALUE);
  int listed = opens;
  std::string name;
  int a = find("real/a/x", false, &name);
  EXPECT_GE(a, 0) << "the first request, not the second";
  EXPECT_EQ(name, "x");
  int b = find("real/a/b/x");
  EXPECT_GE(b, 0);
  EXPECT_NE(a, b);
  EXPECT_EQ(find("real/a/x", true), AT_FDCWD)
      << "the operations that act on paths as typed get them so";
  EXPECT_EQ(opens, listed) << "no open of their own";
  plat::FindClose(inner);
  EXPECT_EQ(find("real/a/b/x"), AT_FDCWD) << "asked anew once closed";
  EXPECT_EQ(find("real/a/x"), a) << "the outer one is still listed";
  plat::FindClose(outer);
  EXPECT_EQ(find("real/a/x"), AT_FDCWD);

  // Below the guarded root a listing is no way in: the folder is reached
  // without links as ever.
  plat::BlGuardRoot(widen(dir + "/dst").c_str());
  mkdir((dir + "/dst/c").c_str(), 0755);
  plat::HANDLE own = plat::FindFirstFileW(widen(dir + "/dst/c/*.*").c_str(), &fd);
  ASSERT_NE(own, plat::INVALID_HANDLE_VALUE);
  listed = opens;
  EXPECT_GE(find("dst/c/x", true), 0);
  EXPECT_EQ(opens, listed + 1) << "held, as every folder below the root";
  plat::FindClose(own);

  // A listing outlives the record of its thread: closed afterwards, it
  // leaves nothing behind.
  plat::HANDLE last = plat::FindFirstFileW(widen(dir + "/real/*.*").c_str(), &fd);
  ASSERT_NE(last, plat::INVALID_HANDLE_VALUE);
  plat::posixreset();
  EXPECT_EQ(find("real/x"), AT_FDCWD);
  plat::FindClose(last);
}

// Reads of a folder's entries, through the table; the one that fails.
int reads = 0, failread = 0;
ssize_t countgetdents(int fd, void* buf, size_t n) {
  if (++reads == failread) {
    errno = EIO;
    return -1;
  }
  return plat::SYSTEMCALLS.getdents64(fd, buf, n);
}

TEST_F(Held, AListingDeliversEachEntryOnceOverManyReadsOrSaysWhyItStopped) {
  const int files = 1500;
  std::string many = dir + "/real/many";
  mkdir(many.c_str(), 0755);
  std::string pad(100, 'n');
  for (int i = 0; i < files; i++) {
    int fd = open((many + "/" + pad + std::to_string(i)).c_str(),
                  O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  sys.getdents64 = countgetdents;
  for (int fail : {0, 3}) {
    SCOPED_TRACE(fail);
    reads = 0;
    failread = fail;
    std::map<wstr, int> seen;
    plat::WIN32_FIND_DATAW fd;
    plat::HANDLE h = plat::FindFirstFileW(widen(many + "/*.*").c_str(), &fd);
    ASSERT_NE(h, plat::INVALID_HANDLE_VALUE);
    do seen[fd.cFileName]++;
    while (plat::FindNextFileW(h, &fd));
    plat::DWORD code = plat::GetLastError();
    plat::FindClose(h);
    EXPECT_GE(reads, 3) << "more entries than one read takes";
    if (fail) {
      EXPECT_EQ(code, 1117u) << "the read's failure, not the end";
      EXPECT_LT(seen.size(), (size_t)files);
    } else {
      EXPECT_EQ(code, (plat::DWORD)plat::ERROR_NO_MORE_FILES);
      EXPECT_EQ(seen.size(), (size_t)files + 2) << "with . and ..";
    }
    for (auto& e : seen) EXPECT_EQ(e.second, 1);
  }
}

TEST_F(Held, BelowTheRootTheGuardAndEveryOperationShareOneFolder) {
  plat::BlGuardRoot(widen(dir + "/dst").c_str());
  mkdir((dir + "/dst/b").c_str(), 0755);
  int fd = find("dst/b/x", true);
  EXPECT_GE(fd, 0) << "held at once";
  // Taken after the first request, because opening may need more than one call; only the absence
  // of later opens matters.
  int first = opens;
  EXPECT_EQ(find("dst/b/y", true), fd);
  EXPECT_EQ(find("dst/b/z"), fd);
  EXPECT_EQ(opens, first) << "found again, not opened again";
  EXPECT_EQ(find("dst/lnk/x"), -ELOOP);
  EXPECT_EQ(find("dst/lnk/x", true), -ELOOP);
}

TEST_F(Held, AFolderHeldBeforeTheRootsChangedIsNotUsedAfter) {
  // The first request only makes the folder known and gives AT_FDCWD; the second in a row holds
  // it.
  int fd = find("dst/lnk/a/x");
  fd = find("dst/lnk/a/x");
  ASSERT_GE(fd, 0) << "held, through the link, with no root set";
  plat::BlGuardRoot(widen(dir + "/dst").c_str());
  // The path is the one just held, yet the old descriptor must not come back: with dst guarded,
  // the link inside it is refused.
  EXPECT_EQ(find("dst/lnk/a/x"), -ELOOP) << "now below the root";
  plat::BlGuardRoot(widen(dir + "/real").c_str());
  mkdir((dir + "/dst/c").c_str(), 0755);
  plat::BlGuardAnotherRoot(widen(dir + "/dst").c_str());
  EXPECT_GE(find("dst/c/x"), 0);
  EXPECT_EQ(find("dst/lnk/x"), -ELOOP) << "below the second root too";
  // A first request outside the roots would give AT_FDCWD, so a descriptor here shows that adding
  // dst left real guarded.
  EXPECT_GE(find("real/a/x"), 0);
}

TEST_F(Held, TheRecordIsBoundedAndClosedWhenItsThreadEnds) {
  plat::BlGuardRoot(widen(dir + "/dst").c_str());
  for (int i = 0; i < 40; i++)
    mkdir((dir + "/dst/f" + std::to_string(i)).c_str(), 0755);
  // This request comes before the count so that the root's descriptor is already in it, and the
  // thread's growth is made up of its own folders.
  EXPECT_GE(find("dst/f0/x"), 0);  // the root's own descriptor is the run's
  int before = openfds();
  int most = 0;
  std::thread t([&] {
    for (int i = 0; i < 40; i++) {
      EXPECT_GE(find("dst/f" + std::to_string(i) + "/x"), 0);
      // Measured after each request, as the peak matters: 40 folders are asked for, and the number
      // open at once may not pass HELD.
      most = std::max(most, openfds() - before);
    }
  });
  // The join comes before both checks: it makes most readable here and lets the thread's record be
  // destroyed, which closes its folders.
  t.join();
  EXPECT_GT(most, 0);
  EXPECT_LE(most, plat::layerstate::HELD);
  EXPECT_EQ(openfds(), before) << "closed with the thread's record";
}

TEST_F(Held, ADefaultAclIsAskedOncePerHeldFolderAndNotOfOneMadePlain) {
  plat::BlGuardRoot(widen(dir + "/dst").c_str());
  mkdir((dir + "/dst/d").c_str(), 0755);
  std::string p = dir + "/dst/d/x";
  const char* n;
  bool plain = false;
  ASSERT_GE(plat::folderof(p.c_str(), &n, &plain), 0);
  if (!plain) GTEST_SKIP() << "the temporary folder has a default ACL";
  EXPECT_EQ(probes, 1);
  // The second request must give the same answer from the record: plain stays true and probes
  // stays 1.
  ASSERT_GE(plat::folderof(p.c_str(), &n, &plain), 0);
  EXPECT_TRUE(plain);
  EXPECT_EQ(probes, 1);
  ASSERT_TRUE(plat::BlCreateFolderLike(widen(dir + "/dst/d/e").c_str(),
                                       widen(dir + "/dst/d").c_str()));
  // Taken after the folder is made, so that whatever asking its creation needs is left out. The
  // request below is the first for d/e and must still add no probe, since a new folder can inherit
  // a default ACL only from a parent that has one.
  int asked = probes;
  p = dir + "/dst/d/e/x";
  ASSERT_GE(plat::folderof(p.c_str(), &n, &plain), 0);
  EXPECT_TRUE(plain);
  EXPECT_EQ(probes, asked) << "made inside a plain folder, with its bits";
}

}  // namespace
