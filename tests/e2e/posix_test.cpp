// What the POSIX build gives a copy and a folder beyond their contents:
// set-ID bits only for the source's own owner, folders no more open than
// their source folders (in the mirror and in the version store), a run log
// that no terminal acts on, and a deep tree that does not depend on the
// shell's stack limit.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../blob.h"

#include "harness.h"

namespace e2e {
namespace {

class Posix : public Test {
 protected:
  unsigned mode(const std::string& rel) const {
    struct stat st;
    if (lstat(at(rel).c_str(), &st) != 0) return 0xFFFFFFFFu;
    return st.st_mode & 07777;
  }
  void own(const std::string& rel, uid_t uid, gid_t gid) {
    ASSERT_EQ(lchown(at(rel).c_str(), uid, gid), 0) << rel;
  }
};

std::string octal(unsigned m) {
  char b[16];
  snprintf(b, sizeof b, "0%o", m);
  return b;
}

const uid_t NOBODY = 65534;
const gid_t NOGROUP = 65534;

// Run as root, a copy belongs to root: a user's set-user-ID program must
// not become a set-user-ID-root one, in the mirror or in the version store.
// The bits stay where the copy has the source's owner (and, for
// set-group-ID, its group), as a copy by cp without its ownership.
TEST_F(Posix, SetIdBitsOnlyWhereTheCopyHasTheSourcesOwner) {
  E2E_SKIP_ON_WINDOWS("permission bits");
  E2E_SKIP_UNLESS_ROOT("gives files to another user");
  struct Case {
    const char* name;
    unsigned mode;
    uid_t uid;
    gid_t gid;
    unsigned want;  // the copy's mode, made by root:root
  } cases[] = {
      {"suid-nobody", 04755, NOBODY, NOGROUP, 0755},
      {"sgid-nobody", 02755, NOBODY, NOGROUP, 0755},
      {"both-nobody", 06750, NOBODY, NOGROUP, 0750},
      {"suid-root-othergroup", 04755, 0, NOGROUP, 04755},
      {"sgid-root-othergroup", 02755, 0, NOGROUP, 0755},
      {"both-root", 06755, 0, 0, 06755},
      {"sticky-nobody", 01755, NOBODY, NOGROUP, 01755},
  };
  for (const Case& c : cases) {
    for (const char* tree : {"src/", "dst/"}) {
      // The destination copy is older, so that it is saved.
      std::string p = tree + std::string(c.name);
      write(p, std::string(tree) + c.name, tree[0] == 's' ? T0 + SEC : T0);
      own(p, c.uid, c.gid);
      chmod(p, c.mode);
      ASSERT_EQ(mode(p), c.mode) << p;
    }
  }
  RunResult r = sync("src", "dst");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.lines().size(), sizeof cases / sizeof cases[0]) << r.out;
  std::string st = stamp(T0, "UTC0");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(octal(mode(std::string("dst/") + c.name)), octal(c.want));
    std::string v = std::string("dst/_BRIMLAKE_/") + c.name + "/" + st + "/" +
                    c.name;
    EXPECT_EQ(read(v), std::string("dst/") + c.name);
    // A save by link keeps the old copy itself, with its own owner and
    // bits; a save by copy is made by root and follows the copy's rule.
    struct stat sv;
    ASSERT_EQ(lstat(at(v).c_str(), &sv), 0);
    if (sv.st_uid == c.uid && sv.st_gid == c.gid) {
      EXPECT_EQ(octal(mode(v)), octal(c.mode)) << "the saved version, kept";
    } else if (sv.st_uid == 0) {
      EXPECT_EQ(octal(mode(v)), octal(c.want)) << "the saved version, copied";
    } else {
      ADD_FAILURE() << "the saved version belongs to " << sv.st_uid;
    }
  }
}

// A folder that was private keeps its files private: the folders the run
// makes, in the mirror and in the version store, have their source
// folder's bits, with the owner's rwx, whatever the umask; folders that
// exist are left alone.
TEST_F(Posix, NewFoldersAreNoMoreOpenThanTheirSourceFolders) {
  E2E_SKIP_ON_WINDOWS("permission bits");
  struct Case {
    const char* folder;
    unsigned mode, want;
  } cases[] = {
      {"p700", 0700, 0700},
      {"p750", 0750, 0750},
      {"p750/q700", 0700, 0700},
      {"p555", 0555, 0755},
      {"p777", 0777, 0777},
  };
  for (const Case& c : cases) write(std::string("src/") + c.folder + "/f", "v1", T0);
  write("src/open/f", "v1", T0);
  for (const Case& c : cases) chmod(std::string("src/") + c.folder, c.mode);
  chmod("src", 0711);
  mkdir("dst/open");
  chmod("dst/open", 0777);
  chmod("src/open", 0700);

  RunResult r = sync("src", "dst");
  EXPECT_EQ(r.lines().size(), 6u) << r.out;
  for (const Case& c : cases)
    EXPECT_EQ(octal(mode(std::string("dst/") + c.folder)), octal(c.want))
        << c.folder;
  EXPECT_EQ(octal(mode("dst/open")), octal(0777)) << "an existing folder";

  // A destination root the run makes mirrors the source root.
  sync("src", "fresh");
  EXPECT_EQ(octal(mode("fresh")), octal(0711)) << "the destination root";
  EXPECT_EQ(octal(mode("fresh/p750")), octal(0750));

  // Newer sources: every old copy is saved, into new version folders.
  for (const Case& c : cases)
    write(std::string("src/") + c.folder + "/f", "v2", T0 + SEC);
  r = sync("src", "dst");
  EXPECT_EQ(r.lines().size(), 5u) << r.out;
  std::string st = stamp(T0, "UTC0");
  EXPECT_EQ(octal(mode("dst/_BRIMLAKE_")), octal(0711));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    std::string vc = std::string("dst/_BRIMLAKE_/") + c.folder;
    EXPECT_EQ(read(vc + "/f/" + st + "/f"), "v1");
    EXPECT_EQ(octal(mode(vc)), octal(c.want));
    EXPECT_EQ(octal(mode(vc + "/f")), octal(c.want));
    EXPECT_EQ(octal(mode(vc + "/f/" + st)), octal(c.want));
  }
}

// A name that would drive a terminal is harmless in the run log as on the
// console: cat or tail -f of the log replays nothing.
TEST_F(Posix, TheLogHoldsNoControlFromAName) {
  E2E_SKIP_ON_WINDOWS("control characters are not allowed in Windows names");
  // ESC ] 0 ; ... BEL retitles a terminal; 0x9B is the 8-bit CSI (U+009B,
  // in UTF-8 C2 9B), which the log would write as the byte 0x9B.
  const std::string name = "a\x1b]0;owned\x07 \xc2\x9b" "31m\\x1b";
  mkdir("dst/_BRIMLAKE_");
  write("dst/_BRIMLAKE_/log.htm", "", T0);
  write("src/" + name, "new", T0 + SEC);
  write("dst/" + name, "old", T0);
  write("src/bad\xff" "byte", "x", T0);
  RunResult r = sync("src", "dst");
  EXPECT_EQ(r.lines().size(), 2u) << r.out;
  std::string log = read("dst/_BRIMLAKE_/log.htm");
  for (size_t i = 0; i < log.size(); i++) {
    unsigned char c = (unsigned char)log[i];
    if (c == '\r' || c == '\n') continue;
    EXPECT_FALSE(c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0xff)
        << "byte " << (int)c << " at " << i << " of " << log;
  }
  // Spelled out: as on the console, and a name's own backslash doubled.
  EXPECT_NE(log.find("/a\\x1b]0;owned\\x07 \\x9b31m\\\\x1b</font>"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("/bad\\xffbyte</font>"), std::string::npos) << log;
  for (const std::string& l : r.lines())
    EXPECT_EQ(l.find('\x1b'), std::string::npos) << l;
  EXPECT_EQ(read("dst/_BRIMLAKE_/" + name + "/" + stamp(T0, "UTC0") + "/" +
                 name),
            "old");
}

// The walk's recursion takes a few KiB a folder level. A tree as deep as
// the path limit allows is mirrored whatever stack the shell gives the
// program.
TEST_F(Posix, ADeepTreeDoesNotDependOnTheStackLimit) {
  E2E_SKIP_ON_WINDOWS("the stack limit is a POSIX shell's");
  std::string p = "src";
  int levels = 0;
  // Each folder's counterpart in the version-control folder must fit too.
  auto fits = [&](const std::string& s) { return (int)at(s).size() <= 779; };
  while (fits(p + "/d/f") && fits("dst/_BRIMLAKE_" + p.substr(3) + "/d")) {
    p += "/d";
    levels++;
  }
  write(p + "/f", "deep", T0);
  ASSERT_GT(levels, 300);
  RunOptions small;
  small.stacklimit = 1 << 20;  // 1 MiB: a few hundred levels would not fit
  RunResult r = sync("src", "dst", small);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.lines(), std::vector<std::string>{synced(at(p + "/f"))});
  EXPECT_EQ(read("dst" + p.substr(3) + "/f"), "deep");
}

// A file of size bytes with data (tagged tag) at each of the offsets, 64
// KiB each, and holes elsewhere, a trailing one too. Its bytes, as read.
static std::string sparsefile(const std::string& path, off_t size,
                              const std::vector<off_t>& at, unsigned tag) {
  std::string bytes((size_t)size, '\0');
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_GE(fd, 0) << path;
  EXPECT_EQ(ftruncate(fd, size), 0);
  for (size_t i = 0; i < at.size(); i++) {
    std::string d = blob(64 << 10, tag * 16 + (unsigned)i);
    EXPECT_EQ(pwrite(fd, d.data(), d.size(), at[i]), (ssize_t)d.size());
    bytes.replace((size_t)at[i], d.size(), d);
  }
  close(fd);
  return bytes;
}

static int64_t allocated(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (int64_t)st.st_blocks * 512 : -1;
}

// A file that is mostly holes takes its data's room in the mirror and in a
// saved copy, not its size, and reads back byte for byte; a trailing hole
// keeps the size. The save is a copy here: the old copy has a second name.
TEST_F(Posix, HolesAreKeptInTheMirrorAndInASavedCopy) {
  E2E_SKIP_ON_WINDOWS("the Windows build copies holes as zeros (see README)");
  const off_t size = 64 << 20;
  sparsefile(at("probe"), size, {0}, 1);
  if (allocated(at("probe")) > (1 << 20))
    GTEST_SKIP() << "the temporary folder's file system keeps no holes";
  const std::vector<off_t> where = {0, 20 << 20, 40 << 20};
  mkdir("src");
  std::string old = sparsefile(at("src/sparse"), size, where, 2);
  settime("src/sparse", T0);
  RunResult r = sync("src", "dst");
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.lines(), std::vector<std::string>{synced(at("src/sparse"))});
  EXPECT_TRUE(read("dst/sparse") == old);
  EXPECT_EQ(mtime("dst/sparse"), T0);
  EXPECT_LE(allocated(at("dst/sparse")), 1 << 20);

  ASSERT_EQ(::link(at("dst/sparse").c_str(), at("other").c_str()), 0);
  std::string now = sparsefile(at("src/sparse"), size, where, 3);
  settime("src/sparse", T0 + SEC);
  r = sync("src", "dst", [] {
    RunOptions o;
    o.env.push_back({"TZ", "UTC"});
    return o;
  }());
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(read("dst/sparse") == now);
  EXPECT_LE(allocated(at("dst/sparse")), 1 << 20);
  std::string saved = "dst/_BRIMLAKE_/sparse/" + stamp(T0, "UTC") + "/sparse";
  ASSERT_TRUE(exists(saved));
  EXPECT_TRUE(read(saved) == old);
  EXPECT_LE(allocated(at(saved)), 1 << 20);
  struct stat a, b;
  ASSERT_EQ(::stat(at(saved).c_str(), &a), 0);
  ASSERT_EQ(::stat(at("other").c_str(), &b), 0);
  EXPECT_NE(a.st_ino, b.st_ino) << "saved by a copy";
  EXPECT_EQ(a.st_size, size);
}

}  // namespace
}  // namespace e2e
