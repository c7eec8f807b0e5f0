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

#include <dirent.h>

#include <functional>
#include <map>
#include <string>

#include "beneath.h"
#include "folders.h"
#include "nativepaths.h"
#include "posix.h"
#include "syscalls.h"

using plat::DWORD;
using plat::sys;

namespace {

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
    plat::posixreset();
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

// Every entry below dir with its kind, bytes or target, and mode: what must
// stay as it was.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> m;
  std::function<void(const std::string&)> walk = [&](const std::string& rel) {
    DIR* d = opendir((dir + rel).c_str());
    if (!d) return;
    while (struct dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      std::string r = rel + "/" + n, p = dir + r;
      struct stat st;
      lstat(p.c_str(), &st);
      std::string v = std::to_string(st.st_mode) + " " +
                      std::to_string(st.st_mtim.tv_sec);
      if (S_ISREG(st.st_mode)) {
        FILE* f = fopen(p.c_str(), "rb");
        char buf[256];
        size_t k = f ? fread(buf, 1, sizeof buf, f) : 0;
        if (f) fclose(f);
        v += " " + std::string(buf, k);
      }
      m[r] = v;
      if (S_ISDIR(st.st_mode)) walk(r);
    }
    closedir(d);
  };
  walk("");
  return m;
}

// What the layer is asked with the guard set, as another program could
// make it be asked at any moment: it swapped a folder of the destination
// for a link after the walk looked at it. Every operation that would
// create, change, open or remove something through the link is refused
// with ERROR_CANT_RESOLVE_FILENAME, and the tree outside is untouched.
TEST_P(Beneath, NoOperationGoesThroughALinkBelowTheRoot) {
  std::string d = dir + "/dst/out/";  // the link to the outside
  int fd = open((dir + "/src.txt").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_EQ(write(fd, "new", 3), 3);
  close(fd);
  fd = open((dir + "/outside/f").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_EQ(write(fd, "old", 3), 3);
  close(fd);
  ASSERT_EQ(symlink((dir + "/outside/f").c_str(), (dir + "/dst/a/flink").c_str()), 0);
  auto before = snapshot(dir + "/outside");
  wstr src = widen(dir + "/src.txt");
  struct Case {
    const char* what;
    std::function<bool()> call;
  } cases[] = {
      {"attributes", [&] {
         plat::WIN32_FIND_DATAW fd;
         return plat::GetFileAttributesExW(widen(d + "f").c_str(),
                                           plat::GetFileExInfoStandard, &fd) != 0;
       }},
      {"attribute bits",
       [&] { return plat::GetFileAttributesW(widen(d + "f").c_str()) !=
                    plat::INVALID_FILE_ATTRIBUTES; }},
      {"folder", [&] { return plat::CreateDirectoryW(widen(d + "new").c_str(), nullptr) != 0; }},
      {"folder like", [&] {
         return plat::BlCreateFolderLike(widen(d + "new").c_str(),
                                         widen(dir + "/dst/a").c_str()) != 0;
       }},
      {"copy over", [&] { return plat::CopyFileW(src.c_str(), widen(d + "f").c_str(), plat::FALSE) != 0; }},
      {"copy into", [&] { return plat::CopyFileW(src.c_str(), widen(d + "g").c_str(), plat::FALSE) != 0; }},
      {"flushed copy of a linked file", [&] {
         return plat::BlCopyFileFlushed(widen(dir + "/dst/a/flink").c_str(),
                                        widen(dir + "/dst/a/saved").c_str()) != 0;
       }},
      {"link into", [&] {
         return plat::CreateHardLinkW(widen(d + "h").c_str(), src.c_str(), nullptr) != 0;
       }},
      {"link for a save", [&] {
         return plat::BlLinkForSave(widen(d + "h").c_str(),
                                    widen(dir + "/dst/a/file").c_str(), 1) != 0;
       }},
      {"delete", [&] { return plat::DeleteFileW(widen(d + "f").c_str()) != 0; }},
      {"attributes set", [&] {
         return plat::SetFileAttributesW(widen(d + "f").c_str(),
                                         plat::FILE_ATTRIBUTE_READONLY) != 0;
       }},
      {"remove folder", [&] { return plat::RemoveDirectoryW(widen(d + "b").c_str()) != 0; }},
      {"log through", [&] {
         plat::HANDLE h = plat::BlOpenAppend(widen(d + "log.htm").c_str());
         if (h == plat::INVALID_HANDLE_VALUE) return false;
         plat::CloseHandle(h);
         return true;
       }},
      {"log that is a link", [&] {
         plat::HANDLE h = plat::BlOpenAppend(widen(dir + "/dst/a/flink").c_str());
         if (h == plat::INVALID_HANDLE_VALUE) return false;
         plat::CloseHandle(h);
         return true;
       }},
      {"listing", [&] {
         plat::WIN32_FIND_DATAW fd;
         plat::HANDLE h = plat::FindFirstFileW(widen(d + "*.*").c_str(), &fd);
         if (h == plat::INVALID_HANDLE_VALUE) return false;
         plat::FindClose(h);
         return true;
       }},
      {"own attributes", [&] {
         plat::WIN32_FIND_DATAW fd;
         return plat::BlGetOwnAttributes(widen(d + "f").c_str(), &fd) != 0;
       }},
      {"copy from", [&] {
         return plat::CopyFileW(widen(d + "f").c_str(),
                                widen(dir + "/copied").c_str(), plat::TRUE) != 0;
       }},
      {"copy of a linked file", [&] {
         return plat::CopyFileW(widen(dir + "/dst/a/flink").c_str(),
                                widen(dir + "/copied").c_str(), plat::TRUE) != 0;
       }},
      {"clock probe", [&] {
         DWORD ticks = 0;
         return plat::BlGetTimeResolution(widen(dir + "/dst/out").c_str(), &ticks) != 0 &&
                plat::GetLastError() != plat::ERROR_CANT_RESOLVE_FILENAME;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    plat::SetLastError(0);
    bool ok = c.call();
    EXPECT_FALSE(ok);
    if (std::string(c.what) != "clock probe")
      EXPECT_EQ(plat::GetLastError(), plat::ERROR_CANT_RESOLVE_FILENAME);
    EXPECT_EQ(snapshot(dir + "/outside"), before);
  }
  // The link itself is reported as what it is.
  plat::WIN32_FIND_DATAW fd2;
  ASSERT_TRUE(plat::GetFileAttributesExW(widen(dir + "/dst/out").c_str(),
                                         plat::GetFileExInfoStandard, &fd2));
  EXPECT_EQ(fd2.dwFileAttributes, plat::FILE_ATTRIBUTE_REPARSE_POINT |
                                      plat::FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(plat::GetFileAttributesW(widen(dir + "/dst/a/flink").c_str()),
            plat::FILE_ATTRIBUTE_REPARSE_POINT);
}

// A listing at or below the root reaches its folder as every other
// operation does, and shows each entry as it is itself: a link is a
// reparse point (a folder too where it leads to one), never its target.
// Outside the root links are followed, as ever.
TEST_P(Beneath, ListingsBelowTheRootShowLinksAsThemselves) {
  ASSERT_EQ(symlink((dir + "/dst/a/file").c_str(), (dir + "/dst/a/flink").c_str()), 0);
  ASSERT_EQ(symlink((dir + "/outside").c_str(), (dir + "/beside").c_str()), 0);
  auto list = [&](const std::string& folder) {
    std::map<std::string, DWORD> m;
    plat::WIN32_FIND_DATAW fd;
    plat::HANDLE h = plat::FindFirstFileW(widen(folder + "/*.*").c_str(), &fd);
    if (h == plat::INVALID_HANDLE_VALUE) return m;
    do {
      std::string n;
      for (const plat::WCHAR* c = fd.cFileName; *c; c++) n += (char)*c;
      m[n] = fd.dwFileAttributes & ~plat::FILE_ATTRIBUTE_READONLY;
    } while (plat::FindNextFileW(h, &fd));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_NO_MORE_FILES);
    plat::FindClose(h);
    return m;
  };
  const DWORD LINK = plat::FILE_ATTRIBUTE_REPARSE_POINT;
  const DWORD DIR = plat::FILE_ATTRIBUTE_DIRECTORY;
  const DWORD FILE = plat::FILE_ATTRIBUTE_NORMAL;
  std::map<std::string, DWORD> a = list(dir + "/dst/a");
  EXPECT_EQ(a, (std::map<std::string, DWORD>{{".", DIR}, {"..", DIR},
                                              {"b", DIR}, {"file", FILE},
                                              {"flink", LINK},
                                              {"inner", LINK | DIR}}));
  std::map<std::string, DWORD> top = list(dir + "/dst");
  EXPECT_EQ(top["out"], LINK | DIR);
  EXPECT_EQ(list(dir)["beside"], DIR) << "outside the root a link is followed";
}

INSTANTIATE_TEST_SUITE_P(Kernel, Beneath, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "openat2" : "componentwise";
                         });

}  // namespace
