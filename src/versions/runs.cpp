// runs: the runs that the run log records, read a block at a time.
#include <stdio.h>
#include <string.h>

#include "text.h"
#include "versions.h"

using namespace plat;

namespace {

// A line longer than this is no line of brimlake's: it is skipped.
const size_t LINEMAX = 1 << 20;

// The log, one line at a time, through a buffer of its own.
struct reader {
  HANDLE h;
  char buf[65536];
  DWORD have = 0, at = 0;
  uint64_t offset = 0;  // of the next byte handed out
  DWORD failed = 0;  // the error that ended the reading, if any
};

// The next line, its line end taken off, into *line, and where it began.
// False at the end of the log (or at limit bytes).
bool nextline(reader* r, std::string* line, uint64_t* began, uint64_t limit) {
  line->clear();
  *began = r->offset;
  bool any = false, overlong = false;
  for (;;) {
    if (r->at == r->have) {
      if (r->offset >= limit) break;
      if (!ReadFile(r->h, r->buf, sizeof r->buf, &r->have, nullptr)) {
        r->failed = GetLastError() ? GetLastError() : ERROR_READ_FAULT;
        r->have = 0;
      }
      r->at = 0;
      if (r->have == 0) break;
    }
    char c = r->buf[r->at++];
    r->offset++;
    any = true;
    if (c == '\n') break;
    if (line->size() < LINEMAX) line->push_back(c);
    else overlong = true;
  }
  if (!line->empty() && line->back() == '\r') line->pop_back();
  if (overlong) line->clear();
  return any;
}

// One line of the log: its colour, its run's start and its text.
struct logline {
  std::string colour, start, text;
};

// Reads a number of 1 to width digits at *i, exactly width when exact.
bool number(const std::string& s, size_t* i, size_t width, bool exact,
            unsigned* v) {
  size_t k = 0;
  *v = 0;
  while (k < width && *i < s.size() && s[*i] >= '0' && s[*i] <= '9') {
    *v = *v * 10 + (unsigned)(s[(*i)++] - '0');
    k++;
  }
  return exact ? k == width : k > 0;
}

bool after(const std::string& s, size_t* i, const char* lit) {
  size_t n = strlen(lit);
  if (s.compare(*i, n, lit) != 0) return false;
  *i += n;
  return true;
}

// A line as brimlake writes it: <font color="#RRGGBB">H:MM D/MM/YYYY text
// </font></br>. The start is given back as YYYY-MM-DDTHH:MM.
bool parse(const std::string& s, logline* l) {
  static const char tail[] = "</font></br>";
  size_t i = 0;
  unsigned h, mi, d, mo, y;
  if (!after(s, &i, "<font color=\"#") || s.size() < i + 8) return false;
  l->colour = s.substr(i, 6);
  i += 6;
  if (!after(s, &i, "\">") || !number(s, &i, 2, false, &h) ||
      !after(s, &i, ":") || !number(s, &i, 2, true, &mi) ||
      !after(s, &i, " ") || !number(s, &i, 2, false, &d) ||
      !after(s, &i, "/") || !number(s, &i, 2, true, &mo) ||
      !after(s, &i, "/") || !number(s, &i, 5, false, &y) || !after(s, &i, " "))
    return false;
  size_t n = sizeof tail - 1;
  if (s.size() < i + n || s.compare(s.size() - n, n, tail) != 0) return false;
  char start[40];
  snprintf(start, sizeof start, "%04u-%02u-%02uT%02u:%02u", y, mo, d, h, mi);
  l->start = start;
  l->text = s.substr(i, s.size() - n - i);
  return true;
}

const char NAVY[] = "000080", GREEN_[] = "008000", MAROON[] = "800000";

// One run as the log tells it.
struct run {
  std::string start;
  unsigned long long synced = 0, failed = 0;
  bool finished = false;
  uint64_t offset = 0;  // of its start line
};

// Reads "sync finished: N synced, M failed" into r.
bool finishedline(const std::string& text, run* r) {
  unsigned long long n, m;
  char tail;
  if (sscanf(text.c_str(), "sync finished: %llu synced, %llu failed%c", &n,
             &m, &tail) != 2)
    return false;
  r->synced = n;
  r->failed = m;
  r->finished = true;
  return true;
}

void sayrun(const run& r) {
  say(7, r.start + "\t" + std::to_string(r.synced) + " synced\t" +
             std::to_string(r.failed) + " failed\t" +
             (r.finished ? "finished" : "cut short"));
}

// The log's text as the console shows it: the log's entities and bytes
// (one per code unit up to U+00FF, a numeric reference above) turned back.
std::string console(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    unsigned u = (unsigned char)text[i];
    size_t semi = text.find(';', i);
    if (u == '&' && semi != std::string::npos && semi - i <= 10) {
      std::string e = text.substr(i + 1, semi - i - 1);
      unsigned cp = e == "amp" ? '&' : e == "lt" ? '<' : e == "gt" ? '>'
                    : e == "quot" ? '"' : 0;
      if (!cp && e.size() > 1 && e[0] == '#')
        cp = (unsigned)strtoul(e.c_str() + 1, nullptr, 10);
      if (cp) {
        u = cp;
        i = semi;
      }
    }
    char b[4];
    int n = 1;
    b[0] = (char)u;
    if (u >= 0x80 && CONSOLE_UTF8) n = utf8of(u, (unsigned char*)b);
    else if (u > 0xFF) b[0] = '?';
    out.append(b, (size_t)n);
  }
  return out;
}

// The first pass: every run, each said once its end is known. Returns the
// last run; *end is where the log ended.
bool readruns(reader* r, run* last, uint64_t* end) {
  std::string raw;
  uint64_t began;
  bool any = false;
  run cur;
  logline l;
  while (nextline(r, &raw, &began, UINT64_MAX)) {
    if (!parse(raw, &l)) continue;
    if (l.colour == NAVY && l.text == "sync started") {
      if (any) sayrun(cur);
      cur = run();
      cur.start = l.start;
      cur.offset = began;
      any = true;
    } else if (!any || cur.finished) {
      continue;
    } else if (l.colour == NAVY) {
      finishedline(l.text, &cur);
    } else if (l.colour == GREEN_) {
      cur.synced++;
    } else if (l.colour == MAROON) {
      cur.failed++;
    }
  }
  if (any) sayrun(cur);
  *last = cur;
  *end = r->offset;
  return any;
}

// The second pass: the red lines of the run that starts at from.
void redlines(reader* r, uint64_t from, uint64_t end) {
  std::string raw;
  uint64_t began;
  logline l;
  bool in = false;
  while (nextline(r, &raw, &began, end)) {
    if (began < from || !parse(raw, &l)) continue;
    if (l.colour == NAVY) {
      if (in) return;  // its finished line, or the next run's start
      in = true;
    } else if (l.colour == MAROON) {
      say(12, console(l.text));
    }
  }
}

}  // namespace

int runscmd(store* s, bool last) {
  wstr log = joined(s->vc, LOGNAME);
  reader* r = new reader();
  r->h = BlOpenRead(log.c_str());
  if (r->h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    delete r;
    complain("no run log: " + shown(log) + " cannot be read (error " +
             std::to_string(err) + ")");
    return EXIT_USAGE;
  }
  run lastrun;
  uint64_t end;
  bool any = readruns(r, &lastrun, &end);
  DWORD failed = r->failed;
  CloseHandle(r->h);
  if (any && last && !failed) {
    *r = reader();
    r->h = BlOpenRead(log.c_str());
    if (r->h != INVALID_HANDLE_VALUE) {
      redlines(r, lastrun.offset, end);
      CloseHandle(r->h);
    }
  }
  delete r;
  if (failed) {
    complain(shown(log) + " could not be read to its end (error " +
             std::to_string(failed) + ")");
    return EXIT_USAGE;
  }
  if (!any) {
    complain(shown(log) + " records no run");
    return EXIT_USAGE;
  }
  if (!lastrun.finished) return EXIT_CUTSHORT;
  return lastrun.failed ? EXIT_FAILED : EXIT_OK;
}
