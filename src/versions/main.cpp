// The command line: parsed by CLI11, then handed to the commands in wide
// form.
#include <CLI/CLI.hpp>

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

// A count: decimal digits only, at most nine of them.
static std::string count(std::string& text) {
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string::npos)
    return "not a count of 0 or more: " + text;
  return std::string();
}

static const char TIMEFORMS[] =
    "YYYYMMDDTHHMMSS, YYYY-MM-DD, YYYY-MM-DD HH:MM or YYYY-MM-DD HH:MM:SS";

int versionsmain(int argc, const char* const* argv) {
  CLI::App app(
      "Lists, restores and prunes the versions that brimlake saves under\n"
      "<dst>/" BRIMLAKE_VCNAME ". Paths of copies are relative to <dst>.",
      "brimlake-versions");
  app.set_version_flag("--version", "brimlake-versions " BRIMLAKE_VERSION,
                       "Print the version and exit");
  app.require_subcommand(1);
  app.footer("Exit codes: 0 success, 2 bad usage or time, 3 some file could "
             "not be listed, restored or removed.");

  std::string dst, path, target, asof, keeplast, keepwithin;
  bool apply = false;
  const char* dsthelp = "The destination root, the folder that holds " BRIMLAKE_VCNAME;

  CLI::App* list = app.add_subcommand(
      "list", "One line per copy: <stamp> TAB <size> TAB <path>; the mirror's "
              "copy has the stamp 'current'");
  list->add_option("dst", dst, dsthelp)->required();
  list->add_option("path", path,
                   "A file or folder relative to dst (default: all of it)");

  CLI::App* restore = app.add_subcommand(
      "restore", "Makes target what path was at the time given");
  restore->add_option("dst", dst, dsthelp)->required();
  restore->add_option("path", path, "A file or folder relative to dst")
      ->required();
  restore->add_option("target", target,
                      "Where to restore it: must not exist (a folder may be "
                      "an empty one)")
      ->required();
  restore->add_option("--as-of", asof, std::string("Local time: ") + TIMEFORMS)
      ->required()
      ->type_name("TIME")
      ->check(CLI::Validator(
          [](std::string& text) {
            uint64_t t;
            return parsetime(text, &t)
                       ? std::string()
                       : "not a time: " + text + " (" + TIMEFORMS + ")";
          },
          "TIME"));

  CLI::App* prune = app.add_subcommand(
      "prune", "Removes saved versions that no rule keeps (a dry run unless "
               "--apply)");
  prune->add_option("dst", dst, dsthelp)->required();
  prune->add_option("--keep-last", keeplast,
                    "Keep the N newest saved versions of each file")
      ->type_name("N")
      ->check(CLI::Validator(count, "N"));
  prune->add_option("--keep-within", keepwithin,
                    "Keep saved versions last written within DAYS days of now")
      ->type_name("DAYS")
      ->check(CLI::Validator(count, "DAYS"));
  prune->add_flag("--apply", apply, "Remove them; without it, only show them");

  try {
    app.parse(argc, argv);
    if (prune->parsed() && keeplast.empty() && keepwithin.empty())
      throw CLI::RequiredError("prune: --keep-last or --keep-within");
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? EXIT_OK : EXIT_USAGE;
  }

  store s;
  if (!widen(&s.dst, dst, PATHMAX + 1)) {
    complain("the destination folder's path is longer than " +
             std::to_string(DSTROOTMAX) + " characters");
    return EXIT_USAGE;
  }
  striptrailing(&s.dst);
  if ((int)s.dst.size() > DSTROOTMAX) {
    complain("the destination folder's path is longer than " +
             std::to_string(DSTROOTMAX) + " characters");
    return EXIT_USAGE;
  }
  DWORD a = GetFileAttributesW(s.dst.c_str());
  if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY)) {
    complain(shown(s.dst) + " is not a folder");
    return EXIT_USAGE;
  }
  s.vc = joined(s.dst, VCNAME);

  wstr typed, rel;
  if (!widen(&typed, path, PATHMAX) || !relative(typed, &rel)) {
    complain(shown(typed) + " is not a path inside the destination");
    return EXIT_USAGE;
  }

  int code;
  if (list->parsed()) {
    code = listcmd(&s, rel);
  } else if (restore->parsed()) {
    wstr to;
    bool fits = widen(&to, target, PATHMAX + 1);
    striptrailing(&to);
    if (!fits || (int)to.size() > PATHMAX) {
      complain("the target's path is longer than " + std::to_string(PATHMAX) +
               " characters");
      return EXIT_USAGE;
    }
    uint64_t start;
    parsetime(asof, &start);
    code = restorecmd(&s, rel, to, start + TICKS_PER_SECOND - 1, asof);
  } else {
    code = prunecmd(&s, keeplast.empty() ? -1 : std::stoll(keeplast),
                    keepwithin.empty() ? -1 : std::stoll(keepwithin), apply);
  }
  endcolour();
  return code;
}
