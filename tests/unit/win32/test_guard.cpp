// The Windows layer's guarded root against the real API (Wine's, when run
// on Linux): folders below the root are held while they are used, and a
// folder swapped for a link between the layer's check and its use leads
// nothing outside. The swap is made at the layer's own hook, after the
// folder was held and confirmed and before the call uses it: by another
// Win32 caller (which the held folder refuses), and, under Wine, from the
// Linux side, where Wine's share modes do not reach.
#include "guard.h"  // before GoogleTest, which may bring <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tempfolder.h"

namespace {

typedef std::wstring W;

// Wine's own exports, where the tests run under Wine.
typedef char*(CDECL* unixname_t)(const wchar_t*);
unixname_t unixname() {
  return (unixname_t)(void*)::GetProcAddress(
      ::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name");
}

std::string unixpath(const W& p) {
  char* u = unixname()(p.c_str());
  std::string s = u ? u : "";
  if (u) ::HeapFree(::GetProcessHeap(), 0, u);
  return s;
}

// Runs a shell command on the Linux side and waits for it (Wine cannot
// wait on a Linux process: it touches a marker file at its end). Bounded:
// false when the marker has not come after ten seconds.
bool linux(const std::string& cmd, const W& marker) {
  std::string full = "Z:\\bin\\sh -c \"" + cmd + "; touch '" +
                     unixpath(marker) + "'\"";
  std::wstring wide(full.begin(), full.end());
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi;
  if (!::CreateProcessW(nullptr, &wide[0], nullptr, nullptr, FALSE, 0,
                        nullptr, nullptr, &si, &pi))
    return false;
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  for (int i = 0; i < 1000; i++) {
    if (::GetFileAttributesW(marker.c_str()) != INVALID_FILE_ATTRIBUTES) {
      ::DeleteFileW(marker.c_str());
      return true;
    }
    ::Sleep(10);
  }
  return false;
}

class Win32Guard : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(maketempfolder(L"bl-guard-", &top_));
    for (const wchar_t* d : {L"dst", L"dst\\d", L"dst\\d\\sub", L"dst\\e",
                             L"outside", L"outside\\sub", L"src"})
      ASSERT_TRUE(::CreateDirectoryW(at(d).c_str(), nullptr));
    put(L"dst\\d\\f", "in");
    put(L"outside\\f", "outside");
    put(L"src\\f", "new");
    put(L"src\\same", "outside");
    dst_ = at(L"dst");
    plat::BlUseRoot(dst_.c_str());
    plat::BlGuardRoot(dst_.c_str());
  }
  void TearDown() override {
    plat::guardtesthook = nullptr;
    plat::forgetguard();
    plat::forgetroots();
    removetree(top_);
  }

  W at(const W& rel) const { return top_ + L"\\" + rel; }
  W in(const W& rel) const { return dst_ + L"\\" + rel; }

  void put(const W& rel, const std::string& data) {
    HANDLE h = ::CreateFileW(at(rel).c_str(), GENERIC_WRITE, 0, nullptr,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n;
    ASSERT_TRUE(::WriteFile(h, data.data(), (DWORD)data.size(), &n, nullptr));
    ::CloseHandle(h);
  }

  std::string get(const W& rel) {
    HANDLE h = ::CreateFileW(at(rel).c_str(), GENERIC_READ, FILE_SHARE_READ,
                             nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "<missing>";
    std::string s;
    char buf[256];
    DWORD n;
    while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0)
      s.append(buf, n);
    ::CloseHandle(h);
    return s;
  }

  // Everything outside, each name with its attributes and contents.
  std::vector<std::string> outside() {
    std::vector<std::string> v;
    WIN32_FIND_DATAW fd;
    HANDLE h = ::FindFirstFileW((at(L"outside") + L"\\*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return v;
    do {
      W n = fd.cFileName;
      if (n == L"." || n == L"..") continue;
      std::string s(n.begin(), n.end());
      s += " " + std::to_string(fd.dwFileAttributes) + " " +
           std::to_string(fd.ftLastWriteTime.dwLowDateTime);
      if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        s += " " + get(L"outside\\" + n);
      v.push_back(s);
    } while (::FindNextFileW(h, &fd));
    ::FindClose(h);
    return v;
  }

  W top_, dst_;
};

TEST_F(Win32Guard, AHeldFolderCannotBeRenamedOrRemovedByAnotherCaller) {
  // Any call below the root holds the folder of its last name.
  ASSERT_NE(plat::GetFileAttributesW(in(L"d\\f").c_str()),
            INVALID_FILE_ATTRIBUTES);
  EXPECT_FALSE(::MoveFileExW(in(L"d").c_str(), in(L"moved").c_str(), 0));
  EXPECT_EQ(::GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
  // Let go, it can.
  plat::forgetguard();
  EXPECT_TRUE(::MoveFileExW(in(L"d").c_str(), in(L"moved").c_str(), 0))
      << ::GetLastError();
}

TEST_F(Win32Guard, FoldersTheLayerHoldsCanStillBeEmptiedAndRemovedThroughIt) {
  // As prune does: the files of a folder removed, then the folder, then
  // the one above it, each held by the calls before.
  ASSERT_TRUE(plat::CreateDirectoryW(in(L"e\\v").c_str(), nullptr));
  ASSERT_TRUE(plat::CreateDirectoryW(in(L"e\\v\\s").c_str(), nullptr));
  ASSERT_TRUE(plat::CopyFileW(at(L"src\\f").c_str(),
                              in(L"e\\v\\s\\f").c_str(), 0))
      << ::GetLastError();
  ASSERT_TRUE(plat::SetFileAttributesW(in(L"e\\v\\s\\f").c_str(),
                                       FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(get(L"dst\\e\\v\\s\\f"), "new");
  EXPECT_TRUE(plat::BlDeleteFile(in(L"e\\v\\s\\f").c_str()))
      << ::GetLastError();
  EXPECT_TRUE(plat::RemoveDirectoryW(in(L"e\\v\\s").c_str()))
      << ::GetLastError();
  EXPECT_TRUE(plat::RemoveDirectoryW(in(L"e\\v").c_str())) << ::GetLastError();
  EXPECT_EQ(::GetFileAttributesW(in(L"e\\v").c_str()), INVALID_FILE_ATTRIBUTES);
  // A folder that is not empty stays, with the code that says so.
  EXPECT_FALSE(plat::RemoveDirectoryW(in(L"d").c_str()));
  EXPECT_EQ(::GetLastError(), (DWORD)ERROR_DIR_NOT_EMPTY);
}

TEST_F(Win32Guard, ALinkInTheChainIsRefusedBeforeAnythingIsDone) {
  if (!unixname()) GTEST_SKIP() << "needs Wine: links are made from Linux";
  ASSERT_TRUE(linux("ln -s '" + unixpath(at(L"outside")) + "' '" +
                        unixpath(in(L"l")) + "'",
                    at(L"marker")));
  std::vector<std::string> before = outside();
  EXPECT_FALSE(plat::CopyFileW(at(L"src\\f").c_str(), in(L"l\\f").c_str(), 0));
  EXPECT_EQ(::GetLastError(), (DWORD)ERROR_CANT_RESOLVE_FILENAME);
  EXPECT_FALSE(plat::BlDeleteFile(in(L"l\\f").c_str()));
  EXPECT_FALSE(plat::CreateDirectoryW(in(L"l\\new").c_str(), nullptr));
  EXPECT_FALSE(plat::SetFileAttributesW(in(L"l\\f").c_str(),
                                        FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(outside(), before);
}

// Each call below, made after its folder d was held and confirmed and
// then swapped from the Linux side for a link to outside, which holds the
// same names.
class Win32GuardSwap : public Win32Guard {
 protected:
  void SetUp() override {
    Win32Guard::SetUp();
    if (!unixname()) GTEST_SKIP() << "needs Wine: the swap is made from Linux";
    self = this;
    swapped = false;
    plat::guardtesthook = [](const wchar_t* folder) {
      if (swapped || !self->isd(folder)) return;
      swapped = true;
      self->swapok = linux("mv '" + unixpath(self->in(L"d")) + "' '" +
                               unixpath(self->in(L"d.real")) + "' && ln -s '" +
                               unixpath(self->at(L"outside")) + "' '" +
                               unixpath(self->in(L"d")) + "'",
                           self->at(L"marker"));
    };
    before = outside();
  }
  // Whether the converted folder path is the destination's d.
  bool isd(const wchar_t* folder) {
    W f = folder;
    W d = in(L"d");
    return f.size() >= d.size() &&
           ::CompareStringOrdinal(f.c_str() + f.size() - d.size(), -1,
                                  d.c_str(), -1, TRUE) == CSTR_EQUAL;
  }
  void check(const char* what) {
    EXPECT_TRUE(swapped) << what << ": the hook was not called";
    EXPECT_TRUE(swapok) << what << ": the swap did not happen";
    EXPECT_EQ(outside(), before) << what;
  }
  static Win32GuardSwap* self;
  static bool swapped;
  bool swapok = false;
  std::vector<std::string> before;
};
Win32GuardSwap* Win32GuardSwap::self;
bool Win32GuardSwap::swapped;

TEST_F(Win32GuardSwap, ACopyWritesNothingOutside) {
  plat::CopyFileW(at(L"src\\f").c_str(), in(L"d\\f").c_str(), 0);
  check("copy");
}

TEST_F(Win32GuardSwap, AFlushedCopyWritesNothingOutside) {
  plat::BlCopyFileFlushed(at(L"src\\f").c_str(), in(L"d\\f").c_str());
  check("flushed copy");
}

TEST_F(Win32GuardSwap, ANewFolderIsNotMadeOutside) {
  if (plat::CreateDirectoryW(in(L"d\\new").c_str(), nullptr))
    EXPECT_NE(::GetFileAttributesW(in(L"d.real\\new").c_str()),
              INVALID_FILE_ATTRIBUTES);
  check("folder");
}

TEST_F(Win32GuardSwap, ARemovalRemovesNothingOutside) {
  plat::BlDeleteFile(in(L"d\\f").c_str());
  check("BlDeleteFile");
}

TEST_F(Win32GuardSwap, APlainRemovalRemovesNothingOutside) {
  plat::DeleteFileW(in(L"d\\f").c_str());
  check("DeleteFileW");
}

TEST_F(Win32GuardSwap, AFolderRemovalRemovesNothingOutside) {
  plat::RemoveDirectoryW(in(L"d\\sub").c_str());
  check("RemoveDirectoryW");
}

TEST_F(Win32GuardSwap, AttributesAreNotSetOutside) {
  plat::SetFileAttributesW(in(L"d\\f").c_str(), FILE_ATTRIBUTE_READONLY);
  check("attributes");
}

TEST_F(Win32GuardSwap, TheLogIsNotOpenedOutside) {
  HANDLE h = plat::BlOpenAppend(in(L"d\\f").c_str());
  if (h != INVALID_HANDLE_VALUE) {
    plat::DWORD n;
    plat::WriteFile(h, "line", 4, &n, nullptr);
    plat::CloseHandle(h);
  }
  check("log");
}

TEST_F(Win32GuardSwap, AContentComparisonReadsNothingOutside) {
  // outside\f holds what src\same holds; d\f does not.
  BOOL same = FALSE;
  if (plat::BlSameContents(in(L"d\\f").c_str(), at(L"src\\same").c_str(),
                           &same))
    EXPECT_FALSE(same);
  check("comparison");
}

TEST_F(Win32GuardSwap, ASaveByLinkNeverKeepsTheOutsideFile) {
  ASSERT_TRUE(::CreateDirectoryW(in(L"e\\v").c_str(), nullptr));
  if (plat::BlLinkForSave(in(L"e\\v\\f").c_str(), in(L"d\\f").c_str(), 1))
    EXPECT_EQ(get(L"dst\\e\\v\\f"), "in");
  else
    EXPECT_EQ(get(L"dst\\e\\v\\f"), "<missing>");
  check("save by link");
}

TEST_F(Win32GuardSwap, ASaveByCopyNeverCopiesTheOutsideFile) {
  ASSERT_TRUE(::CreateDirectoryW(in(L"e\\v").c_str(), nullptr));
  if (plat::BlCopyFileFlushed(in(L"d\\f").c_str(), in(L"e\\v\\f").c_str()))
    EXPECT_EQ(get(L"dst\\e\\v\\f"), "in");
  else
    EXPECT_EQ(get(L"dst\\e\\v\\f"), "<missing>");
  check("save by copy");
}

}  // namespace
