// The mirror walk on real trees: what is copied, what is left alone, what
// is reported.
#include <sys/socket.h>
#include <sys/un.h>

#include <string.h>

#include <algorithm>

#include "harness.h"

namespace e2e {
namespace {

class Mirror : public Test {};

TEST_F(Mirror, FirstRunCopiesEverythingWithTimesAndSecondRunIsSilent) {
  std::string binary("\0\x01\xff\r\n\x1a end", 10);
  std::string big(1 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 4093) big[i] = (char)(i * 7);
  write("src/a.txt", "alpha", T0);
  write("src/bin.dat", binary, T0 - 86400 * SEC);
  write("src/empty", "", T0 + 100);
  write("src/big.dat", big, T0 + 3 * SEC);
  write("src/sub/b.txt", "beta", T0 + 7 * SEC + 300);
  write("src/sub/deeper/still/c.txt", "gamma", 946684800LL * SEC);  // 2000
  write("src/old.txt", "before 1970", -5 * SEC);
  write("src/.hidden", "dot file", T0 + 200);
  mkdir("src/emptydir");
  mkdir("src/sub/emptytoo");

  RunResult r = sync("src", "dst");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(sorted(r.lines()),
            sorted({synced(at("src/a.txt")), synced(at("src/bin.dat")),
                    synced(at("src/empty")), synced(at("src/big.dat")),
                    synced(at("src/sub/b.txt")),
                    synced(at("src/sub/deeper/still/c.txt")),
                    synced(at("src/old.txt")), synced(at("src/.hidden"))}));
  // Same names, kinds, bytes and last-write times; no version-control
  // folder, since nothing was overwritten.
  EXPECT_EQ(tree("dst"), tree("src"));

  RunResult again = sync("src", "dst");
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(tree("dst"), tree("src"));
}

TEST_F(Mirror, AnyDifferenceInTimeOrSizeCopiesButContentsDoNotCount) {
  write("src/older", "new content, old time", T0);
  write("dst/older", "dst", T0 + 3600 * SEC);
  write("src/newer", "src", T0 + 3600 * SEC);
  write("dst/newer", "dst", T0);
  write("src/by100ns", "src", T0 + 100);
  write("dst/by100ns", "dst", T0);
  write("src/sametime", "a longer source content", T0);
  write("dst/sametime", "dst", T0);
  write("src/samesize", "abc", T0);
  write("dst/samesize", "xyz", T0);
  // No save of the old copies gets in the way of this case.
  write("src/_brimlake_noversioncontrol_", "", T0);
  write("dst/_brimlake_noversioncontrol_", "", T0);

  RunResult r = sync("src", "dst");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(sorted(r.lines()),
            sorted({synced(at("src/older")), synced(at("src/newer")),
                    synced(at("src/by100ns")), synced(at("src/sametime"))}));
  EXPECT_EQ(read("dst/older"), "new content, old time");
  EXPECT_EQ(mtime("dst/older"), T0);
  EXPECT_EQ(read("dst/newer"), "src");
  EXPECT_EQ(mtime("dst/newer"), T0 + 3600 * SEC);
  EXPECT_EQ(mtime("dst/by100ns"), T0 + 100);
  EXPECT_EQ(read("dst/sametime"), "a longer source content")
      << "equal times, another size: copied";
  EXPECT_EQ(read("dst/samesize"), "xyz") << "equal times and sizes: left alone";
  EXPECT_FALSE(exists("dst/_BRIMLAKE_"));
}

TEST_F(Mirror, NothingInTheDestinationIsDeleted) {
  write("src/keep.txt", "src", T0);
  write("src/sub/a.txt", "a", T0);
  write("dst/extra.txt", "only in dst", T0 + 5);
  write("dst/sub/extra.txt", "only in dst, nested", T0 + 6);
  write("dst/gone/deep/file", "folder only in dst", T0 + 7);
  mkdir("dst/emptyextra");
  symlink("nowhere", "dst/danglinglink");
  Tree before = tree("dst");

  RunResult r = sync("src", "dst");
  EXPECT_EQ(r.code, 0);
  Tree after = tree("dst");
  for (const auto& e : before) {
    auto it = after.find(e.first);
    ASSERT_NE(it, after.end()) << e.first << " was removed";
    EXPECT_EQ(it->second, e.second) << e.first << " was changed";
  }
  EXPECT_EQ(read("dst/keep.txt"), "src");
  EXPECT_EQ(read("dst/sub/a.txt"), "a");
}

// Folders named _BRIMLAKE_ are skipped at every depth; in other letter
// case they are other names on POSIX, and the same name on Windows, as the
// file systems there compare names.
TEST_F(Mirror, SkipNamesAtEveryDepthButOnlyFoldersOfThatName) {
  write("src/_BRIMLAKE_/root.txt", "skipped folder at the root", T0);
  write("src/sub/deep/_BRIMLAKE_/x.txt", "skipped folder at depth", T0);
  write("src/sub/deep/kept.txt", "kept", T0);
  write("src/_brimlake_/y.txt", "other case", T0);
  write("src/sub/_Brimlake_/z.txt", "mixed case", T0);
  // In a folder of its own: on Windows it and _Brimlake_ would be one name.
  write("src/file/_BRIMLAKE_", "a file of that name is copied", T0);

  RunResult r = sync("src", "dst");
  EXPECT_EQ(r.code, 0);
  std::vector<std::string> want = {synced(at("src/sub/deep/kept.txt")),
                                   synced(at("src/file/_BRIMLAKE_"))};
  if (!onwindows()) {
    want.push_back(synced(at("src/_brimlake_/y.txt")));
    want.push_back(synced(at("src/sub/_Brimlake_/z.txt")));
  }
  EXPECT_EQ(sorted(r.lines()), sorted(want));
  EXPECT_FALSE(exists("dst/sub/deep/_BRIMLAKE_"));
  if (onwindows()) {
    EXPECT_FALSE(exists("dst/_BRIMLAKE_/y.txt"));
    EXPECT_FALSE(exists("dst/_brimlake_"));
    EXPECT_FALSE(exists("dst/sub/_Brimlake_"));
  } else {
    EXPECT_FALSE(exists("dst/_BRIMLAKE_"));
    EXPECT_EQ(read("dst/_brimlake_/y.txt"), "other case");
    EXPECT_EQ(read("dst/sub/_Brimlake_/z.txt"), "mixed case");
  }
  EXPECT_EQ(read("dst/file/_BRIMLAKE_"), "a file of that name is copied");
}

// A destination folder where the source has a file, and a destination file
// where the source has a folder.
TEST_F(Mirror, FolderAndFileClashes) {
  write("src/f", "file in src", T0);
  write("dst/f/inside", "dst folder's own file", T0);
  write("src/marked/_brimlake_noversioncontrol_", "", T0);
  write("src/marked/f", "file in src", T0);
  write("dst/marked/_brimlake_noversioncontrol_", "", T0);
  mkdir("dst/marked/f");
  write("src/g/x", "x", T0);
  write("src/g/h/y", "y", T0);
  write("dst/g", "dst file where src has a folder", T0 + 1);

  RunResult r = sync("src", "dst");
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(sorted(r.lines()),
            sorted({// The old copy cannot be saved: no copy is tried.
                    failedbackup(5, at("dst/f")),
                    // Not saved in a marked folder: the copy itself fails.
                    failedcopy(5, at("src/marked/f")),
                    failedcopy(3, at("src/g/x")),
                    failedcopy(3, at("src/g/h/y"))}));
  EXPECT_EQ(read("dst/f/inside"), "dst folder's own file");
  EXPECT_EQ(read("dst/g"), "dst file where src has a folder");
  EXPECT_EQ(mtime("dst/g"), T0 + 1);
}

TEST_F(Mirror, DestinationInsideSourceIsNotWalked) {
  write("src/a.txt", "a", T0);
  write("src/sub/b.txt", "b", T0);

  RunResult r = sync("src", "src/mirror");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(sorted(r.lines()),
            sorted({synced(at("src/a.txt")), synced(at("src/sub/b.txt"))}));
  EXPECT_FALSE(exists("src/mirror/mirror"));

  // An overwrite creates the version-control folder inside the source as
  // well; neither it nor the destination is copied into itself.
  settime("src/a.txt", T0 + SEC);
  r = sync("src", "src/mirror");
  EXPECT_EQ(r.lines(), std::vector<std::string>{synced(at("src/a.txt"))});
  EXPECT_TRUE(exists("src/mirror/_BRIMLAKE_"));
  r = sync("src", "src/mirror");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(exists("src/mirror/mirror"));
  EXPECT_EQ(tree("src/mirror", "_BRIMLAKE_"),
            (Tree{{"a.txt", tree("src")["a.txt"]},
                  {"sub", tree("src")["sub"]},
                  {"sub/b.txt", tree("src")["sub/b.txt"]}}));
}

TEST_F(Mirror, FolderLinksAreFollowedButCyclesAreNot) {
  write("src/a/file.txt", "a", T0);
  symlink("..", "src/a/up");         // back to the source root
  symlink(".", "src/a/self");        // to itself
  symlink(at("src"), "src/a/abs");   // the root, by absolute path
  write("src/c/other.txt", "c", T0);
  symlink("../c", "src/b/tosibling");  // not an ancestor: walked

  RunResult r = sync("src", "dst");
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(r.timedout);
  EXPECT_EQ(sorted(r.lines()),
            sorted({synced(at("src/a/file.txt")),
                    synced(at("src/c/other.txt")),
                    synced(at("src/b/tosibling/other.txt"))}));
  EXPECT_EQ(read("dst/b/tosibling/other.txt"), "c");
  EXPECT_EQ(tree("dst/b")["tosibling"].kind, 'd') << "a real folder";
}

TEST_F(Mirror, FifoAndSocketAreFailedCopiesAndDoNotHang) {
  E2E_SKIP_ON_WINDOWS("FIFOs and sockets");
  mkfifo("src/pipe");
  write("src/after.txt", "still copied", T0);
  std::string sockpath = at("src/sock");
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  ASSERT_LT(sockpath.size(), sizeof sa.sun_path);
  memcpy(sa.sun_path, sockpath.c_str(), sockpath.size() + 1);
  ASSERT_EQ(bind(s, (sockaddr*)&sa, sizeof sa), 0);

  RunResult r = sync("src", "dst");
  close(s);
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(sorted(r.lines()),
            sorted({failedcopy(5, at("src/pipe")), failedcopy(5, at("src/sock")),
                    synced(at("src/after.txt"))}));
  EXPECT_FALSE(exists("dst/pipe"));
  EXPECT_FALSE(exists("dst/sock"));
}

// Atomic replace: the copy goes to a temporary file beside the destination
// and is renamed over it; nothing of it stays behind.
TEST_F(Mirror, ReplaceLeavesNoTemporaryFile) {
  write("src/new.txt", "new", T0);
  write("src/over.txt", "replacement", T0 + SEC);
  write("dst/over.txt", "old", T0);
  write("src/sub/n.txt", "n", T0);
  RunResult r = sync("src", "dst");
  EXPECT_EQ(r.code, 0);
  Tree t = tree("dst", "_BRIMLAKE_");
  std::vector<std::string> names;
  for (auto& e : t) names.push_back(e.first);
  EXPECT_EQ(names, (std::vector<std::string>{"new.txt", "over.txt", "sub",
                                             "sub/n.txt"}));
}

// A copy that cannot create its temporary file fails and leaves the old
// destination byte for byte, even where the destination file itself is
// writable (an in-place copy would have succeeded and lost it).
TEST_F(Mirror, FailedCopyKeepsTheOldDestination) {
  E2E_SKIP_ON_WINDOWS("permission bits");
  E2E_SKIP_UNLESS_ROOT("runs the program as another user");
  write("src/_brimlake_noversioncontrol_", "", T0);
  write("src/a.txt", "new", T0 + SEC);
  write("dst/_brimlake_noversioncontrol_", "", T0);
  write("dst/a.txt", "old", T0);
  chmod("dst/a.txt", 0666);
  chmod("dst", 0555);  // no new entries in the folder
  Tree before = tree("dst");

  RunOptions as;
  as.uid = as.gid = 65534;
  RunResult r = sync("src", "dst", as);
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.lines(), std::vector<std::string>{failedcopy(5, at("src/a.txt"))});
  EXPECT_EQ(tree("dst"), before);
  chmod("dst", 0755);
}

TEST_F(Mirror, FileLinksAreCopiedAsFilesAndDanglingLinksFail) {
  write("outside.txt", "through a link", T0 + 900);
  symlink("../outside.txt", "src/filelink");
  write("src/plain.txt", "p", T0);
  std::vector<std::string> want = {synced(at("src/filelink")),
                                   synced(at("src/plain.txt"))};
  if (!onwindows()) {
    symlink("nowhere", "src/dangling");
    want.push_back(failedcopy(2, at("src/dangling")));
  }
  RunResult r = sync("src", "dst");
  EXPECT_EQ(r.code, onwindows() ? 0 : 3);
  EXPECT_EQ(sorted(r.lines()), sorted(want));
  Tree t = tree("dst");
  EXPECT_EQ(t["filelink"].kind, 'f');
  EXPECT_EQ(t["filelink"].content, "through a link");
  EXPECT_EQ(t["filelink"].mtime, T0 + 900);
  EXPECT_EQ(t.count("dangling"), 0u);
}

TEST_F(Mirror, SameFolderAsBothRootsChangesNothing) {
  write("tree/a.txt", "a", T0);
  write("tree/sub/b.txt", "b", T0);
  Tree before = tree("tree");
  RunResult r = sync("tree", "tree");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(tree("tree"), before);
}

TEST_F(Mirror, ManyEntriesAndDeepNesting) {
  for (int i = 0; i < 1500; i++)
    write("src/many/f" + std::to_string(i), std::to_string(i), T0 + i * 100);
  // Folders nested as deep as the path limit allows, a file at each level.
  // Their counterparts in the version-control folder need not fit: nothing
  // here is saved.
  std::string p = "src";
  int levels = 0;
  auto fits = [&](const std::string& s) { return (int)arg(at(s)).size() <= 779; };
  while (fits(p + "/d/f")) {
    p += "/d";
    write(p + "/f", std::to_string(levels), T0);
    levels++;
  }
  ASSERT_GT(levels, 300);
  RunResult r = sync("src", "dst");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.lines().size(), 1500u + levels);
  EXPECT_EQ(tree("dst"), tree("src"));
  EXPECT_EQ(sync("src", "dst").out, "");
  // One level more: its file, or the folder itself, does not fit.
  write(p + "/d/f", "too deep", T0);
  r = sync("src", "dst");
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.lines(), std::vector<std::string>{failedcopy(
                           206, at(fits(p + "/d") ? p + "/d/f" : p + "/d"))});
}

TEST_F(Mirror, PermissionBitsAreCarried) {
  E2E_SKIP_ON_WINDOWS("permission bits");
  const unsigned modes[] = {0600, 0640, 0755, 0444, 0700};
  auto name = [](unsigned m) {
    char b[16];
    snprintf(b, sizeof b, "m%o", m);
    return std::string(b);
  };
  for (unsigned m : modes) {
    write("src/" + name(m), "x", T0);
    chmod("src/" + name(m), m);
  }
  RunResult r = sync("src", "dst");
  EXPECT_EQ(r.lines().size(), 5u);
  Tree t = tree("dst");
  for (unsigned m : modes) EXPECT_EQ(t[name(m)].mode, m) << name(m);
  // A read-only destination copy is replaced like any other.
  settime("src/m444", T0 + SEC);
  r = sync("src", "dst");
  EXPECT_EQ(r.lines(), std::vector<std::string>{synced(at("src/m444"))});
  EXPECT_EQ(mtime("dst/m444"), T0 + SEC);
}

// On a terminal each line is preceded by its colour: bright green for a
// copy, bright red for a failure. Redirected output (every other case
// here) carries no colour at all.
TEST_F(Mirror, LinesAreColouredOnATerminalOnly) {
  E2E_SKIP_ON_WINDOWS("Wine renders console colours in its own way");
  write("src/a.txt", "a", T0);
  write("src/f", "f", T0);
  mkdir("dst/f");
  write("src/_brimlake_noversioncontrol_", "", T0);
  RunOptions tty;
  tty.terminal = true;
  RunResult r = sync("src", "dst", tty);
  EXPECT_EQ(r.code, 3);
  const std::string green = "\x1b[92m", red = "\x1b[91m";
  EXPECT_EQ(sorted(r.lines()),
            sorted({green + synced(at("src/a.txt")),
                    green + synced(at("src/_brimlake_noversioncontrol_")),
                    red + failedcopy(5, at("src/f"))}));
}

// Paths are bounded at 779 UTF-16 units; an entry that would not fit is
// reported and left alone, and the run goes on.
typedef Test LongPaths;

TEST_F(LongPaths, EntriesBeyond779UnitsAreFailedCopies) {
  std::string dir = folderof("src", 700);
  std::string fits = dir + "/" + std::string(779 - 701, 'f');       // 779
  std::string over = dir + "/" + std::string(780 - 701, 'o');       // 780
  std::string overdir = dir + "/" + std::string(780 - 701, 'D');    // folder
  write(fits, "fits", T0);
  write(over, "does not fit", T0);
  write(overdir + "/inside", "never reached", T0);
  write("src/short.txt", "short", T0);

  // The destination root has the same length as the source root.
  RunResult r = sync("src", "dst");
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(sorted(r.lines()),
            sorted({synced(fits), failedcopy(206, over),
                    failedcopy(206, overdir), synced(at("src/short.txt"))}));
  std::string dstdir = at("dst") + dir.substr(at("src").size());
  EXPECT_EQ(read(dstdir + fits.substr(dir.size())), "fits");
  EXPECT_FALSE(exists(dstdir + over.substr(dir.size())));
  EXPECT_FALSE(exists(dstdir + overdir.substr(dir.size())));
}

TEST_F(LongPaths, DestinationPathTooLongThoughSourceFits) {
  write("src/" + std::string(100, 'n'), "too long at the destination", T0);
  write("src/s", "short", T0);
  // A destination root so long that root + "/" + 100 units passes 779.
  std::string dst = folderof("d", 700);
  RunResult r = sync("src", dst);
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(sorted(r.lines()),
            sorted({failedcopy(206, at("src/" + std::string(100, 'n'))),
                    synced(at("src/s"))}));
  EXPECT_EQ(read(dst + "/s"), "short");
}

}  // namespace
}  // namespace e2e
