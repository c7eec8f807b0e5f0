// The Windows layer's file operations against the real API (Wine's, when
// run on Linux), in a fresh folder under the temporary folder.
#include "win32.h"  // before GoogleTest, which may bring <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tempfolder.h"

// <windows.h> macros (TRUE, INVALID_HANDLE_VALUE, ...) stand in for the
// layer's constants of the same names and values.
namespace {

typedef std::wstring W;

const DWORD RO = FILE_ATTRIBUTE_READONLY;
const DWORD HID = FILE_ATTRIBUTE_HIDDEN;
const DWORD SYS = FILE_ATTRIBUTE_SYSTEM;

// A fixture that gives each test its own folder on the real disk. The helpers prepare and inspect
// files through the system's own :: calls, while the tests exercise the plat:: functions, so a
// mistake in the layer is not mirrored by the code that checks it. Helpers take names relative to
// the folder.
class Win32Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT leaves only the function it stands in, so without this wrapper SetUp would
    // carry on after maketempfolder had failed.
    ASSERT_NO_FATAL_FAILURE(maketempfolder(L"bl-unit-", &root_));
  }
  void TearDown() override { removetree(root_); }

  W at(const W& rel) const { return root_ + L"\\" + rel; }

  void write(const W& rel, const std::string& data, ULONGLONG time,
             DWORD attrs = 0) {
    W p = L"\\\\?\\" + at(rel);
    // CREATE_ALWAYS empties an existing file, but Windows refuses it with access denied when that
    // file is read-only, hidden or system. A test that rewrites a guarded file must reset its
    // attributes first.
    HANDLE h = ::CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << ::GetLastError();
    DWORD n = 0;
    ASSERT_TRUE(::WriteFile(h, data.data(), (DWORD)data.size(), &n, nullptr));
    ::FILETIME ft = {(DWORD)time, (DWORD)(time >> 32)};
    // The time is set after the data, since writing would move the last-write time again.
    ASSERT_TRUE(::SetFileTime(h, nullptr, nullptr, &ft));
    ::CloseHandle(h);
    // Attributes come last, once the handle is closed; zero leaves the file as it was created.
    if (attrs) ASSERT_TRUE(::SetFileAttributesW(p.c_str(), attrs));
  }

  std::string read(const W& rel) {
    HANDLE h = ::CreateFileW((L"\\\\?\\" + at(rel)).c_str(), GENERIC_READ,
                             FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                             nullptr);
    // A marker instead of an empty string, so that a missing file and an empty one compare
    // differently.
    if (h == INVALID_HANDLE_VALUE) return "<missing>";
    std::string s;
    char buf[4096];
    DWORD n;
    while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) s.append(buf, n);
    ::CloseHandle(h);
    return s;
  }

  // The attribute bits that matter here: read-only, hidden, system, folder.
  DWORD attrs(const W& rel) {
    DWORD a = ::GetFileAttributesW((L"\\\\?\\" + at(rel)).c_str());
    // A missing path yields INVALID_FILE_ATTRIBUTES unmasked, which a test can compare against.
    // The mask drops bits such as archive, which Windows sets on new files by itself; that is why
    // a plain file reads as 0.
    return a == INVALID_FILE_ATTRIBUTES ? a
                                        : a & (RO | HID | SYS |
                                               FILE_ATTRIBUTE_DIRECTORY);
  }

  ULONGLONG mtime(const W& rel) {
    WIN32_FILE_ATTRIBUTE_DATA d;
    if (!::GetFileAttributesExW((L"\\\\?\\" + at(rel)).c_str(),
                                ::GetFileExInfoStandard, &d))
      return 0;
    return ((ULONGLONG)d.ftLastWriteTime.dwHighDateTime << 32) |
           d.ftLastWriteTime.dwLowDateTime;
  }

  // The names in a folder, sorted, "." and ".." left out.
  std::vector<W> names(const W& rel) {
    std::vector<W> v;
    WIN32_FIND_DATAW fd;
    // An empty name means the test's folder itself. Going through at() would leave a trailing
    // backslash and so a doubled one before the asterisk, which a prefixed path does not tolerate.
    W dir = rel.empty() ? root_ : at(rel);
    HANDLE h = ::FindFirstFileW((L"\\\\?\\" + dir + L"\\*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return v;
    do {
      W n = fd.cFileName;
      if (n != L"." && n != L"..") v.push_back(n);
    } while (::FindNextFileW(h, &fd));
    ::FindClose(h);
    // The order of enumeration depends on the file system, so the list is sorted before tests
    // compare it with a literal one.
    std::sort(v.begin(), v.end());
    return v;
  }

  W root_;
};

// Counted in ticks of 100 nanoseconds, so adding 10000000 means one second later. The odd fraction
// shows up any rounding to whole seconds or milliseconds.
const ULONGLONG T0 = 132593079671234567ull;  // 2021-03-04 05:06:07.1234567

TEST_F(Win32Files, CopyReplacesReadOnlyHiddenAndSystemTargets) {
  const DWORD guards[] = {RO, HID, SYS, RO | HID, HID | SYS};
  for (DWORD g : guards) {
    write(L"src", "new", T0 + 10000000);
    write(L"dst", "old", T0, g);
    // Makes sure the guard really took; otherwise the copy below would prove nothing about it.
    ASSERT_EQ(attrs(L"dst"), g);
    EXPECT_TRUE(plat::CopyFileW(at(L"src").c_str(), at(L"dst").c_str(),
                                0))
        << g << ": " << ::GetLastError();
    EXPECT_EQ(read(L"dst"), "new") << g;
    EXPECT_EQ(attrs(L"dst"), 0u) << g << ": the copy has the source's";
    EXPECT_EQ(mtime(L"dst"), T0 + 10000000) << g;
    // Just the two files may remain: a temporary copy left in the folder would appear here as a
    // third name.
    EXPECT_EQ(names(L""), (std::vector<W>{L"dst", L"src"})) << g;
    ::SetFileAttributesW(at(L"dst").c_str(), FILE_ATTRIBUTE_NORMAL);
  }
}

TEST_F(Win32Files, CopyCarriesTheSourcesAttributesAndTime) {
  write(L"src", "guarded", T0, RO | HID);
  ASSERT_TRUE(plat::CopyFileW(at(L"src").c_str(), at(L"dst").c_str(),
                              0));
  EXPECT_EQ(attrs(L"dst"), RO | HID);
  EXPECT_EQ(mtime(L"dst"), T0);
  // And once more over that guarded copy.
  ::SetFileAttributesW(at(L"src").c_str(), FILE_ATTRIBUTE_NORMAL);
  // One tick later than the first copy, the smallest step a file time can express, so the second
  // copy must carry the time exactly.
  write(L"src", "again", T0 + 1, RO | HID);
  ASSERT_TRUE(plat::CopyFileW(at(L"src").c_str(), at(L"dst").c_str(),
                              0))
      << ::GetLastError();
  EXPECT_EQ(read(L"dst"), "again");
  EXPECT_EQ(mtime(L"dst"), T0 + 1);
}

// Every failure leaves the destination's folder as it was: the old file
// untouched and no temporary copy.
TEST_F(Win32Files, FailedCopiesLeaveNothingBehind) {
  ASSERT_TRUE(::CreateDirectoryW(at(L"d").c_str(), nullptr));
  ASSERT_TRUE(::CreateDirectoryW(at(L"folder").c_str(), nullptr));
  ASSERT_TRUE(::CreateDirectoryW(at(L"d\\taken").c_str(), nullptr));
  // Only d is a destination; the sources lie outside it, so whatever a failed copy leaves behind
  // shows in the listing of d.
  write(L"d\\old", "old", T0, RO);
  write(L"file", "file", T0 + 5);
  struct Case {
    W src, dst;
    DWORD code;
  };
  // In turn: no source, a folder as source, a destination whose parent is absent, and a
  // destination name held by a folder.
  const Case cases[] = {
      {L"missing", L"d\\old", ERROR_FILE_NOT_FOUND},
      {L"folder", L"d\\old", ERROR_ACCESS_DENIED},
      {L"file", L"d\\nofolder\\x", ERROR_PATH_NOT_FOUND},
      {L"file", L"d\\taken", ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    ::SetLastError(0);
    EXPECT_FALSE(plat::CopyFileW(at(c.src).c_str(), at(c.dst).c_str(),
                                 0))
        << c.src << " -> " << c.dst;
    // Read right after the copy, because the helpers below make system calls that may replace the
    // last error.
    EXPECT_EQ(plat::GetLastError(), c.code) << c.src << " -> " << c.dst;
    EXPECT_EQ(names(L"d"), (std::vector<W>{L"old", L"taken"}));
    EXPECT_EQ(read(L"d\\old"), "old");
    EXPECT_EQ(attrs(L"d\\old"), RO);
  }
  // Asked not to replace: refused, the old file kept.
  EXPECT_FALSE(plat::CopyFileW(at(L"file").c_str(), at(L"d\\old").c_str(),
                               1));
  EXPECT_EQ(read(L"d\\old"), "old");
  EXPECT_EQ(names(L"d"), (std::vector<W>{L"old", L"taken"}));
}

// Paths well past MAX_PATH work for every operation.
TEST_F(Win32Files, LongPathsWork) {
  W rel;
  for (int i = 0; i < 8; i++) {
    // Eight names of 60 letters and seven separators make 487 characters, well past MAX_PATH
    // (260), while each name stays below the 255 a single component may have. Folders are made one
    // level at a time, as CreateDirectoryW creates only the last one.
    rel += (i ? L"\\" : L"") + W(60, (wchar_t)(L'a' + i));
    ASSERT_TRUE(plat::CreateDirectoryW(at(rel).c_str(), nullptr))
        << i << ": " << ::GetLastError();
  }
  ASSERT_GT(at(rel).size(), 480u);
  write(L"src", "deep", T0);
  W deep = at(rel + L"\\file.txt");
  ASSERT_TRUE(plat::CopyFileW(at(L"src").c_str(), deep.c_str(), 0))
      << ::GetLastError();
  EXPECT_EQ(read(rel + L"\\file.txt"), "deep");

  plat::WIN32_FIND_DATAW fd;
  // A find record can receive the result because in the Win32 API it begins with the same fields
  // as the attribute data: attributes, times and size.
  EXPECT_TRUE(plat::GetFileAttributesExW(deep.c_str(),
                                         plat::GetFileExInfoStandard, &fd));
  EXPECT_EQ(((ULONGLONG)fd.ftLastWriteTime.dwHighDateTime << 32) |
                fd.ftLastWriteTime.dwLowDateTime,
            T0);
  EXPECT_NE(plat::GetFileAttributesW(deep.c_str()), INVALID_FILE_ATTRIBUTES);

  std::vector<W> seen;
  plat::HANDLE h = plat::FindFirstFileW(at(rel + L"\\*.*").c_str(), &fd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // FindFirstFileW has already filled in the first entry, so it is stored before the next is asked
  // for.
  do seen.push_back(fd.cFileName);
  while (plat::FindNextFileW(h, &fd));
  plat::FindClose(h);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<W>{L".", L"..", L"file.txt"}));

  plat::FILEID id;
  EXPECT_TRUE(plat::BlGetFileIdentity(at(rel).c_str(), &id));
}

TEST_F(Win32Files, EnumerationMarksFoldersAndGivesTimes) {
  ASSERT_TRUE(::CreateDirectoryW(at(L"sub").c_str(), nullptr));
  write(L"f.txt", "f", T0);
  plat::WIN32_FIND_DATAW fd;
  plat::HANDLE h = plat::FindFirstFileW(at(L"*.*").c_str(), &fd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  int found = 0;
  do {
    W n = fd.cFileName;
    bool dir = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (n == L"." || n == L".." || n == L"sub") {
      EXPECT_TRUE(dir) << n;
      found++;
    } else if (n == L"f.txt") {
      EXPECT_FALSE(dir);
      EXPECT_EQ(((ULONGLONG)fd.ftLastWriteTime.dwHighDateTime << 32) |
                    fd.ftLastWriteTime.dwLowDateTime,
                T0);
      found++;
    }
  } while (plat::FindNextFileW(h, &fd));
  // Tells a finished listing from one that broke off; it is checked before FindClose, which could
  // change the code.
  EXPECT_EQ(plat::GetLastError(), (DWORD)ERROR_NO_MORE_FILES);
  plat::FindClose(h);
  // The four are ".", "..", "sub" and "f.txt".
  EXPECT_EQ(found, 4);
  EXPECT_EQ(plat::FindFirstFileW(at(L"missing\\*.*").c_str(), &fd),
            INVALID_HANDLE_VALUE);
}

TEST_F(Win32Files, IdentityFollowsTheFolderNotTheSpelling) {
  ASSERT_TRUE(::CreateDirectoryW(at(L"a").c_str(), nullptr));
  ASSERT_TRUE(::CreateDirectoryW(at(L"b").c_str(), nullptr));
  plat::FILEID a1, a2, b;
  ASSERT_TRUE(plat::BlGetFileIdentity(at(L"a").c_str(), &a1));
  ASSERT_TRUE(plat::BlGetFileIdentity(at(L"b\\..\\a").c_str(), &a2));
  ASSERT_TRUE(plat::BlGetFileIdentity(at(L"b").c_str(), &b));
  EXPECT_EQ(a1.volume, a2.volume);
  EXPECT_EQ(a1.index, a2.index);
  // An index is unique only within its volume, so two folders differ when either part does.
  EXPECT_FALSE(a1.volume == b.volume && a1.index == b.index);
  EXPECT_FALSE(plat::BlGetFileIdentity(at(L"missing").c_str(), &b));
  EXPECT_EQ(plat::GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
}

TEST_F(Win32Files, AppendingLandsAtTheEndAndMakesNoFolder) {
  W log = at(L"log.htm");
  plat::HANDLE one = plat::BlOpenAppend(log.c_str());
  ASSERT_NE(one, INVALID_HANDLE_VALUE);
  plat::HANDLE two = plat::BlOpenAppend(log.c_str());
  ASSERT_NE(two, INVALID_HANDLE_VALUE);
  plat::DWORD n = 0;
  EXPECT_TRUE(plat::WriteFile(one, "1a", 2, &n, nullptr));
  EXPECT_TRUE(plat::WriteFile(two, "2a", 2, &n, nullptr));
  // The first handle last wrote up to offset 2, and the second has since filled 2 to 4. Writing at
  // the handle's own position would overwrite "2a" and give "1a1b"; appending puts "1b" at offset
  // 4.
  EXPECT_TRUE(plat::WriteFile(one, "1b", 2, &n, nullptr));
  EXPECT_EQ(n, 2u);
  plat::CloseHandle(one);
  plat::CloseHandle(two);
  EXPECT_EQ(read(L"log.htm"), "1a2a1b");

  plat::HANDLE again = plat::BlOpenAppend(log.c_str());
  ASSERT_NE(again, INVALID_HANDLE_VALUE);
  // Opening an existing log must keep its contents, so the new byte follows the six already there.
  EXPECT_TRUE(plat::WriteFile(again, "3", 1, &n, nullptr));
  plat::CloseHandle(again);
  EXPECT_EQ(read(L"log.htm"), "1a2a1b3");

  EXPECT_EQ(plat::BlOpenAppend(at(L"nofolder\\log.htm").c_str()),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(plat::GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(attrs(L"nofolder"), INVALID_FILE_ATTRIBUTES);
  ASSERT_TRUE(::CreateDirectoryW(at(L"dir.htm").c_str(), nullptr));
  EXPECT_EQ(plat::BlOpenAppend(at(L"dir.htm").c_str()),
            INVALID_HANDLE_VALUE);
}

TEST_F(Win32Files, CreateDirectoryReportsWhatTheCoreTellsApart) {
  EXPECT_TRUE(plat::CreateDirectoryW(at(L"x").c_str(), nullptr));
  EXPECT_FALSE(plat::CreateDirectoryW(at(L"x").c_str(), nullptr));
  EXPECT_EQ(plat::GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
  // Here the parent is missing, which must give a different code from a folder that already
  // exists.
  EXPECT_FALSE(plat::CreateDirectoryW(at(L"no\\x").c_str(), nullptr));
  EXPECT_EQ(plat::GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
}

TEST(Win32Times, FileTimeToSystemTimeIsUtc) {
  // The low half comes first in a FILETIME, and the cast keeps just the lower 32 bits.
  plat::FILETIME ft = {(plat::DWORD)T0, (plat::DWORD)(T0 >> 32)};
  plat::SYSTEMTIME st;
  ASSERT_TRUE(plat::FileTimeToSystemTime(&ft, &st));
  EXPECT_EQ(st.wYear, 2021);
  EXPECT_EQ(st.wMonth, 3);
  EXPECT_EQ(st.wDay, 4);
  // Days of the week count from Sunday as 0; that this equals the day of the month is chance.
  EXPECT_EQ(st.wDayOfWeek, 4);  // a Thursday
  EXPECT_EQ(st.wHour, 5);
  EXPECT_EQ(st.wMinute, 6);
  EXPECT_EQ(st.wSecond, 7);
  // The fraction of 1234567 ticks is 123.4567 milliseconds, cut down to 123.
  EXPECT_EQ(st.wMilliseconds, 123);
}

}  // namespace

// The version store's operations and the run's lock are in
// test_layerstore.cpp, which runs on both layers.
