// The platform operations of the version store and the run's lock (second
// names, removing a name, comparing contents, the clock probe, the folder
// lock), against the real layer of this build: the same cases run on POSIX
// and, cross-built, on Windows (Wine), so that both keep one contract.
#include "platform.h"  // before GoogleTest, which may bring <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using plat::DWORD;
using plat::WCHAR;
typedef std::basic_string<WCHAR> W;

W wide(const std::string& s) { return W(s.begin(), s.end()); }

// A fresh folder of the working folder, removed with what the test made.
class LayerStore : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::FILETIME f;
    plat::GetSystemTimeAsFileTime(&f);
    root_ = wide("bl-store-" + std::to_string(f.dwLowDateTime));
    ASSERT_TRUE(plat::CreateDirectoryW(root_.c_str(), nullptr));
  }
  void TearDown() override {
    for (const W& n : names()) {
      W p = root_ + plat::SEP + n;
      if (!plat::BlDeleteFile(p.c_str())) plat::RemoveDirectoryW(p.c_str());
    }
    plat::RemoveDirectoryW(root_.c_str());
  }
  W at(const std::string& rel) { return root_ + plat::SEP + wide(rel); }
  void write(const std::string& rel, const std::string& data) {
    W p = at(rel);
    plat::BlDeleteFile(p.c_str());
    plat::HANDLE h = plat::BlOpenAppend(p.c_str());
    ASSERT_NE(h, plat::INVALID_HANDLE_VALUE);
    DWORD n;
    ASSERT_TRUE(plat::WriteFile(h, data.data(), (DWORD)data.size(), &n, nullptr));
    plat::CloseHandle(h);
  }
  bool same(const std::string& a, const std::string& b) {
    plat::BOOL s = plat::FALSE;
    return plat::BlSameContents(at(a).c_str(), at(b).c_str(), &s) && s;
  }
  // The names in the folder, "." and ".." left out.
  std::vector<W> names() {
    std::vector<W> v;
    plat::WIN32_FIND_DATAW fd;
    W pattern = root_ + plat::SEP + wide("*.*");
    plat::HANDLE h = plat::FindFirstFileW(pattern.c_str(), &fd);
    if (h == plat::INVALID_HANDLE_VALUE) return v;
    do {
      W n = fd.cFileName;
      if (n != wide(".") && n != wide("..")) v.push_back(n);
    } while (plat::FindNextFileW(h, &fd));
    plat::FindClose(h);
    return v;
  }
  W root_;
};

TEST_F(LayerStore, ALinkIsTheSameFileAndDeleteFileTakesOneNameAway) {
  write("a", "old");
  write("was", "old");
  ASSERT_TRUE(plat::CreateHardLinkW(at("v").c_str(), at("a").c_str(), nullptr));
  plat::FILEID x, y;
  ASSERT_TRUE(plat::BlGetFileIdentity(at("a").c_str(), &x));
  ASSERT_TRUE(plat::BlGetFileIdentity(at("v").c_str(), &y));
  EXPECT_TRUE(x.volume == y.volume && x.index == y.index);
  EXPECT_FALSE(plat::CreateHardLinkW(at("v").c_str(), at("a").c_str(), nullptr));
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_ALREADY_EXISTS);
  // The replace of one name leaves the other with the old copy.
  write("new", "new");
  ASSERT_TRUE(plat::CopyFileW(at("new").c_str(), at("a").c_str(), plat::FALSE));
  EXPECT_TRUE(same("a", "new"));
  EXPECT_TRUE(same("v", "was"));
  EXPECT_TRUE(plat::DeleteFileW(at("v").c_str()));
  EXPECT_EQ(plat::GetFileAttributesW(at("v").c_str()),
            plat::INVALID_FILE_ATTRIBUTES);
  EXPECT_FALSE(plat::DeleteFileW(at("v").c_str()));
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_FILE_NOT_FOUND);
}

TEST_F(LayerStore, SameContentsAndRegularFiles) {
  // Longer than one read, so that the comparison goes past its first block.
  write("a", std::string(200000, 'x'));
  write("b", std::string(200000, 'x'));
  write("c", std::string(199999, 'x') + "y");
  plat::BOOL s = plat::FALSE;
  ASSERT_TRUE(plat::BlSameContents(at("a").c_str(), at("b").c_str(), &s));
  EXPECT_TRUE(s);
  ASSERT_TRUE(plat::BlSameContents(at("a").c_str(), at("c").c_str(), &s));
  EXPECT_FALSE(s);
  EXPECT_FALSE(plat::BlSameContents(at("a").c_str(), at("gone").c_str(), &s));
  EXPECT_TRUE(plat::BlIsRegularFile(at("a").c_str()));
  EXPECT_FALSE(plat::BlIsRegularFile(root_.c_str()));
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_ACCESS_DENIED);
  EXPECT_FALSE(plat::BlIsRegularFile(at("gone").c_str()));
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_FILE_NOT_FOUND);
}

TEST_F(LayerStore, TheClockProbeLeavesNothingBehind) {
  DWORD ticks = 0;
  ASSERT_TRUE(plat::BlGetTimeResolution(root_.c_str(), &ticks));
  EXPECT_GE(ticks, 1u);
  EXPECT_TRUE(names().empty());
}

TEST_F(LayerStore, AFolderIsLockedOnceUntilTheHandleCloses) {
  plat::HANDLE a = plat::BlLockFolder(root_.c_str());
  ASSERT_NE(a, plat::INVALID_HANDLE_VALUE);
  EXPECT_EQ(plat::BlLockFolder(root_.c_str()), plat::INVALID_HANDLE_VALUE);
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_LOCK_VIOLATION);
  ASSERT_TRUE(plat::CreateDirectoryW(at("other").c_str(), nullptr));
  plat::HANDLE b = plat::BlLockFolder(at("other").c_str());
  EXPECT_NE(b, plat::INVALID_HANDLE_VALUE);
  plat::CloseHandle(b);
  plat::CloseHandle(a);
  a = plat::BlLockFolder(root_.c_str());
  EXPECT_NE(a, plat::INVALID_HANDLE_VALUE);
  plat::CloseHandle(a);
  EXPECT_TRUE(names() == std::vector<W>{wide("other")});
  EXPECT_EQ(plat::BlLockFolder(at("missing").c_str()),
            plat::INVALID_HANDLE_VALUE);
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_FILE_NOT_FOUND);
}

// A saved version must never change: a link is made only of a file with
// one name that no other process has open for writing. The layer counts
// the names itself where it is told 0 (the count unknown).
TEST_F(LayerStore, ASaveIsLinkedOnlyWithOneNameAndNoWriter) {
  write("a", "old");
  plat::WIN32_FIND_DATAW fd;
  ASSERT_TRUE(plat::GetFileAttributesExW(at("a").c_str(),
                                         plat::GetFileExInfoStandard, &fd));
  ASSERT_TRUE(plat::BlLinkForSave(at("v").c_str(), at("a").c_str(),
                                  plat::BlLinkCount(fd)));
  plat::FILEID x, y;
  ASSERT_TRUE(plat::BlGetFileIdentity(at("a").c_str(), &x));
  ASSERT_TRUE(plat::BlGetFileIdentity(at("v").c_str(), &y));
  EXPECT_TRUE(x.volume == y.volume && x.index == y.index);
  // Two names now, as the attribute query counts them where it can.
  ASSERT_TRUE(plat::GetFileAttributesExW(at("a").c_str(),
                                         plat::GetFileExInfoStandard, &fd));
  DWORD told = plat::BlLinkCount(fd);
  EXPECT_TRUE(told == 0 || told == 2) << told;
  for (DWORD links : {told, (DWORD)0, (DWORD)2}) {
    EXPECT_FALSE(plat::BlLinkForSave(at("w").c_str(), at("a").c_str(), links));
    EXPECT_EQ(plat::GetLastError(), plat::ERROR_TOO_MANY_LINKS) << links;
  }
  // A writer holding a file open: refused while it does.
  write("b", "old");
  plat::HANDLE h = plat::BlOpenAppend(at("b").c_str());
  ASSERT_NE(h, plat::INVALID_HANDLE_VALUE);
  EXPECT_FALSE(plat::BlLinkForSave(at("vb").c_str(), at("b").c_str(), 1));
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_SHARING_VIOLATION);
  plat::CloseHandle(h);
  EXPECT_TRUE(plat::BlLinkForSave(at("vb").c_str(), at("b").c_str(), 1));
  std::vector<W> n = names();
  std::vector<W> want = {wide("a"), wide("b"), wide("v"), wide("vb")};
  std::sort(n.begin(), n.end());
  EXPECT_EQ(n, want);
}

// The run's lock on its run log: one holder at a time, and no write of
// the file kept out.
TEST_F(LayerStore, AnOpenFileIsLockedOnceUntilItCloses) {
  plat::HANDLE a = plat::BlOpenAppend(at("log").c_str());
  plat::HANDLE b = plat::BlOpenAppend(at("log").c_str());
  ASSERT_NE(a, plat::INVALID_HANDLE_VALUE);
  ASSERT_NE(b, plat::INVALID_HANDLE_VALUE);
  EXPECT_TRUE(plat::BlLockOpenFile(a));
  EXPECT_FALSE(plat::BlLockOpenFile(b));
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_LOCK_VIOLATION);
  DWORD n = 0;
  EXPECT_TRUE(plat::WriteFile(a, "a", 1, &n, nullptr));
  EXPECT_TRUE(plat::WriteFile(b, "b", 1, &n, nullptr));
  plat::CloseHandle(a);
  EXPECT_TRUE(plat::BlLockOpenFile(b));
  plat::CloseHandle(b);
  write("other", "ab");
  EXPECT_TRUE(same("log", "other"));
}

}  // namespace

namespace {

// The run log read back: from its start, a block at a time, to its end;
// nothing but a regular file is opened. And the change time of a copy
// renamed into place is the moment it took its name.
TEST_F(LayerStore, AFileIsReadAndACopyCarriesItsArrival) {
  write("log", "hello, log");
  plat::HANDLE h = plat::BlOpenRead(at("log").c_str());
  ASSERT_NE(h, plat::INVALID_HANDLE_VALUE);
  std::string got;
  char buf[4];
  DWORD n = 1;
  while (n > 0) {
    ASSERT_TRUE(plat::ReadFile(h, buf, sizeof buf, &n, nullptr));
    got.append(buf, n);
  }
  plat::CloseHandle(h);
  EXPECT_EQ(got, "hello, log");
  EXPECT_EQ(plat::BlOpenRead(at("missing").c_str()), plat::INVALID_HANDLE_VALUE);
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_FILE_NOT_FOUND);
  ASSERT_TRUE(plat::CreateDirectoryW(at("dir").c_str(), nullptr));
  EXPECT_EQ(plat::BlOpenRead(at("dir").c_str()), plat::INVALID_HANDLE_VALUE);
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_ACCESS_DENIED);

  plat::FILETIME before, changed;
  plat::GetSystemTimeAsFileTime(&before);
  ASSERT_TRUE(plat::CopyFileW(at("log").c_str(), at("copy").c_str(), plat::FALSE));
  ASSERT_TRUE(plat::BlGetChangeTime(at("copy").c_str(), &changed));
  auto ticks = [](const plat::FILETIME& f) {
    return ((uint64_t)f.dwHighDateTime << 32) | f.dwLowDateTime;
  };
  // File systems stamp with a clock that may lag the system's by a tick.
  EXPECT_GE(ticks(changed) + 10000000, ticks(before));
  EXPECT_FALSE(plat::BlGetChangeTime(at("missing").c_str(), &changed));
}

}  // namespace
