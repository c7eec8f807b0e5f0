#!/usr/bin/env python3
"""Checks that includes run one way through the layers, from the bottom:
src/platform, src/mirror, then the programs (src/run, src/versions), then
tests, fuzz and bench. A quoted include is resolved against the including
file's folder and then every source folder; it must land in the same layer
or a lower one. Within a layer, the includes must not run in a circle
between modules (a header and the source file of the same name, in one
folder, are one module: a.cpp including b.h and b.cpp including a.h is a
circle). Prints each offending include and each circle; exits 1 if there
is any."""
import os
import re
import sys

top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
layers = [("src/platform", 0), ("src/mirror", 1), ("src/run", 2),
          ("src/versions", 2), ("tests", 3), ("fuzz", 3), ("bench", 3)]


def layerof(path):
    rel = os.path.relpath(path, top)
    for prefix, n in layers:
        if rel == prefix or rel.startswith(prefix + "/"):
            return n, prefix
    return None, None


headers = {}
for prefix, _ in layers:
    for d, _, files in os.walk(os.path.join(top, prefix)):
        for f in files:
            if f.endswith((".h", ".hpp")):
                headers.setdefault(f, []).append(os.path.join(d, f))

def moduleof(path):
    return os.path.splitext(path)[0]


# Module -> the modules of the same layer it includes, with where.
edges = {}
bad = 0
for prefix, _ in layers:
    for d, _, files in os.walk(os.path.join(top, prefix)):
        for f in files:
            if not f.endswith((".h", ".hpp", ".c", ".cpp", ".cc")):
                continue
            path = os.path.join(d, f)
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
                            print(f"{rel}:{no}: includes {name} from {where},"
                                  " a higher layer")
                            bad += 1


def circles():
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


for ring in circles():
    steps = []
    for a, b in zip(ring, ring[1:]):
        src, no, name = edges[a][b]
        steps.append(f"{os.path.relpath(src, top)}:{no} includes {name}")
    print("circle of includes: " + "; ".join(steps))
    bad += 1
sys.exit(1 if bad else 0)
