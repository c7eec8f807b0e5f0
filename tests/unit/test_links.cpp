// What the walk does with links that others planted in the destination:
// the decisions that are the core's, on the fake platform, whose guarded
// root reports a link's own attributes as both real layers do.
#include <algorithm>

#include "fixture.h"

using ::testing::ElementsAre;

namespace {

class Links : public Core {};

const plat::DWORD REPARSE = plat::FILE_ATTRIBUTE_REPARSE_POINT;

// The run guards its destination root, and only that.
TEST_F(Links, TheDestinationRootIsGuarded) {
  fs().file("/src/a", "a", T1);
  EXPECT_EQ(mirror(), 0);
  EXPECT_THAT(fs().trace({"BlUseRoot", "BlGuardRoot"}),
              ElementsAre("BlUseRoot /src", "BlUseRoot /dst",
                          "BlGuardRoot /dst"));
}

// A folder link where the source has a folder: one red line naming the
// link, and nothing below it is looked at, made, copied or saved.
TEST_F(Links, AFolderLinkIsNotEntered) {
  fs().file("/src/sub/a", "new", T2);
  fs().file("/src/sub/deeper/b", "new", T2);
  fs().file("/src/z", "z", T1);
  fs().file("/elsewhere/a", "old", T1);
  fs().link("/dst/sub", "/elsewhere");
  std::vector<std::string> before = fs().tree("/elsewhere");
  EXPECT_EQ(mirror(), 3);
  EXPECT_THAT(lines(), ElementsAre("1921: failed to copy /dst/sub\n",
                                   "synced: /src/z\n"));
  EXPECT_EQ(fs().tree("/elsewhere"), before);
  for (const fake::Call& c : fs().calls) {
    std::string p = fake::show(c.path), q = fake::show(c.path2);
    EXPECT_NE(p.rfind("/dst/sub/", 0), 0u) << c.op << " " << p;
    EXPECT_NE(q.rfind("/dst/sub/", 0), 0u) << c.op << " " << q;
    EXPECT_NE(p.rfind("/src/sub/", 0), 0u) << c.op << " " << p;
  }
}

// A link in the way of a folder that cannot be made (a folder above it
// swapped for a link meanwhile) counts as the same: the folder is left out.
TEST_F(Links, AFolderBehindALinkIsNotEntered) {
  fs().file("/src/sub/a", "new", T2);
  fs().fail("CreateDirectoryW", plat::ERROR_CANT_RESOLVE_FILENAME,
            "/dst/sub");
  EXPECT_EQ(mirror(), 3);
  EXPECT_THAT(lines(), ElementsAre("1921: failed to copy /dst/sub\n"));
  EXPECT_EQ(fs().count("CopyFileW"), 0);
}

// A destination file that is a reparse point (a file symbolic link on
// Windows) is never unchanged, even with the source's time, and is neither
// saved nor replaced.
TEST_F(Links, AFileLinkIsLeftAndReported) {
  for (bool versioning : {true, false}) {
    SCOPED_TRACE(versioning ? "saving on" : "saving off");
    fake::reset();
    fs().file("/src/same", "new", T1);
    fs().file("/dst/same", "", T1, REPARSE);
    fs().file("/src/older", "new", T2);
    fs().file("/dst/older", "", T1, REPARSE);
    if (!versioning) fs().file("/src/_brimlake_noversioncontrol_", "", T1);
    if (!versioning) fs().file("/dst/_brimlake_noversioncontrol_", "", T1);
    EXPECT_EQ(mirror(), 3);
    std::vector<std::string> got = lines();
    std::sort(got.begin(), got.end());
    EXPECT_THAT(got, ElementsAre("1921: failed to copy /dst/older\n",
                                 "1921: failed to copy /dst/same\n"));
    EXPECT_EQ(fs().count("CopyFileW"), 0);
    EXPECT_EQ(fs().count("CreateHardLinkW"), 0);
    EXPECT_FALSE(fs().exists("/dst/_BRIMLAKE_"));
  }
}

}  // namespace
