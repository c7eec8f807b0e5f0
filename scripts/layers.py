#!/usr/bin/env python3
"""Checks that includes run one way through the layers, from the bottom:
src/platform, src/mirror, then the programs (src/run, src/versions), then
tests, fuzz and bench. A quoted include is resolved against the including
file's folder and then every source folder; it must land in the same layer
or a lower one. Within a layer, the includes must not run in a circle
between modules (a header and the source file of the same name, in one
folder, are one module: a.cpp including b.h and b.cpp including a.h is a
circle).

A function is defined by the module whose header declares it: a.cpp
defining what b.h declares makes every user of b.h depend on a without
including it, which the circle check cannot see. Each header is read for
the functions it declares (and the inline ones it defines) at namespace
scope, each source file for the functions it defines there, matched by
namespace, name and parameter types, so that an overload of another
module's name is its own function; static functions and those in an
unnamed namespace are the file's own and are not matched. Two kinds of
module are wider than a header and its source file: a folder that is one
implementation (ONEMODULE), and a header that each platform implements
in a folder of its own, which the build chooses (IMPLEMENTEDBY).

Prints each offending include, each circle and each function defined
outside its header's module; exits 1 if there is any. --selftest runs the
parser and the definition check on examples held here instead."""
import os
import re
import sys

top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
layers = [("src/platform", 0), ("src/mirror", 1), ("src/run", 2),
          ("src/versions", 2), ("tests", 3), ("fuzz", 3), ("bench", 3)]

# Folders whose files are one module for the definition check. posix/ and
# win32/ each hold one implementation of the platform layer, one file per
# job, whose internal headers name what the files share rather than one
# file each: any file of the folder may define a part of them (layer.h's
# currentumask in folders.cpp, posix.h's tonative in utf.cpp, guard.h's
# openfile in win32/store.cpp). brimlake-versions has one header for all
# its files, each section naming the file that defines it. The include
# circle check still takes each file as its own module.
ONEMODULE = ["src/platform/posix", "src/platform/win32", "src/versions"]

# Headers implemented by a folder (or a file) other than their own module:
# platform.h is declared once and defined by the implementation the build
# chooses (src/CMakeLists.txt: platform/${BRIMLAKE_PLATFORM}); the unit
# tests' fake is one more implementation of it, linked in place of the
# real one.
IMPLEMENTEDBY = {
    "src/platform/platform.h": ["src/platform/posix", "src/platform/win32",
                                "tests/unit/fakeplatform.cpp"],
}


# Files of different platforms are never built together: the posix/ and
# win32/ folders, and the process entries start-posix.cpp and
# start-win32.cpp. What a header of one platform declares is nothing to
# the other's files, where both have a function of the same name and
# types (forgetguard, in posix/beneath.h and win32/guard.h).
PLATFORMS = ["posix", "win32"]


def layerof(path):
    rel = os.path.relpath(path, top)
    for prefix, n in layers:
        if rel == prefix or rel.startswith(prefix + "/"):
            return n, prefix
    return None, None


def moduleof(path):
    return os.path.splitext(path)[0]


def sources():
    """Every header and source file of the layers, in a fixed order."""
    for prefix, _ in layers:
        for d, dirs, files in os.walk(os.path.join(top, prefix)):
            dirs.sort()
            for f in sorted(files):
                if f.endswith((".h", ".hpp", ".c", ".cpp", ".cc")):
                    yield os.path.join(d, f)


# --- Includes ---------------------------------------------------------------

def includes():
    """The offending includes and the circles, as the lines to print."""
    headers = {}
    for path in sources():
        if path.endswith((".h", ".hpp")):
            headers.setdefault(os.path.basename(path), []).append(path)

    # Module -> the modules of the same layer it includes, with where.
    edges = {}
    out = []
    for path in sources():
        d = os.path.dirname(path)
        mine, _ = layerof(path)
        with open(path, encoding="utf-8", errors="replace") as fh:
            for no, line in enumerate(fh, 1):
                m = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
                if not m:
                    continue
                name = m.group(1)
                near = os.path.join(d, name)
                found = [near] if os.path.exists(near) else \
                    headers.get(os.path.basename(name), [])
                for h in found:
                    theirs, where = layerof(h)
                    if theirs == mine and moduleof(h) != moduleof(path):
                        edges.setdefault(moduleof(path), {}).setdefault(
                            moduleof(h), (path, no, name))
                    if theirs is not None and theirs > mine:
                        rel = os.path.relpath(path, top)
                        out.append(f"{rel}:{no}: includes {name} from "
                                   f"{where}, a higher layer")

    for ring in circles(edges):
        steps = []
        for a, b in zip(ring, ring[1:]):
            src, no, name = edges[a][b]
            steps.append(f"{os.path.relpath(src, top)}:{no} includes {name}")
        out.append("circle of includes: " + "; ".join(steps))
    return out


def circles(edges):
    """Each circle of includes, once, as the list of modules on it, found
    by a depth-first walk from every module in a fixed order."""
    state = {}  # absent: not seen; 1: on the walk's path; 2: done
    path = []
    found = []

    def walk(m):
        state[m] = 1
        path.append(m)
        for n in sorted(edges.get(m, {})):
            if state.get(n) == 1:
                found.append(path[path.index(n):] + [n])
            elif n not in state:
                walk(n)
        path.pop()
        state[m] = 2

    for m in sorted(edges):
        if m not in state:
            walk(m)
    return found


# --- Declarations and definitions -------------------------------------------
#
# A light parse, enough for how this code is written: comments, literals
# and preprocessor lines are blanked first (both sides of an #ifdef are
# read), then the text is cut into statements at namespace scope. A
# statement ended by ';' may declare a function, one followed by a body
# may define one; the bodies of functions, structs, classes and enums are
# skipped whole, so members and locals are never taken for free functions.

def blank(text):
    """text with comments, the insides of string and character literals
    and preprocessor lines turned to spaces, line ends kept."""
    out = []
    i, n = 0, len(text)
    linestart = True
    while i < n:
        c = text[i]
        if c == "\n":
            out.append(c)
            i += 1
            linestart = True
            continue
        if linestart and c == "#":
            while i < n and text[i] != "\n":
                if text[i] == "\\" and i + 1 < n and text[i + 1] == "\n":
                    out.append(" \n")
                    i += 2
                    continue
                out.append(" ")
                i += 1
            continue
        if not c.isspace():
            linestart = False
        if text.startswith("//", i):
            while i < n and text[i] != "\n":
                out.append(" ")
                i += 1
            continue
        if text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append(re.sub(r"[^\n]", " ", text[i:end]))
            i = end
            continue
        raw = re.match(r'R"([^(\s]*)\(', text[i:i + 20])
        if raw and not (i and (text[i - 1].isalnum() and
                               text[i - 1] not in "uUL8" or
                               text[i - 1] == "_")):
            close = ")" + raw.group(1) + '"'
            end = text.find(close, i + raw.end())
            end = n if end < 0 else end + len(close)
            out.append('"' + re.sub(r"[^\n]", " ", text[i + 1:end - 1]) + '"')
            i = end
            continue
        if c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (min(j, n) - i - 1) + c)
            i = j + 1
            continue
        out.append(c)
        i += 1
    return "".join(out)


BUILTIN = {"void", "bool", "char", "wchar_t", "char8_t", "char16_t",
           "char32_t", "short", "int", "long", "signed", "unsigned",
           "float", "double", "auto"}
NOTNAMES = BUILTIN | {"const", "volatile", "struct", "class", "enum",
                      "union", "typename", "sizeof", "decltype", "alignas",
                      "__attribute__", "return", "if", "while", "for",
                      "switch"}
TAGS = {"const", "volatile", "struct", "class", "enum", "union",
        "typename"}


def splitlist(s):
    """s split at its commas outside any brackets."""
    parts, depth, cur = [], 0, []
    for c in s:
        if c in "([{<":
            depth += 1
        elif c in ")]}>":
            depth -= 1
        if c == "," and depth == 0:
            parts.append("".join(cur))
            cur = []
        else:
            cur.append(c)
    parts.append("".join(cur))
    return parts


def paramtype(p):
    """One parameter's type, in one spelling: default value, name and
    namespace qualifiers dropped (plat::DWORD is DWORD), an array written
    as the pointer it is, a const on the parameter itself dropped (it is
    not part of the function's type)."""
    p = re.sub(r"=.*", "", p, flags=re.S)
    fp = re.fullmatch(r"(.*)\(\s*([*&]+)\s*\w*\s*\)\s*\((.*)\)\s*", p, re.S)
    if fp:  # a pointer to a function: its own types, its name dropped
        ret, ptr, inner = fp.groups()
        return "%s (%s)(%s)" % (paramtype(ret + " _"), ptr, ", ".join(
            paramtype(q) for q in splitlist(inner) if q.strip()))
    p = re.sub(r"\[[^\]]*\]", " *", p, count=1)
    p = re.sub(r"\b\w+\s*::\s*", "", p)
    toks = re.findall(r"\w+|\.\.\.|\S", p)
    if (toks and re.match(r"\w+$", toks[-1]) and toks[-1] not in NOTNAMES
            and any(re.match(r"\w+$", t) and t not in TAGS
                    for t in toks[:-1])):
        toks.pop()
    ptrs = [k for k, t in enumerate(toks) if t in "*&"]
    if ptrs:
        toks = toks[:ptrs[-1] + 1] + [t for t in toks[ptrs[-1] + 1:]
                                      if t not in ("const", "volatile")]
    else:
        toks = [t for t in toks if t not in ("const", "volatile")]
    return " ".join(toks)


def function(stmt):
    """The qualified name and the parameter types of the function that
    stmt declares (or, given the text before a body, defines), with
    whether it is static; None when stmt is anything else."""
    s = " ".join(stmt.split())
    while True:  # template <...> heads
        m = re.match(r"template\s*<", s)
        if not m:
            break
        depth, k = 1, m.end()
        while k < len(s) and depth:
            depth += {"<": 1, ">": -1}.get(s[k], 0)
            k += 1
        s = s[k:].lstrip()
    if re.match(r"(typedef|using|static_assert|friend|namespace)\b", s):
        return None
    m = re.search(r"\boperator\s*(\(\s*\)|[^\w\s(]+)\s*\(", s)
    if m:
        open_ = m.end() - 1
    else:
        open_ = s.find("(")
    if open_ < 0:
        return None
    head = s[:open_].rstrip()
    if "=" in re.sub(r"\boperator\b.*", "", head):
        return None  # a value's initialiser
    nm = re.search(r"((?:\w+\s*::\s*)*(?:operator\s*\S+?|~?\w+))$", head)
    if not nm:
        return None
    name = re.sub(r"\s+", "", nm.group(1))
    rest = head[:nm.start()].strip()
    last = name.split("::")[-1]
    if not rest or last in NOTNAMES:
        return None  # a macro's use, or a pointer to a function
    depth, k = 0, open_
    while k < len(s):
        depth += {"(": 1, ")": -1}.get(s[k], 0)
        if depth == 0:
            break
        k += 1
    inner = s[open_ + 1:k]
    after = s[k + 1:].strip()
    if after.startswith(("(", "[")):
        return None
    params = [paramtype(p) for p in splitlist(inner)]
    params = [p for p in params if p]
    if params == ["void"]:
        params = []
    static = bool(re.search(r"\bstatic\b", rest))
    return name, tuple(params), static


def parse(text):
    """The functions text declares and defines at namespace scope: two
    lists of (namespace::name, parameter types, line, static), the second
    with functions in an unnamed namespace counted as static."""
    t = blank(text)
    decls, defs = [], []
    scopes = []  # the namespaces we are in; None for an unnamed one
    stmt, start = [], None
    line = 1
    i, n = 0, len(t)
    parens = 0

    def full(name):
        names = [x for x in scopes if x]
        return "::".join(names + [name])

    def at(text, name):
        """The line of name in the statement text that begins on start."""
        m = re.search(r"(?<!\w)" + re.escape(name.split("::")[-1]) + r"\s*\(",
                      text)
        lead = len(text) - len(text.lstrip())
        return start + (text[lead:m.start()].count("\n") if m else 0)

    while i < n:
        c = t[i]
        if c == "\n":
            line += 1
        if c == "(":
            parens += 1
        elif c == ")":
            parens = max(parens - 1, 0)
        if parens > 0 or c not in "{};":
            if start is None and not c.isspace():
                start = line
            stmt.append(c)
            i += 1
            continue
        text_ = "".join(stmt)
        if c == "{":
            ns = re.fullmatch(r"\s*(?:inline\s+)?namespace\s*([\w:]*)\s*",
                              text_)
            if ns:
                scopes.extend(ns.group(1).split("::") if ns.group(1)
                              else [None])
                stmt, start = [], None
                i += 1
                continue
            if re.fullmatch(r'\s*extern\s*"\s*"\s*', text_):
                scopes.append("")  # extern "C": no scope of its own
                stmt, start = [], None
                i += 1
                continue
            f = function(text_)
            # The body, skipped whole.
            depth = 0
            while i < n:
                if t[i] == "{":
                    depth += 1
                elif t[i] == "}":
                    depth -= 1
                elif t[i] == "\n":
                    line += 1
                i += 1
                if depth == 0:
                    break
            if f:
                name, params, static = f
                defs.append((full(name), params, at(text_, name),
                             static or None in scopes))
            if not f and ("=" in text_ or re.search(
                    r"\b(struct|class|union|enum)\b[^()]*$", text_)):
                stmt.append("{}")  # the rest of a type's or value's line
            else:
                stmt, start = [], None  # a function's body, or a macro's
            continue
        if c == "}":
            if scopes:
                scopes.pop()
            stmt, start = [], None
            i += 1
            continue
        # ';'
        f = function(text_)
        if f:
            name, params, static = f
            decls.append((full(name), params, at(text_, name),
                          static or None in scopes))
        stmt, start = [], None
        i += 1
    return decls, defs


def ownmodule(rel):
    for d in ONEMODULE:
        if rel.startswith(d + "/"):
            return d
    return os.path.splitext(rel)[0]


def platformof(rel):
    for p in PLATFORMS:
        if re.search(r"(^|/)%s/|-%s\.\w+$" % (p, p), rel):
            return p
    return None


def maydefine(header, source):
    """Whether source may define what header declares."""
    if ownmodule(header) == ownmodule(source):
        return True
    theirs, mine = platformof(header), platformof(source)
    if theirs and mine and theirs != mine:
        return True  # never in one build
    for where in IMPLEMENTEDBY.get(header, []):
        if source == where or source.startswith(where + "/"):
            return True
    return False


def definitions(files):
    """The functions defined outside the module of the header that
    declares them, as the lines to print. files maps each file's path
    (relative to the top) to its text."""
    declared = {}  # (qualified name, parameter types) -> headers
    defined = []
    namespaces = set()
    parsed = {}
    for rel in sorted(files):
        parsed[rel] = parse(files[rel])
        namespaces.update(re.findall(r"\bnamespace\s+(\w+)", files[rel]))
    for rel, (decls, defs) in parsed.items():
        if rel.endswith((".h", ".hpp")):
            # A header's inline functions are declared by it as well.
            for name, params, _, static in decls + defs:
                if not static:
                    declared.setdefault((name, params), [])
                    if rel not in declared[(name, params)]:
                        declared[(name, params)].append(rel)
        else:
            defined += [(rel, d) for d in defs]
    out = []
    for rel, (name, params, no, static) in defined:
        # A qualified definition (plat::X) is a namespace's function; one
        # qualified by a class is a member, which this check leaves alone.
        parts = name.split("::")
        if static or any(p not in namespaces for p in parts[:-1]):
            continue
        for h in declared.get((name, params), []):
            if not maydefine(h, rel):
                out.append(f"{rel}:{no}: defines {parts[-1]}, which {h} "
                           "declares")
    return out


def tree():
    files = {}
    for path in sources():
        with open(path, encoding="utf-8", errors="replace") as fh:
            files[os.path.relpath(path, top)] = fh.read()
    return files


# --- Self-test --------------------------------------------------------------

SELFTEST = [
    # (what it shows, the files, the lines the definition check prints)
    ("a header's function defined by its own source", {
        "src/mirror/a.h": "void a(int n);\n",
        "src/mirror/a.cpp": "#include \"a.h\"\nvoid a(int count) {}\n",
    }, []),
    ("defined by another module's source", {
        "src/mirror/report.h": "// report\nvoid report(reporter* r,\n"
                               "            plat::DWORD code);\n",
        "src/mirror/report.cpp": "void reportnow() {}\n",
        "src/mirror/workers.cpp": "namespace {\nvoid helper() {}\n}\n"
                                  "void report(reporter* r, DWORD c) {\n"
                                  "  if (c) { helper(); }\n}\n",
    }, ["src/mirror/workers.cpp:4: defines report, which "
        "src/mirror/report.h declares"]),
    ("static, unnamed-namespace, member and overload of another's name", {
        "src/mirror/a.h": "namespace plat { struct S { void f(); };\n"
                          "void g(const char* s); }\nvoid h();\n"
                          "bool operator==(const S& a, const S& b);\n",
        "src/mirror/b.cpp": "static void h() {}\nvoid plat::S::f() {}\n"
                            "namespace plat {\nvoid g(int n) {}\n"
                            "namespace {\nvoid g(const char* s) {}\n}\n}\n"
                            "void g(const char* s) {}\n"
                            "bool operator==(const S& a, const S& b) {}\n",
    }, ["src/mirror/b.cpp:10: defines operator==, which src/mirror/a.h "
        "declares"]),
    ("namespace-qualified definition, template, function pointer", {
        "src/mirror/a.h": "namespace plat {\ntemplate <class C>\n"
                          "int t(C* p, int (*f)(int));\n"
                          "extern int (*hook)(int);\n}\n",
        "src/mirror/b.cpp": "template <class C>\n"
                            "int plat::t(C* q, int (*g)(int x)) {}\n"
                            "int (*plat::hook)(int) = nullptr;\n",
    }, ["src/mirror/b.cpp:2: defines t, which src/mirror/a.h declares"]),
    ("an inline function of a header, defined again elsewhere", {
        "src/mirror/a.h": "inline bool a(const int n) { return n; }\n",
        "src/mirror/b.cpp": "bool a(int n) { return true; }\n",
    }, ["src/mirror/b.cpp:1: defines a, which src/mirror/a.h declares"]),
    ("values, typedefs, structs and literals are not functions", {
        "src/mirror/a.h": "typedef int (*fn)(int);\nconst int X = (int)-1;\n"
                          "struct T { int (*open)(const char* p); };\n"
                          "enum e { A, B };\nusing plat::DWORD;\n",
        "src/mirror/b.cpp": "const char* s = \"fn(int x) {\";\n"
                            "/* int open(const char* p) { */\n"
                            "const T table = {nullptr};\n"
                            "static const char* r = R\"(X(int) {)\";\n",
    }, []),
    ("platform.h's implementations; one folder of an implementation; "
     "the other platform's folder", {
        "src/platform/platform.h": "namespace plat {\nBOOL CloseHandle("
                                   "HANDLE h);\n}\n",
        "src/platform/posix/layer.h": "namespace plat {\nint held();\n}\n",
        "src/platform/posix/files.cpp": "namespace plat {\nBOOL "
                                        "CloseHandle(HANDLE h) {}\n"
                                        "int held() {}\n}\n",
        "src/platform/win32/files.cpp": "namespace plat {\nBOOL "
                                        "CloseHandle(HANDLE) {}\n}\n",
        "tests/unit/fakeplatform.cpp": "namespace plat {\nBOOL "
                                       "CloseHandle(HANDLE h) {}\n}\n",
        "src/platform/win32/other.cpp": "namespace plat {\nint held() {}\n"
                                        "}\n",
        "src/platform/text.h": "namespace plat {\nint utf8(int c);\n}\n",
        "src/platform/posix/utf.cpp": "namespace plat {\nint utf8(int c) "
                                      "{}\n}\n",
        "tests/unit/posix/test_held.cpp": "namespace plat {\nint held() "
                                          "{}\n}\n",
        "src/mirror/mirror.cpp": "namespace plat {\nBOOL "
                                 "CloseHandle(HANDLE h) {}\n}\n",
    }, ["src/mirror/mirror.cpp:2: defines CloseHandle, which "
        "src/platform/platform.h declares",
        "src/platform/posix/utf.cpp:2: defines utf8, which "
        "src/platform/text.h declares",
        "tests/unit/posix/test_held.cpp:2: defines held, which "
        "src/platform/posix/layer.h declares"]),
]


def selftest():
    bad = 0
    for what, files, want in SELFTEST:
        got = definitions(files)
        if got != want:
            print(f"selftest: {what}: got {got}, want {want}")
            bad += 1
    print(f"selftest: {len(SELFTEST) - bad} of {len(SELFTEST)} passed")
    return bad


if __name__ == "__main__":
    if sys.argv[1:] == ["--selftest"]:
        sys.exit(1 if selftest() else 0)
    problems = includes() + definitions(tree())
    for p in problems:
        print(p)
    sys.exit(1 if problems else 0)
