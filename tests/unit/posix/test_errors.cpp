// The one table from errno values to Win32 error codes.
#include <errno.h>
#include <gtest/gtest.h>

#include <thread>

#include "posix.h"

// Each row is checked twice: by the plain translation, and through seterrno, whose code must read
// back from GetLastError. Several errno values may share a code: EACCES, EPERM and EISDIR all give
// 5.
TEST(Errors, ErrnoTranslatesToWin32Codes) {
  struct Case {
    int e;
    plat::DWORD code;
  } cases[] = {
      {0, 0},          {ENOENT, 2},        {ENOTDIR, 3},  {EACCES, 5},
      {EPERM, 5},      {EISDIR, 5},        {EEXIST, 183}, {ENOSPC, 112},
      {EDQUOT, 112},   {ENAMETOOLONG, 206}, {EROFS, 19},  {EMFILE, 4},
      {ENOTEMPTY, 145}, {EBUSY, 170},      {EIO, 1117},   {ELOOP, 1921},
      {EINVAL, 87},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.e);
    EXPECT_EQ(plat::errnotowin32(c.e), c.code);
    plat::seterrno(c.e);
    EXPECT_EQ(plat::GetLastError(), c.code);
  }
}

TEST(Errors, AnythingElseIsTheGeneralFailure) {
  for (int e : {EXDEV, ECONNRESET, EOVERFLOW, 100000}) {
    SCOPED_TRACE(e);
    EXPECT_EQ(plat::errnotowin32(e), plat::ERROR_GEN_FAILURE);
  }
}

TEST(Errors, EachThreadHasItsOwnLastError) {
  plat::SetLastError(plat::ERROR_DISK_FULL);
  // Both start at 1, which neither expectation accepts, so a pass shows that the new thread stored
  // its own values: 0 before any error, then the code for ENOENT.
  plat::DWORD seen = 1, after = 1;
  std::thread other([&] {
    seen = plat::GetLastError();
    plat::seterrno(ENOENT);
    after = plat::GetLastError();
  });
  other.join();
  EXPECT_EQ(seen, 0u);
  EXPECT_EQ(after, plat::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(plat::GetLastError(), plat::ERROR_DISK_FULL);
}
