// How a wide path is written as bytes: on the console and in the run log.
#ifndef BRIMLAKE_FORMS_H
#define BRIMLAKE_FORMS_H

#include "names.h"

// Console form. Control characters (U+0001-U+001F, U+007F-U+009F) are
// written as \xNN so that no name can drive the terminal. Where the console
// is UTF-8 (plat::CONSOLE_UTF8) everything else is UTF-8, an undecodable
// byte carried as U+DC80+b is shown as \xNN and any other lone surrogate as
// '?'; elsewhere U+00A0-U+00FF are single bytes and any code unit above
// U+00FF is '?'. Where a backslash is a name's own character
// (plat::SHOWN_BACKSLASH_DOUBLED) it is shown as two.
//
// Log form. Control characters, undecodable bytes (where names carry them)
// and backslashes as in the console form; the rest of U+0001-U+00FF are
// single bytes except & < > " which become &amp; &lt; &gt; &quot;; a code
// point above U+00FF is a decimal character reference (a surrogate pair as
// one), any other lone surrogate &#65533;.
//
// Each appends the form of s to out at *pos, never past cap bytes, and
// stops before a character whose form would not fit. Returns false if it
// stopped early.
bool consoleform(char* out, int cap, int* pos, const plat::WCHAR* s);
bool logform(char* out, int cap, int* pos, const plat::WCHAR* s);

// The most bytes one code unit can need in either form.
const int FORMMAX = 8;

// Appends the bytes of s, or a signed decimal number.
bool putstr(char* out, int cap, int* pos, const char* s);
bool putint(char* out, int cap, int* pos, long v, int width);

#endif
