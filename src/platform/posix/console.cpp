#include <atomic>
#include <stdio.h>
#include <unistd.h>

#include "posix.h"

namespace plat {

// Standard output is the process's: what is known of it is shared by
// every thread, atomically.
static std::atomic<int> stdoutisterminal{-1};
// Set once a write to standard output has failed (its reader gone, its disk
// full): nothing more is written there. The run goes on as before.
static std::atomic<bool> stdoutgone{false};

// Notes a failed write to standard output.
static void checkstdout() {
  if (ferror(stdout)) stdoutgone = true;
}

HANDLE GetStdHandle(DWORD which) {
  if (which == STD_OUTPUT_HANDLE) return (HANDLE)(intptr_t)1;
  SetLastError(ERROR_INVALID_PARAMETER);
  return INVALID_HANDLE_VALUE;
}

// Console attributes as a terminal's SGR colour: the foreground's red,
// green and blue bits pick one of the eight colours, the intensity bit its
// bright form.
BOOL SetConsoleTextAttribute(HANDLE console, WORD attributes) {
  if (console != (HANDLE)(intptr_t)1) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (stdoutisterminal < 0) stdoutisterminal = isatty(1) ? 1 : 0;
  if (!stdoutisterminal || stdoutgone) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  int colour = ((attributes & 4) ? 1 : 0) | ((attributes & 2) ? 2 : 0) |
               ((attributes & 1) ? 4 : 0);
  int sgr = ((attributes & 8) ? 90 : 30) + colour;
  char seq[8] = {'\x1b', '[', (char)('0' + sgr / 10), (char)('0' + sgr % 10),
                 'm', 0};
  fputs(seq, stdout);
  checkstdout();
  return TRUE;
}

void BlConsoleWrite(const char* bytes, size_t n) {
  if (stdoutgone) return;
  fwrite(bytes, 1, n, stdout);
  if (stdoutisterminal > 0) fflush(stdout);
  checkstdout();
}

void BlErrorLine(const WCHAR* text) {
  char line[NATIVEBUF];
  if (tonative(line, sizeof line, text) >= 0) {
    fputs(line, stderr);
    fputc('\n', stderr);
  }
}

int MessageBoxW(HANDLE, const WCHAR* text, const WCHAR*, unsigned) {
  BlErrorLine(text);
  return 1;  // IDOK
}

}  // namespace plat
