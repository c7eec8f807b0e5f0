// Folders below the guarded destination root, reached on real temporary
// folders without following links: with openat2, and with the fallback of
// one O_NOFOLLOW open per folder that a kernel without openat2 gets.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "beneath.h"
#include "posix.h"
#include "syscalls.h"

using plat::sys;
typedef std::basic_string<plat::WCHAR> wstr;

namespace {

wstr widen(const std::string& s) {
  plat::WCHAR out[plat::LONGPATHBUF];
  int n = plat::fromnative(out, plat::LONGPATHBUF, s.data(), s.size());
  return n < 0 ? wstr() : wstr(out, (size_t)n);
}

long noopenat2(int, const char*, struct open_how*, size_t) {
  errno = ENOSYS;
  return -1;
}

// The same cases with openat2 and without.
class Beneath : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    char t[] = "/tmp/brimlake-beneath-XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir = t;
    sys = plat::SYSTEMCALLS;
    if (!GetParam()) sys.openat2 = noopenat2;
    mkdir((dir + "/dst").c_str(), 0755);
    mkdir((dir + "/dst/a").c_str(), 0755);
    mkdir((dir + "/dst/a/b").c_str(), 0755);
    mkdir((dir + "/outside").c_str(), 0755);
    mkdir((dir + "/outside/b").c_str(), 0700);
    ASSERT_EQ(symlink((dir + "/outside").c_str(), (dir + "/dst/out").c_str()), 0);
    ASSERT_EQ(symlink("b", (dir + "/dst/a/inner").c_str()), 0);
    ASSERT_EQ(symlink("outside", (dir + "/linkedroot").c_str()), 0);
    int fd = open((dir + "/dst/a/file").c_str(), O_CREAT | O_WRONLY, 0644);
    close(fd);
    plat::BlGuardRoot(widen(dir + "/dst").c_str());
  }
  void TearDown() override {
    plat::forgetguard();
    sys = plat::SYSTEMCALLS;
    std::string cmd = "rm -rf '" + dir + "'";
    (void)system(cmd.c_str());
  }
  // openbeneath of a folder below dir: the errno it fails with, or 0.
  int opens(const std::string& rel) {
    std::string p = dir + "/" + rel;
    errno = 0;
    int fd = plat::openbeneath(p.data(), p.size());
    if (fd < 0) return errno;
    close(fd);
    return 0;
  }
  std::string dir;
};

TEST_P(Beneath, FoldersBelowTheRootOpenAndLinksDoNot) {
  EXPECT_EQ(opens("dst"), 0);
  EXPECT_EQ(opens("dst/a"), 0);
  EXPECT_EQ(opens("dst/a/b"), 0);
  EXPECT_EQ(opens("dst/out"), ELOOP) << "a link out of the destination";
  EXPECT_EQ(opens("dst/out/b"), ELOOP) << "a link on the way";
  EXPECT_EQ(opens("dst/a/inner"), ELOOP) << "even one that stays inside";
  EXPECT_EQ(opens("dst/a/file"), ENOTDIR);
  EXPECT_EQ(opens("dst/a/missing"), ENOENT);
  EXPECT_EQ(opens("dst/a/missing/x"), ENOENT);
}

TEST_P(Beneath, TheRootItselfIsFollowedAsTyped) {
  plat::BlGuardRoot(widen(dir + "/linkedroot").c_str());
  EXPECT_EQ(opens("linkedroot"), 0);
  EXPECT_EQ(opens("linkedroot/b"), 0) << "below a root that is a link";
}

TEST_P(Beneath, OnlyPathsAtOrBelowTheRootAreGuarded) {
  size_t rel = 0;
  std::string root = dir + "/dst";
  std::string below = root + "/a/b";
  std::string beside = root + "x/a";
  EXPECT_TRUE(plat::isguarded(root.data(), root.size(), &rel));
  EXPECT_EQ(rel, root.size());
  EXPECT_TRUE(plat::isguarded(below.data(), below.size(), &rel));
  EXPECT_EQ(below.substr(rel), "a/b");
  EXPECT_FALSE(plat::isguarded(beside.data(), beside.size(), &rel));
  EXPECT_FALSE(plat::isguarded(dir.data(), dir.size(), &rel));
  plat::BlGuardRoot(widen("").c_str());  // "/" as the core holds it
  std::string any = "/tmp";
  EXPECT_TRUE(plat::isguarded(any.data(), any.size(), &rel));
  EXPECT_EQ(any.substr(rel), "tmp");
}

TEST_P(Beneath, ModesAreNeverSetThroughALink) {
  std::string p = dir + "/dst";
  int fd = plat::openbeneath(p.data(), p.size());
  ASSERT_GE(fd, 0);
  errno = 0;
  EXPECT_EQ(plat::chmodnofollow(fd, "out", 0777), -1);
  EXPECT_EQ(errno, ELOOP);
  struct stat st;
  ASSERT_EQ(stat((dir + "/outside").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u) << "the link's target is untouched";
  EXPECT_EQ(plat::chmodnofollow(fd, "a", 0750), 0);
  ASSERT_EQ(stat((dir + "/dst/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  close(fd);
}

INSTANTIATE_TEST_SUITE_P(Kernel, Beneath, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "openat2" : "componentwise";
                         });

}  // namespace
