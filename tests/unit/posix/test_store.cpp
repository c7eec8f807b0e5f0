// The POSIX layer's operations for the version store and the run's lock,
// against the real system, in a fresh folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string.h>
#include <string>

#include "clock.h"
#include "posix.h"
#include "syscalls.h"

namespace {

typedef std::basic_string<plat::WCHAR> W;

W wide(const std::string& s) {
  W w;
  for (unsigned char c : s) w += (plat::WCHAR)c;
  return w;
}

class PosixStore : public ::testing::Test {
 protected:
  std::string root;
  void SetUp() override {
    char t[] = "/tmp/bl-posix-unit-XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    root = t;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + root + "'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
  }
  W at(const std::string& rel) { return wide(root + "/" + rel); }
  void write(const std::string& rel, const std::string& data) {
    int fd = open((root + "/" + rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, data.data(), data.size()), (ssize_t)data.size());
    close(fd);
  }
};

// What POSIX adds to the contract of test_layerstore.cpp: a symbolic link
// is not given a second name, a FIFO is no regular file, and the read-only
// attribute is the write permission bits.
TEST_F(PosixStore, ASymbolicLinkIsNotLinkedAndAFifoIsNoRegularFile) {
  write("a", "old");
  ASSERT_EQ(symlink("a", (root + "/s").c_str()), 0);
  EXPECT_FALSE(plat::CreateHardLinkW(at("w").c_str(), at("s").c_str(), nullptr));
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_NOT_SUPPORTED);
  ASSERT_EQ(mkfifo((root + "/p").c_str(), 0644), 0);
  EXPECT_FALSE(plat::BlIsRegularFile(at("p").c_str()));
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_ACCESS_DENIED);
  plat::BOOL same = plat::FALSE;
  EXPECT_FALSE(plat::BlSameContents(at("a").c_str(), at("p").c_str(), &same));
}

// Lookups that name the file "f" (or the name counted), through the
// table.
int lookupsoff = 0;
std::string counted = "f";
bool namesf(const char* p) {
  std::string s = p, tail = "/" + counted;
  return s == counted || (s.size() > tail.size() &&
                          s.compare(s.size() - tail.size(), tail.size(), tail) == 0);
}
int countstat(const char* p, struct stat* st) {
  if (namesf(p)) lookupsoff++;
  return plat::SYSTEMCALLS.stat(p, st);
}
int countfstatat(int dir, const char* p, struct stat* st, int flags) {
  if (namesf(p)) lookupsoff++;
  return plat::SYSTEMCALLS.fstatat(dir, p, st, flags);
}

unsigned statofmode(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? (unsigned)(st.st_mode & 07777) : 0;
}

// Lists the folder rel up to its entry name, which is then the entry the
// listing delivered last; the open listing.
plat::HANDLE listupto(const W& folder, const W& name) {
  plat::WIN32_FIND_DATAW fd;
  plat::HANDLE h = plat::FindFirstFileW((folder + wide("/*.*")).c_str(), &fd);
  if (h == plat::INVALID_HANDLE_VALUE) return h;
  while (W(fd.cFileName) != name)
    if (!plat::FindNextFileW(h, &fd)) {
      plat::FindClose(h);
      return plat::INVALID_HANDLE_VALUE;
    }
  return h;
}

// The type of a source that its listing has just looked up is what the
// check before a save and the copy's look before its open are told: one
// question, about that entry alone. The open file is still checked, so
// that a FIFO swapped in meanwhile is refused without a wait.
TEST_F(PosixStore, AnEntryJustListedAnswersOneQuestionAboutItsType) {
  ASSERT_EQ(mkdir((root + "/s").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/d").c_str(), 0755), 0);
  write("s/f", "new");
  write("s/g", "other");
  plat::posixreset();
  plat::sys.stat = countstat;
  plat::sys.fstatat = countfstatat;
  struct Step {
    const char* what;
    bool check;  // BlIsRegularFile first, then the copy
    bool between;  // a question about another file comes first
    int lookups;  // of "f", after the listing's own
  } steps[] = {
      {"the check, then the copy", true, false, 0},
      {"the copy alone", false, false, 0},
      {"another file asked about first", true, true, 1},
  };
  for (const Step& c : steps) {
    SCOPED_TRACE(c.what);
    unlink((root + "/d/f").c_str());
    plat::HANDLE h = listupto(at("s"), wide("f"));
    ASSERT_NE(h, plat::INVALID_HANDLE_VALUE);
    lookupsoff = 0;
    if (c.between) EXPECT_TRUE(plat::BlIsRegularFile(at("s/g").c_str()));
    if (c.check) EXPECT_TRUE(plat::BlIsRegularFile(at("s/f").c_str()));
    EXPECT_TRUE(plat::CopyFileW(at("s/f").c_str(), at("d/f").c_str(), plat::FALSE));
    EXPECT_EQ(lookupsoff, c.lookups);
    lookupsoff = 0;
    EXPECT_TRUE(plat::BlIsRegularFile(at("s/f").c_str()));
    EXPECT_EQ(lookupsoff, 1) << "asked again: looked up again";
    plat::FindClose(h);
  }
  // Swapped for a FIFO after the listing looked: the open file is refused.
  plat::HANDLE h = listupto(at("s"), wide("f"));
  ASSERT_NE(h, plat::INVALID_HANDLE_VALUE);
  ASSERT_EQ(unlink((root + "/s/f").c_str()), 0);
  ASSERT_EQ(mkfifo((root + "/s/f").c_str(), 0644), 0);
  EXPECT_TRUE(plat::BlIsRegularFile(at("s/f").c_str())) << "as listed";
  EXPECT_FALSE(plat::CopyFileW(at("s/f").c_str(), at("d/f").c_str(), plat::FALSE));
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_ACCESS_DENIED);
  plat::FindClose(h);

  plat::sys = plat::SYSTEMCALLS;
  plat::posixreset();
}

// A folder's identity and bits, as the lookup of the listing that
// delivered it found them, or of the listing that began with it: they are
// not looked up again, and are known as long as that listing holds. A
// question about a file's type takes the entry all the same.
TEST_F(PosixStore, AFolderJustListedOrBeingListedIsNotLookedUpAgain) {
  ASSERT_EQ(mkdir((root + "/s").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/s/e").c_str(), 0750), 0);
  ASSERT_EQ(chmod((root + "/s/e").c_str(), 0750), 0);
  ASSERT_EQ(mkdir((root + "/d").c_str(), 0755), 0);
  write("s/e/x", "x");
  struct stat real;
  ASSERT_EQ(stat((root + "/s/e").c_str(), &real), 0);
  plat::posixreset();
  plat::sys.stat = countstat;
  plat::sys.fstatat = countfstatat;
  counted = "e";
  enum { JUSTLISTED, BEINGLISTED, TYPEASKED } steps[] = {JUSTLISTED, BEINGLISTED,
                                                       TYPEASKED};
  for (auto step : steps) {
    SCOPED_TRACE(step);
    plat::HANDLE h = listupto(at("s"), wide("e")), inner = plat::INVALID_HANDLE_VALUE;
    ASSERT_NE(h, plat::INVALID_HANDLE_VALUE);
    if (step == BEINGLISTED) {
      inner = listupto(at("s/e"), wide("x"));
      ASSERT_NE(inner, plat::INVALID_HANDLE_VALUE);
    }
    if (step == TYPEASKED) EXPECT_FALSE(plat::BlIsRegularFile(at("s/e").c_str()));
    lookupsoff = 0;
    plat::FILEID id;
    for (int i = 0; i < 2; i++) {
      ASSERT_TRUE(plat::BlGetFileIdentity(at("s/e").c_str(), &id));
      EXPECT_EQ(id.volume, (uint64_t)real.st_dev);
      EXPECT_EQ(id.index, (uint64_t)real.st_ino);
    }
    std::string made = "d/" + std::to_string(step);
    ASSERT_TRUE(plat::BlCreateFolderLike(at(made).c_str(), at("s/e").c_str()));
    EXPECT_EQ(statofmode(root + "/" + made), 0750u);
    EXPECT_EQ(lookupsoff, step == TYPEASKED ? 3 : 0);
    if (inner != plat::INVALID_HANDLE_VALUE) plat::FindClose(inner);
    plat::FindClose(h);
    lookupsoff = 0;
    ASSERT_TRUE(plat::BlGetFileIdentity(at("s/e").c_str(), &id));
    EXPECT_EQ(lookupsoff, step == JUSTLISTED ? 0 : 1)
        << "the entry stays until another comes; a listing until it closes";
    plat::posixreset();
  }
  counted = "f";
  plat::sys = plat::SYSTEMCALLS;
  plat::posixreset();
}

TEST_F(PosixStore, ReadOnlyIsTheWritePermissionBits) {
  write("a", "x");
  ASSERT_EQ(chmod((root + "/a").c_str(), 0644), 0);
  ASSERT_TRUE(plat::SetFileAttributesW(at("a").c_str(),
                                       plat::FILE_ATTRIBUTE_READONLY));
  struct stat st;
  ASSERT_EQ(stat((root + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  ASSERT_TRUE(plat::SetFileAttributesW(at("a").c_str(),
                                       plat::FILE_ATTRIBUTE_NORMAL));
  ASSERT_EQ(stat((root + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(Clock, TheStepIsReadFromTheTwoTimesReadBack) {
  const uint64_t T = plat::PROBETIME, U = plat::PROBETIME2;
  const uint64_t MS = 10000, CS = 100000, S = 10000000, FAT = 20000000;
  auto down = [](uint64_t t, uint64_t s) { return t / s * s; };
  auto up = [](uint64_t t, uint64_t s) { return t / s * s + s; };
  struct Case {
    const char* what;
    uint64_t got, got2;
    uint32_t step;
  } cases[] = {
      {"exact", T, U, 1},
      {"1 us", down(T, 10), down(U, 10), 10},
      {"1 ms", down(T, MS), down(U, MS), (uint32_t)MS},
      {"exFAT, cut", down(T, CS), down(U, CS), (uint32_t)CS},
      {"exFAT, rounded up", up(T, CS), up(U, CS), (uint32_t)CS},
      {"whole seconds, cut", down(T, S), down(U, S), (uint32_t)S},
      {"whole seconds, rounded up", up(T, S), up(U, S), (uint32_t)S},
      {"FAT, cut", down(T, FAT), down(U, FAT), (uint32_t)FAT},
      {"FAT, rounded up", up(T, FAT), up(U, FAT), (uint32_t)FAT},
      {"moved within a second", T + S / 2, U + S / 2, (uint32_t)S},
      {"nowhere near", T + 30 * S, U + 30 * S, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(plat::clockstep(c.got, c.got2), c.step) << c.what;
}

// A symbolic link, a FIFO, a folder are never linked for a save.
TEST_F(PosixStore, ASaveLinksOnlyARegularFile) {
  write("b", "old");
  ASSERT_EQ(symlink("b", (root + "/s").c_str()), 0);
  ASSERT_EQ(mkfifo((root + "/p").c_str(), 0644), 0);
  ASSERT_EQ(mkdir((root + "/d").c_str(), 0755), 0);
  for (const char* name : {"s", "p", "d"}) {
    EXPECT_FALSE(plat::BlLinkForSave(at("x").c_str(), at(name).c_str(), 1))
        << name;
    EXPECT_NE(access((root + "/x").c_str(), F_OK), 0) << name;
  }
}

TEST_F(PosixStore, WhereNoLeaseCanBeHadTheLinkIsMade) {
  write("a", "old");
  int w = open((root + "/a").c_str(), O_WRONLY);
  ASSERT_GE(w, 0);
  plat::sys.fcntl = [](int, int, int) {
    errno = EACCES;  // another owner, no CAP_LEASE
    return -1;
  };
  plat::BOOL ok = plat::BlLinkForSave(at("v").c_str(), at("a").c_str(), 1);
  plat::sys = plat::SYSTEMCALLS;
  close(w);
  EXPECT_TRUE(ok);
  write("b", "old");
  plat::sys.fcntl = [](int, int, int) {
    errno = EINVAL;
    return -1;
  };
  ok = plat::BlLinkForSave(at("v").c_str(), at("b").c_str(), 0);
  plat::sys = plat::SYSTEMCALLS;
  EXPECT_FALSE(ok);
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_ALREADY_EXISTS);
}


TEST_F(PosixStore, AFolderThatCannotBeLockedSaysWhy) {
  struct Case {
    const char* what;
    void (*fault)();
    plat::DWORD code;
  } cases[] = {
      {"written but not read",
       [] {
         plat::sys.open = [](const char*, int, mode_t) {
           errno = EACCES;
           return -1;
         };
       },
       plat::ERROR_ACCESS_DENIED},
      {"no lock daemon",
       [] {
         plat::sys.flock = [](int, int) {
           errno = ENOLCK;
           return -1;
         };
       },
       plat::ERROR_SHARING_BUFFER_EXCEEDED},
      {"no locks here",
       [] {
         plat::sys.flock = [](int, int) {
           errno = EOPNOTSUPP;
           return -1;
         };
       },
       plat::ERROR_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    c.fault();
    plat::HANDLE h = plat::BlLockFolder(wide(root).c_str());
    plat::DWORD code = plat::GetLastError();
    plat::sys = plat::SYSTEMCALLS;
    EXPECT_EQ(h, plat::INVALID_HANDLE_VALUE) << c.what;
    EXPECT_EQ(code, c.code) << c.what;
  }
}


}  // namespace
