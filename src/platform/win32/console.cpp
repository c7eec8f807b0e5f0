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
// the colour set before it applies to it alone. Once a write has failed (a
// pipe whose reader is gone, a full disk), nothing more is written.
static bool outgone;

void BlConsoleWrite(const char* bytes, size_t n) {
  if (outgone) return;
  ::HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
  ::DWORD mode;
  if (::GetConsoleMode(out, &mode)) {
    wchar_t w[256];
    while (n > 0) {
      DWORD k = n < 256 ? (DWORD)n : 256;
      for (DWORD i = 0; i < k; i++) w[i] = (wchar_t)(unsigned char)bytes[i];
      ::DWORD done = 0;
      if (!::WriteConsoleW(out, w, k, &done, nullptr) || done == 0) {
        outgone = true;
        return;
      }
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
      if (!::WriteFile(out, buf + at, k - at, &done, nullptr) || done == 0) {
        outgone = true;
        return;
      }
      at += done;
    }
  }
}

stationcalls stationapi = {::GetProcessWindowStation,
                           ::GetUserObjectInformationW};

bool stationvisible() {
  ::HWINSTA station = stationapi.getprocesswindowstation();
  if (!station) return false;
  ::USEROBJECTFLAGS flags;
  ::DWORD needed = 0;
  if (!stationapi.getuserobjectinformation(station, UOI_FLAGS, &flags,
                                           sizeof flags, &needed))
    return false;
  return (flags.dwFlags & WSF_VISIBLE) != 0;
}

// The text as one line on standard error: a console is given the
// characters, a file or pipe the narrow bytes (every unit above U+00FF as
// '?') with CR LF. Nothing is done about a failed write.
static void toerror(const WCHAR* text) {
  ::HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  if (err == nullptr || err == INVALID_HANDLE_VALUE) return;
  ::DWORD mode, done;
  int n = 0;
  while (text[n]) n++;
  if (::GetConsoleMode(err, &mode)) {
    ::WriteConsoleW(err, text, (DWORD)n, &done, nullptr);
    ::WriteConsoleW(err, L"\r\n", 2, &done, nullptr);
    return;
  }
  char buf[512];
  int k = 0;
  for (int i = 0; i < n; i++) {
    if (k + 3 > (int)sizeof buf) {
      ::WriteFile(err, buf, (DWORD)k, &done, nullptr);
      k = 0;
    }
    unsigned u = (unsigned)text[i];
    buf[k++] = u <= 0xFF ? (char)u : '?';
  }
  buf[k++] = '\r';
  buf[k++] = '\n';
  ::WriteFile(err, buf, (DWORD)k, &done, nullptr);
}

void BlErrorLine(const WCHAR* text) { toerror(text); }

// A box nobody can see would wait for ever: where the window station is not
// visible, the text goes to standard error instead, and the call returns as
// if OK had been pressed.
int MessageBoxW(HANDLE owner, const WCHAR* text, const WCHAR* caption,
                unsigned type) {
  if (!stationvisible()) {
    toerror(text);
    return IDOK;
  }
  return ::MessageBoxW((HWND)owner, text, caption, type);
}

}  // namespace plat
