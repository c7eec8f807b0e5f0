// A copy that must not replace anything (CopyFileW with failifexists, as
// brimlake-versions restores) is named by a rename that refuses to replace,
// by a second name where renames cannot refuse, and by an exclusive create
// of the name where the file system has neither (FUSE, FAT, exFAT, SMB):
// on real temporary folders, with those calls refused through the call
// table. Needs no root.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "nativepaths.h"
#include "posix.h"
#include "syscalls.h"

using plat::sys;

namespace {

// What the file system in a case refuses, and with which errno (0: it
// does it).
int norename2, nolink;
int renames2, links;

int openat_notmpfile(int dir, const char* path, int flags, mode_t mode) {
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return plat::SYSTEMCALLS.openat(dir, path, flags, mode);
}
int open_notmpfile(const char* path, int flags, mode_t mode) {
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return plat::SYSTEMCALLS.open(path, flags, mode);
}
int refusedrename2(int od, const char* op, int nd, const char* np, unsigned f) {
  renames2++;
  if (norename2) {
    errno = norename2;
    return -1;
  }
  return plat::SYSTEMCALLS.renameat2(od, op, nd, np, f);
}
int refusedlink(int od, const char* op, int nd, const char* np, int f) {
  links++;
  if (nolink) {
    errno = nolink;
    return -1;
  }
  return plat::SYSTEMCALLS.linkat(od, op, nd, np, f);
}

struct NamingCase {
  const char* name;
  int norename2, nolink;
};

void PrintTo(const NamingCase& c, std::ostream* os) { *os << c.name; }

class Naming : public ::testing::TestWithParam<NamingCase> {
 protected:
  void SetUp() override {
    char t[] = "/tmp/brimlake-naming-XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir = t;
    sys = plat::SYSTEMCALLS;
    // Named temporaries, as on the file systems this is for.
    sys.open = open_notmpfile;
    sys.openat = openat_notmpfile;
    sys.renameat2 = refusedrename2;
    sys.linkat = refusedlink;
    norename2 = GetParam().norename2;
    nolink = GetParam().nolink;
    renames2 = links = 0;
    put("src", "the copy");
  }
  void TearDown() override {
    plat::posixreset();
    sys = plat::SYSTEMCALLS;
    (void)system(("rm -rf '" + dir + "'").c_str());
  }
  void put(const std::string& rel, const std::string& text) {
    std::ofstream(dir + "/" + rel) << text;
  }
  std::string get(const std::string& rel) {
    std::ifstream f(dir + "/" + rel);
    std::stringstream b;
    b << f.rdbuf();
    return b.str();
  }
  std::vector<std::string> names() {
    std::vector<std::string> v;
    DIR* d = opendir(dir.c_str());
    while (struct dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) v.push_back(e->d_name);
    closedir(d);
    std::sort(v.begin(), v.end());
    return v;
  }
  bool copy(const std::string& to) {
    return plat::CopyFileW(widen(dir + "/src").c_str(),
                           widen(dir + "/" + to).c_str(), plat::TRUE) != 0;
  }
  std::string dir;
};

TEST_P(Naming, ANewNameIsMadeAndATakenOneIsNeverReplaced) {
  ASSERT_TRUE(copy("new")) << plat::GetLastError();
  EXPECT_EQ(get("new"), "the copy");
  EXPECT_GT(renames2, 0);
  EXPECT_EQ(links > 0, norename2 != 0) << "a second name only where renames cannot refuse";
  EXPECT_EQ(names(), (std::vector<std::string>{"new", "src"}));

  put("taken", "someone's own");
  EXPECT_FALSE(copy("taken"));
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_ALREADY_EXISTS);
  EXPECT_EQ(get("taken"), "someone's own");
  EXPECT_EQ(names(), (std::vector<std::string>{"new", "src", "taken"}))
      << "no temporary is left";
}

INSTANTIATE_TEST_SUITE_P(
    FileSystems, Naming,
    ::testing::Values(NamingCase{"rename_noreplace", 0, 0},
                      NamingCase{"no_rename2_EINVAL", EINVAL, 0},
                      NamingCase{"no_rename2_ENOSYS", ENOSYS, 0},
                      NamingCase{"no_rename2_no_links_EPERM", EINVAL, EPERM},
                      NamingCase{"no_rename2_no_links_EOPNOTSUPP", EINVAL,
                                 EOPNOTSUPP}),
    [](const ::testing::TestParamInfo<NamingCase>& i) {
      return std::string(i.param.name);
    });

}  // namespace
