// The command line: parsed by CLI11, then handed to the commands in wide
// form.
#include <CLI/CLI.hpp>

#include "ids.h"
#include "versions.h"

using namespace plat;

#ifndef BRIMLAKE_VERSION
#define BRIMLAKE_VERSION "1.0.0"
#endif

// One argument in wide form, or false when it is longer than max units.
static bool widen(wstr* out, const std::string& arg, int max) {
  std::vector<WCHAR> buf((size_t)max + 2);
  if (!widenarg(buf.data(), max + 2, arg.c_str())) return false;
  *out = buf.data();
  return (int)out->size() <= max;
}

// A root or target as typed, one trailing separator off (as brimlake takes
// its roots), unless that is all it is.
static void striptrailing(wstr* path) {
  if (path->size() > 1 && path->back() == SEP) path->pop_back();
}

// <path>: either separator, empty and "." parts dropped; false for "..".
static bool relative(const wstr& typed, wstr* rel) {
  rel->clear();
  wstr part;
  for (size_t i = 0; i <= typed.size(); i++) {
    WCHAR c = i < typed.size() ? typed[i] : 0;
    if (c != 0 && c != '/' && c != '\\') {
      part += c;
      continue;
    }
    if (part == WTEXT("..")) return false;
    if (!part.empty() && part != WTEXT(".")) *rel = joined(*rel, part);
    part.clear();
  }
  return true;
}

// The parts of a path, either separator, each with where it ends in it;
// empty and "." parts dropped.
static std::vector<std::pair<wstr, size_t>> parts(const wstr& path) {
  std::vector<std::pair<wstr, size_t>> out;
  wstr part;
  for (size_t i = 0; i <= path.size(); i++) {
    WCHAR c = i < path.size() ? path[i] : 0;
    if (c != 0 && c != '/' && c != '\\') {
      part += c;
      continue;
    }
    if (!part.empty() && part != WTEXT(".")) out.push_back({part, i});
    part.clear();
  }
  return out;
}

// Whether typed begins with a separator or a drive: a path given whole.
static bool whole(const wstr& typed) {
  return !typed.empty() && (typed[0] == '/' || typed[0] == '\\' ||
                            (typed.size() > 1 && typed[1] == ':'));
}

// Where in typed, a path given whole, the destination root ends: its text
// as typed for <dst> (names compared as the platform compares them), else
// the first leading part of it that is the same folder as <dst> (by another
// spelling, or through a link of the user's). npos where it is neither.
static size_t dstend(const store* s, const wstr& typed) {
  auto t = parts(typed), d = parts(s->dst);
  bool same = whole(s->dst) && !d.empty() && d.size() <= t.size();
  for (size_t k = 0; same && k < d.size(); k++)
    same = BlSameName(t[k].first.c_str(), d[k].first.c_str()) != 0;
  if (same) return t[d.size() - 1].second;
  FILEID root, id;
  if (!BlGetFileIdentity(s->dst.c_str(), &root)) return wstr::npos;
  for (const auto& part : t) {
    wstr lead = typed.substr(0, part.second);
    if (lead.back() == ':') continue;  // a drive alone: its current folder
    if (BlGetFileIdentity(lead.c_str(), &id) && sameid(id, root))
      return part.second;
  }
  return wstr::npos;
}

// <path>, relative to <dst> or given whole inside it, as a path relative to
// it. False for "..".
static bool insidedst(const store* s, const wstr& typed, wstr* rel) {
  size_t end = whole(typed) ? dstend(s, typed) : wstr::npos;
  return relative(end == wstr::npos ? typed : typed.substr(end), rel);
}

// A count: decimal digits only, at most nine of them.
static std::string count(std::string& text) {
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string::npos)
    return "not a count of 0 or more: " + text;
  return std::string();
}

// What the command line gives.
struct options {
  std::string dst, path, target, asof = "now", keeplast, keepwithin;
  bool apply = false, saved = false, last = false;
};

static const char DSTHELP[] =
    "The destination root, the folder that holds " BRIMLAKE_VCNAME;

static CLI::App* addlist(CLI::App* app, options* o) {
  CLI::App* list = app->add_subcommand(
      "list", "One line per copy, newest first: <stamp> TAB <size> TAB <saved> "
              "TAB <path>; the mirror's copy has 'current' for both");
  list->add_option("dst", o->dst, DSTHELP)->required();
  list->add_option("path", o->path,
                   "A file or folder inside dst, relative to it or whole "
                   "(default: all of it)");
  list->add_flag("--saved", o->saved,
                 "Only the files that have saved versions");
  return list;
}

static CLI::App* addrestore(CLI::App* app, options* o) {
  CLI::App* restore = app->add_subcommand(
      "restore", "Makes target what path was in the destination at the time "
                 "given (default: now)");
  restore->add_option("dst", o->dst, DSTHELP)->required();
  restore->add_option("path", o->path,
                      "A file or folder inside dst, relative to it or whole")
      ->required();
  restore->add_option("target", o->target,
                      "Where to restore it: must not exist (a folder may be "
                      "an empty one)")
      ->required();
  restore->add_option("--as-of", o->asof,
                      std::string("The destination as it stood then (default: "
                                  "now, the mirror as it is); local time: ") +
                          TIMEFORMS)
      ->type_name("TIME")
      ->check(CLI::Validator(
          [](std::string& text) {
            moment t;
            return parsetime(text, nowticks(), &t)
                       ? std::string()
                       : "not a time: " + text + " (" + TIMEFORMS + ")";
          },
          ""));
  return restore;
}

static CLI::App* addprune(CLI::App* app, options* o) {
  CLI::App* prune = app->add_subcommand(
      "prune", "Removes saved versions that no rule keeps (a dry run unless "
               "--apply)");
  prune->add_option("dst", o->dst, DSTHELP)->required();
  prune->add_option("--keep-last", o->keeplast,
                    "Keep the N most recently saved versions of each file")
      ->type_name("N")
      ->check(CLI::Validator(count, ""));
  prune->add_option("--keep-within", o->keepwithin,
                    "Keep every saved version that was the file's content at "
                    "some time within DAYS days of now: saved away since then")
      ->type_name("DAYS")
      ->check(CLI::Validator(count, ""));
  prune->add_flag("--apply", o->apply,
                  "Remove them; without it, only show them");
  return prune;
}

static CLI::App* addruns(CLI::App* app, options* o) {
  CLI::App* runs = app->add_subcommand(
      "runs", "One line per run from the run log, newest last: its start, "
              "its counts, finished or cut short");
  runs->add_option("dst", o->dst, DSTHELP)->required();
  runs->add_flag("--last", o->last, "Also the last run's red lines");
  runs->footer("Exit codes: 0 the last run finished with no failure, 3 it "
               "finished with failures, 5 it was cut short (or is still "
               "going), 2 no run log.");
  return runs;
}

// The destination root as typed, into s. EXIT_OK, or the refusal's code
// once it has been said.
static int opendst(store* s, const std::string& dst) {
  bool fits = widen(&s->dst, dst, PATHMAX + 1);
  striptrailing(&s->dst);
  if (!fits || (int)s->dst.size() > DSTROOTMAX) {
    complain("the destination folder's path is longer than " +
             std::to_string(DSTROOTMAX) + " characters");
    return EXIT_USAGE;
  }
  DWORD a = GetFileAttributesW(s->dst.c_str());
  if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY)) {
    complain(shown(s->dst) + " is not a folder");
    return EXIT_USAGE;
  }
  s->vc = joined(s->dst, VCNAME);
  guarddst(s);
  return EXIT_OK;
}

static int restorefrom(store* s, const wstr& rel, const options& o) {
  wstr to;
  bool fits = widen(&to, o.target, PATHMAX + 1);
  striptrailing(&to);
  if (!fits || (int)to.size() > PATHMAX) {
    complain("the target's path is longer than " + std::to_string(PATHMAX) +
             " characters");
    return EXIT_USAGE;
  }
  moment asof;
  parsetime(o.asof, nowticks(), &asof);
  return restorecmd(s, rel, to, asof, o.asof);
}

// prune, which with --apply holds the destination's lock while it works:
// never while a run saves.
static int prunefrom(store* s, const options& o) {
  dstlock held;
  if (o.apply)
    if (int code = lockdst(s, &held)) return code;
  int code = prunecmd(s, o.keeplast.empty() ? -1 : std::stoll(o.keeplast),
                      o.keepwithin.empty() ? -1 : std::stoll(o.keepwithin),
                      o.apply);
  unlockdst(&held);
  return code;
}

int versionsmain(int argc, const char* const* argv) {
  // The version store's path with the platform's separator.
  CLI::App app(std::string("Lists, restores and prunes the versions that "
                           "brimlake saves under\n<dst>") +
                   (char)SEP +
                   BRIMLAKE_VCNAME ". Paths of copies are relative to <dst>.",
               "brimlake-versions");
  app.set_version_flag("--version", "brimlake-versions " BRIMLAKE_VERSION,
                       "Print the version and exit");
  app.require_subcommand(1);
  app.footer("Exit codes: 0 success, 2 bad usage or time, 3 some file could "
             "not be listed, restored or removed, 4 a run of brimlake holds "
             "the destination (prune --apply); runs has its own (runs --help).");
  options o;
  CLI::App* list = addlist(&app, &o);
  CLI::App* restore = addrestore(&app, &o);
  CLI::App* prune = addprune(&app, &o);
  CLI::App* runs = addruns(&app, &o);
  try {
    app.parse(argc, argv);
    if (prune->parsed() && o.keeplast.empty() && o.keepwithin.empty())
      throw CLI::RequiredError("prune: --keep-last or --keep-within");
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? EXIT_OK : EXIT_USAGE;
  }

  store s;
  if (int code = opendst(&s, o.dst)) return code;
  wstr typed, rel;
  if (!widen(&typed, o.path, PATHMAX) || !insidedst(&s, typed, &rel)) {
    complain(shown(typed) + " is not a path inside the destination");
    return EXIT_USAGE;
  }
  int code;
  if (list->parsed())
    code = listcmd(&s, rel, o.saved);
  else if (runs->parsed())
    code = runscmd(&s, o.last);
  else if (restore->parsed())
    code = restorefrom(&s, rel, o);
  else
    code = prunefrom(&s, o);
  endcolour();
  return code;
}
