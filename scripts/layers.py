#!/usr/bin/env python3
"""Checks that includes run one way through the layers, from the bottom:
src/platform, src/mirror, then the programs (src/run, src/versions), then
tests, fuzz and bench. A quoted include is resolved against the including
file's folder and then every source folder; it must land in the same layer
or a lower one. Prints each offending include; exits 1 if there is any."""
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
                        if theirs is not None and theirs > mine:
                            rel = os.path.relpath(path, top)
                            print(f"{rel}:{no}: includes {name} from {where},"
                                  " a higher layer")
                            bad += 1
sys.exit(1 if bad else 0)
