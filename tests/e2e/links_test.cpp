// Links planted inside the destination by whoever else can write there (a
// shared folder, a team drive): a run never creates, writes, renames, links
// or removes anything outside the destination root because of one. Each
// case keeps a tree outside the destination and checks that it is byte for
// byte what it was, along with the red line and the exit code.
//
// Under Wine a POSIX symbolic link to a folder is a folder with
// FILE_ATTRIBUTE_REPARSE_POINT, as a Windows directory link is, so those
// cases run on the Windows build too. A link to a file Wine shows as that
// file itself, without the attribute: no Windows program can tell it from
// the file there, and those cases are skipped.
#include <sys/inotify.h>
#include <unistd.h>

#include "harness.h"

namespace e2e {
namespace {

class Links : public Test {};

// The code of every red line a planted link gives.
const int CANTRESOLVE = 1921;

// What the program says on standard error when it will not write the log.
std::string nolog() {
  return std::string("brimlake: _BRIMLAKE_") + sep() +
         "log.htm is a link or lies behind one: this run writes no log";
}

int count(const std::string& s, const std::string& what) {
  int n = 0;
  for (size_t at = s.find(what); at != std::string::npos;
       at = s.find(what, at + 1))
    n++;
  return n;
}

#define SKIP_FILE_LINKS_UNDER_WINE()                                         \
  do {                                                                       \
    if (onwindows())                                                         \
      GTEST_SKIP() << "Wine shows a symbolic link to a file as that file, "  \
                      "without FILE_ATTRIBUTE_REPARSE_POINT";                \
  } while (0)

// dst/sub leads outside where the source has the folder sub: not entered,
// one red line naming it, the rest of the tree mirrored.
TEST_F(Links, AFolderLinkInTheMirrorIsNotEntered) {
  write("src/sub/a.txt", "new a", T0 + SEC);
  write("src/sub/deeper/b.txt", "new b", T0 + SEC);
  write("src/top.txt", "top", T0);
  write("outside/a.txt", "someone else's a", T0 - SEC);
  write("outside/keep/c.txt", "c", T0);
  symlink(at("outside"), "dst/sub");
  Tree outside = tree("outside");

  for (int run = 1; run <= 2; run++) {
    RunResult r = sync("src", "dst");
    EXPECT_EQ(r.code, 3) << "run " << run;
    std::vector<std::string> want = {failedcopy(CANTRESOLVE, at("dst/sub"))};
    if (run == 1) want.push_back(synced(at("src/top.txt")));
    EXPECT_EQ(sorted(r.lines()), sorted(want)) << "run " << run;
    EXPECT_EQ(tree("outside"), outside) << "nothing outside changed";
  }
  Tree t = tree("dst");
  EXPECT_EQ(t["sub"].kind, 'l') << "the link itself is left as it is";
  EXPECT_EQ(t["top.txt"].content, "top");
  EXPECT_FALSE(exists("dst/_BRIMLAKE_")) << "nothing saved through it";
}

// Nor is it listed: a destination folder that the walk will look into is
// listed ahead of the walk (where lookups are round trips, and at the start
// of a run, before they are timed), and that listing must not follow a link
// either. Watched with inotify on the native build; Wine's own lookups may
// open a folder, so there it is left to the case above.
TEST_F(Links, AFolderLinkInTheMirrorIsNotListed) {
  E2E_SKIP_ON_WINDOWS("Wine's lookups may open the folder themselves");
  for (int k = 0; k < 8; k++)
    write("src/sub/d" + std::to_string(k) + "/f.txt", "f", T0);
  write("outside/keep/c.txt", "c", T0);
  symlink(at("outside"), "dst/sub");
  int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(in, 0);
  ASSERT_GE(inotify_add_watch(in, at("outside").c_str(), IN_OPEN), 0);
  RunResult r = sync("src", "dst");
  EXPECT_EQ(r.code, 3);
  alignas(struct inotify_event) char buf[4096];
  ssize_t n = ::read(in, buf, sizeof buf);
  close(in);
  EXPECT_LT(n, 0) << "the folder behind the link was opened";
}

// A link where the store needs a folder: the version-control folder
// itself, the counterpart of a source folder, or a saved file's own
// folder. The saves below it fail, so those files keep their old copies;
// every other save and copy goes ahead.
TEST_F(Links, AFolderLinkInTheStoreTakesNoSave) {
  for (std::string place : {"_BRIMLAKE_", "_BRIMLAKE_/sub", "_BRIMLAKE_/sub/f.txt"}) {
    SCOPED_TRACE(place);
    std::string base = "case" + std::to_string(count(place, "/")) + "/";
    write(base + "src/sub/f.txt", "new f", T0 + SEC);
    write(base + "dst/sub/f.txt", "old f", T0);
    write(base + "src/new.txt", "new", T0);
    write(base + "outside/sub/f.txt/20210304T050607/f.txt", "not ours", T0);
    write(base + "outside/log.htm", "not ours either", T0);
    if (place != "_BRIMLAKE_") {
      write(base + "src/other/g.txt", "new g", T0 + SEC);
      write(base + "dst/other/g.txt", "old g", T0);
    }
    if (place.find('/') != std::string::npos)
      mkdir(base + "dst/" + place.substr(0, place.rfind('/')));
    symlink(at(base + "outside"), base + "dst/" + place);
    Tree outside = tree(base + "outside");

    RunResult r = sync(base + "src", base + "dst");
    EXPECT_EQ(r.code, 3);
    std::vector<std::string> want = {
        failedbackup(CANTRESOLVE, at(base + "dst/sub/f.txt")),
        synced(at(base + "src/new.txt"))};
    if (place != "_BRIMLAKE_") want.push_back(synced(at(base + "src/other/g.txt")));
    EXPECT_EQ(sorted(r.lines()), sorted(want));
    EXPECT_EQ(tree(base + "outside"), outside) << "nothing outside changed";
    EXPECT_EQ(read(base + "dst/sub/f.txt"), "old f") << "not overwritten unsaved";
    EXPECT_EQ(read(base + "dst/new.txt"), "new");
    if (place == "_BRIMLAKE_") {
      EXPECT_EQ(count(r.err, nolog()), 1)
          << r.err;
    } else {
      EXPECT_EQ(read(base + "dst/_BRIMLAKE_/other/g.txt/" + stamp(T0, "UTC0") +
                     "/g.txt"),
                "old g");
      EXPECT_EQ(read(base + "dst/other/g.txt"), "new g");
      EXPECT_EQ(r.err, "");
    }
  }
}

// A run log that is a link is never opened: the run goes on without it and
// says so once.
TEST_F(Links, ALinkedRunLogIsNotWritten) {
  SKIP_FILE_LINKS_UNDER_WINE();
  write("src/f.txt", "new", T0 + SEC);
  write("dst/f.txt", "old", T0);
  write("outside/file", "someone's file", T0);
  mkdir("dst/_BRIMLAKE_");
  symlink(at("outside/file"), "dst/_BRIMLAKE_/log.htm");
  Tree outside = tree("outside");

  RunResult r = sync("src", "dst");
  EXPECT_EQ(r.code, 0) << "a log left out is no failed copy";
  EXPECT_EQ(r.lines(), std::vector<std::string>{synced(at("src/f.txt"))});
  EXPECT_EQ(count(r.err, nolog()), 1) << r.err;
  EXPECT_EQ(tree("outside"), outside);
  EXPECT_EQ(tree("dst")["_BRIMLAKE_/log.htm"].kind, 'l');
  EXPECT_EQ(read("dst/f.txt"), "new");
}

// A link where the source has a file is never unchanged, whatever times
// its target has, and is neither read nor replaced: one red line, and the
// link stays. Saving it would keep a link, not the old content, and
// replacing it would erase what someone planted there.
TEST_F(Links, AFileLinkInTheMirrorIsLeftAndReported) {
  SKIP_FILE_LINKS_UNDER_WINE();
  write("src/same.txt", "new", T0);
  write("outside/same.txt", "someone's, with the source's time", T0);
  symlink(at("outside/same.txt"), "dst/same.txt");
  write("src/older.txt", "new", T0 + SEC);
  write("outside/older.txt", "someone's older one", T0);
  symlink(at("outside/older.txt"), "dst/older.txt");
  write("src/dangling.txt", "new", T0);
  symlink(at("outside/missing.txt"), "dst/dangling.txt");
  write("src/nosave/f.txt", "new", T0 + SEC);
  write("src/nosave/_brimlake_noversioncontrol_", "", T0);
  write("outside/nosave.txt", "someone's", T0);
  symlink(at("outside/nosave.txt"), "dst/nosave/f.txt");
  Tree outside = tree("outside");
  Tree links = tree("dst");

  RunResult r = sync("src", "dst");
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(sorted(r.lines()),
            sorted({failedcopy(CANTRESOLVE, at("dst/same.txt")),
                    failedcopy(CANTRESOLVE, at("dst/older.txt")),
                    failedcopy(CANTRESOLVE, at("dst/dangling.txt")),
                    failedcopy(CANTRESOLVE, at("dst/nosave/f.txt")),
                    synced(at("src/nosave/_brimlake_noversioncontrol_"))}));
  EXPECT_EQ(tree("outside"), outside) << "nothing outside changed or read";
  Tree t = tree("dst", "_BRIMLAKE_");
  for (const auto& e : links)
    EXPECT_EQ(t[e.first], e.second) << e.first << " is left as it was";
  EXPECT_FALSE(exists("dst/_BRIMLAKE_")) << "no save of a link";
}

}  // namespace
}  // namespace e2e
