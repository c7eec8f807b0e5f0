#include <stdio.h>

#include "forms.h"
#include "versions.h"

using namespace plat;

// The colour last set, or 0 while none has been: plain lines then leave
// the terminal's own colour alone.
static WORD lastcolour;

void say(WORD colour, const std::string& text) {
  if (colour != lastcolour && (lastcolour != 0 || colour != 7)) {
    SetConsoleTextAttribute(GetStdHandle(STD_OUTPUT_HANDLE), colour);
    lastcolour = colour;
  }
  std::string line = text + "\n";
  BlConsoleWrite(line.data(), line.size());
}

void endcolour() {
  if (lastcolour != 0 && lastcolour != 7) {
    SetConsoleTextAttribute(GetStdHandle(STD_OUTPUT_HANDLE), 7);
    lastcolour = 7;
  }
}

std::string shown(const wstr& path) {
  std::string out((size_t)path.size() * FORMMAX + 1, '\0');
  int pos = 0;
  consoleform(&out[0], (int)out.size(), &pos, path.c_str());
  out.resize((size_t)pos);
  return out;
}

void complain(const std::string& text) {
  fputs(("brimlake-versions: " + text + "\n").c_str(), stderr);
  fflush(stderr);
}
