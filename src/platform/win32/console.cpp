// The console and the message box.
#include "win32.h"

namespace plat {

HANDLE GetStdHandle(DWORD which) { return ::GetStdHandle(which); }

BOOL SetConsoleTextAttribute(HANDLE console, WORD attributes) {
  return ::SetConsoleTextAttribute(console, attributes);
}

// The core's console bytes are its narrow form: one byte per code unit
// U+0001-U+00FF. A console is given those characters themselves, so that
// what shows does not depend on its code page; a file or pipe gets the bytes.
// Either way each call's text is out of the process before it returns, so
// the colour set before it applies to it alone.
void BlConsoleWrite(const char* bytes, size_t n) {
  ::HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
  ::DWORD mode;
  if (::GetConsoleMode(out, &mode)) {
    wchar_t w[256];
    while (n > 0) {
      DWORD k = n < 256 ? (DWORD)n : 256;
      for (DWORD i = 0; i < k; i++) w[i] = (wchar_t)(unsigned char)bytes[i];
      ::DWORD done = 0;
      if (!::WriteConsoleW(out, w, k, &done, nullptr) || done == 0) return;
      bytes += done;
      n -= done;
    }
    return;
  }
  // A file or pipe gets Windows line ends, as a C runtime's text stream
  // would write them.
  char buf[1024];
  while (n > 0) {
    DWORD k = 0;
    while (n > 0 && k + 2 <= sizeof buf) {
      if (*bytes == '\n') buf[k++] = '\r';
      buf[k++] = *bytes++;
      n--;
    }
    for (DWORD at = 0; at < k;) {
      ::DWORD done = 0;
      if (!::WriteFile(out, buf + at, k - at, &done, nullptr) || done == 0)
        return;
      at += done;
    }
  }
}

int MessageBoxW(HANDLE owner, const WCHAR* text, const WCHAR* caption,
                unsigned type) {
  return ::MessageBoxW((HWND)owner, text, caption, type);
}

}  // namespace plat
