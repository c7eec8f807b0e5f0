// What the Windows layer's unit tests against the real API share: a fresh
// folder of their own under the temporary folder.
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

#endif
