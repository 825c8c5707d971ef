#!/usr/bin/env python3
"""The house drawn from the includes: which room of the code may include which.

Every source file of the command and the library belongs to one floor, top to bottom;
a file may include files of its own floor or of a floor below, never one above. Prints
the floors with their rooms and what each floor includes below it; exits 1 when an
include runs upward or a file belongs to no floor (a new file must be given one here).

    python3 scripts/house.py [ROOT]
"""

import os
import re
import sys

# Floors, top first; a room is a file's stem (src/x.h and src/x.cpp, include/vellix/x.h,
# cmd/vellix/x.*), or a prefix ending in "*".
FLOORS = [
    ("command", ["cmd/*"]),
    ("front", ["vellix", "bookid", "outdircheck", "curlcheck"]),
    ("driver", ["download"]),
    ("network", ["fetcher", "httpclient", "runner", "curlrunner", "curleasy", "curlcallbacks",
                 "transfer", "request", "attemptend", "pagesink", "stallwatch", "loopsleep",
                 "pathlearning", "viewtwins", "hedge", "hostthrottles", "hostqueue", "pacer",
                 "throttle", "retrypolicy", "transferfailure", "stallrule", "connledger",
                 "socketwatch", "connahead", "tcploss*", "routing", "proxy", "url",
                 "bodydecoder"]),
    ("documents", ["html", "gumboarena", "gumbotree", "htmltext", "laterclasses", "noscript",
                   "selector"]),
    ("storage and binding", ["journal", "workdir", "pdf", "pdfwriter", "outputfile",
                             "unnamedfile*", "filesync", "fileio", "imagehdr", "jpeg",
                             "pagearrival", "jpegcheck", "sha256", "sameimages"]),
    ("base", ["syserror", "pathjoin", "ascii", "bytestream", "platform", "logger",
              "progress_display", "interruptnote", "deferredcalls", "error", "progress"]),
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def floor_of(rel):
    if rel.startswith("cmd/"):
        return 0
    stem = os.path.splitext(os.path.basename(rel))[0]
    for i, (_, rooms) in enumerate(FLOORS):
        for room in rooms:
            if room.endswith("*") and stem.startswith(room[:-1]) or stem == room:
                return i
    return None


def sources(root):
    for top in ("src", "include/vellix", "cmd/vellix"):
        for name in sorted(os.listdir(os.path.join(root, top))):
            if name.endswith((".h", ".cpp")):
                yield f"{top}/{name}"


def resolve(root, rel, inc):
    """The repository path an include names, or None for one outside the house."""
    for cand in (os.path.join(os.path.dirname(rel), inc), os.path.join("src", inc),
                 os.path.join("include", inc)):
        if os.path.exists(os.path.join(root, cand)):
            return os.path.normpath(cand)
    return None


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(
        os.path.dirname(os.path.abspath(__file__)))
    faults = []
    files = list(sources(root))
    down = {}
    for rel in files:
        me = floor_of(rel)
        if me is None:
            faults.append(f"{rel}: on no floor (give it one in scripts/house.py)")
            continue
        with open(os.path.join(root, rel), encoding="utf-8") as f:
            text = f.read()
        for inc in INCLUDE.findall(text):
            target = resolve(root, rel, inc)
            if target is None:
                continue
            them = floor_of(target)
            if them is None:
                continue  # reported as its own fault
            if them < me:
                faults.append(f"{rel} ({FLOORS[me][0]}) includes {target} "
                              f"({FLOORS[them][0]}): upward")
            elif them > me:
                down.setdefault(me, set()).add(them)
    for i, (name, rooms) in enumerate(FLOORS):
        below = ", ".join(FLOORS[j][0] for j in sorted(down.get(i, ())))
        print(f"{name}: {' '.join(rooms)}")
        print(f"    includes below it: {below or 'nothing'}")
    for fault in faults:
        print(f"FAULT {fault}", file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
