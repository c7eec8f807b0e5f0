// What the Windows layer's unit tests against the real API share: a fresh
// folder of their own under the temporary folder, and its removal.
#ifndef BRIMLAKE_UNIT_WIN32_TEMPFOLDER_H
#define BRIMLAKE_UNIT_WIN32_TEMPFOLDER_H

#include <gtest/gtest.h>

#include <string>

// Makes the folder prefix<process id>-<n> under the temporary folder, the
// first n not taken, and sets *made to its path.
inline void maketempfolder(const std::wstring& prefix, std::wstring* made) {
  wchar_t tmp[MAX_PATH + 1];
  ASSERT_GT(::GetTempPathW(MAX_PATH + 1, tmp), 0u);
  std::wstring base = tmp;
  if (base.back() == L'\\') base.pop_back();
  for (unsigned k = 0;; k++) {
    *made = base + L"\\" + prefix + std::to_wstring(::GetCurrentProcessId()) +
            L"-" + std::to_wstring(k);
    if (::CreateDirectoryW(made->c_str(), nullptr)) break;
    ASSERT_EQ(::GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
  }
}

// Removes the tree at p, read-only entries included; a link or junction
// in it is removed itself, never followed.
inline void removetree(const std::wstring& p) {
  WIN32_FIND_DATAW fd;
  HANDLE h = ::FindFirstFileW((L"\\\\?\\" + p + L"\\*").c_str(), &fd);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      std::wstring n = fd.cFileName;
      if (n == L"." || n == L"..") continue;
      std::wstring c = p + L"\\" + n;
      ::SetFileAttributesW((L"\\\\?\\" + c).c_str(), FILE_ATTRIBUTE_NORMAL);
      if ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
          !(fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        removetree(c);
      else if (!::DeleteFileW((L"\\\\?\\" + c).c_str()))
        ::RemoveDirectoryW((L"\\\\?\\" + c).c_str());
    } while (::FindNextFileW(h, &fd));
    ::FindClose(h);
  }
  ::RemoveDirectoryW((L"\\\\?\\" + p).c_str());
}

#endif
