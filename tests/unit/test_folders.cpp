// Which folder each folder the run makes takes its permission bits from:
// a destination folder and the version-store folders of a source folder
// mirror that source folder; folders above the destination root mirror
// nothing.
#include "fixture.h"
#include "mirror.h"

using fake::P;
using fake::wstr;

typedef Core Folders;

// Every folder the run tried to make, with its model ("" for none) at the
// last attempt.
static std::map<std::string, std::string> made() {
  std::map<std::string, std::string> r;
  for (const fake::Call& c : fake::fs().calls)
    if (c.op == "CreateDirectoryW") r[fake::show(c.path)] = fake::show(c.like);
  return r;
}

TEST_F(Folders, DestinationFoldersMirrorTheirSourceFolders) {
  fs().file("/src/a/b/f", "f", T1);
  fs().file("/src/c/g", "g", T1);
  fs().mkdir("/src/e");
  EXPECT_EQ(run({"/src", "/out/x/dst"}), 0);
  std::map<std::string, std::string> want = {
      {"/out", ""},
      {"/out/x", ""},
      {"/out/x/dst", "/src"},
      {"/out/x/dst/a", "/src/a"},
      {"/out/x/dst/a/b", "/src/a/b"},
      {"/out/x/dst/c", "/src/c"},
      {"/out/x/dst/e", "/src/e"},
  };
  EXPECT_EQ(made(), want);
}

TEST_F(Folders, VersionFoldersMirrorTheSavedFilesSourceFolder) {
  fs().file("/src/a/b/f", "new", T2);
  fs().file("/dst/a/b/f", "old", T1);
  fs().file("/src/g", "new", T2);
  fs().file("/dst/g", "old", T1);
  fs().file("/src/c/h", "new", T2);
  EXPECT_EQ(mirror(), 0);
  // The destination root is there (the run could lock it): it is not made
  // again, nor are the destination folders that are there (/dst/a,
  // /dst/a/b); the one that is missing is.
  const std::string stamp = "/20200611T093005";
  std::map<std::string, std::string> want = {
      {"/dst/c", "/src/c"},
      {"/dst/_BRIMLAKE_", "/src"},
      {"/dst/_BRIMLAKE_/a", "/src/a"},
      {"/dst/_BRIMLAKE_/a/b", "/src/a/b"},
      {"/dst/_BRIMLAKE_/a/b/f", "/src/a/b"},
      {"/dst/_BRIMLAKE_/a/b/f" + stamp, "/src/a/b"},
      {"/dst/_BRIMLAKE_/g", "/src"},
      {"/dst/_BRIMLAKE_/g" + stamp, "/src"},
  };
  EXPECT_EQ(made(), want);
  EXPECT_EQ(fs().content("/dst/_BRIMLAKE_/a/b/f" + stamp + "/f"), "old");
}

// When a folder cannot be made for another reason than a missing parent,
// every folder of the path is attempted, shortest first: each still with
// its own model.
TEST_F(Folders, EveryFolderAttemptedAfterAnOddFailureKeepsItsModel) {
  fs().file("/src/a/b/f", "new", T2);
  // The folder of f is made by the visit of a; when the visit of b makes
  // sure of it before the copy, that attempt fails oddly.
  fs().fail("CreateDirectoryW", 5, "/dst/a/b", 2);
  EXPECT_EQ(mirror(), 0);
  std::map<std::string, std::string> want = {
      {"/dst", "/src"},
      {"/dst/a", "/src/a"},
      {"/dst/a/b", "/src/a/b"},
  };
  EXPECT_EQ(made(), want);
  EXPECT_EQ(fs().content("/dst/a/b/f"), "new");
}

// The plain helper gives no model.
TEST_F(Folders, CreateParentDirsGivesNoModel) {
  createparentdirs(P("/m/a/b/f").c_str());
  for (const fake::Call& c : fs().calls) EXPECT_TRUE(c.like.empty());
  EXPECT_EQ(fs().count("CreateDirectoryW"), 3);
}

// A saved file's own folder in the store that is there, between ones that
// are not (made by the run), holds the new saved version beside the ones it
// had; each file's old copy goes into its own folder, whatever the order.
TEST_F(Folders, SavedFilesFoldersThereOrNotAreUsedAsTheyAre) {
  for (const char* n : {"f", "g", "h", "i"}) {
    fs().file(std::string("/src/a/") + n, "new", T3);
    fs().file(std::string("/dst/a/") + n, std::string("old ") + n, T2);
  }
  fs().file("/dst/_BRIMLAKE_/a/g/20200611T093005/g", "older g", T1);
  fs().file("/dst/_BRIMLAKE_/a/i/20200611T093005/i", "older i", T1);
  EXPECT_EQ(mirror(), 0);
  const std::string stamp = "/20210307T180000/";
  for (const char* n : {"f", "g", "h", "i"})
    EXPECT_EQ(fs().content("/dst/_BRIMLAKE_/a/" + std::string(n) + stamp + n),
              std::string("old ") + n);
  EXPECT_EQ(fs().content("/dst/_BRIMLAKE_/a/g/20200611T093005/g"), "older g");
  EXPECT_EQ(fs().content("/dst/_BRIMLAKE_/a/i/20200611T093005/i"), "older i");
}
