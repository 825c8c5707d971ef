#!/usr/bin/env python3
"""The house drawn from the includes: which room of the code may include which.

Every source file of the command and the library belongs to one floor, top to bottom;
a file may include files of its own floor or of a floor below, never one above. Prints
the floors with their rooms and what each floor includes below it; exits 1 when an
include runs upward, a file belongs to no floor (a new file must be given one here), or
a file of the network floor outside its curl side sees libcurl's headers.

    python3 scripts/house.py [ROOT]
"""

import os
import re
import sys

# Floors, top first. Each floor of the library is a folder under src/ (src/README.md says
# what lives in each); the command's sources and the public headers sit on their own floors.
FLOORS = [
    ("command", "cmd/vellix"),
    ("front", "src/front"),
    ("driver", "src/driver"),
    ("site", "src/site"),
    ("network", "src/net"),
    ("documents", "src/html"),
    ("binding", "src/pdf"),
    ("storage", "src/store"),
    ("images", "src/image"),
    ("base", "src/base"),
    ("public headers", "include/vellix"),
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
CURL_INCLUDE = re.compile(r'^\s*#\s*include\s+<curl/', re.M)

# The network floor's files that may see libcurl's headers, directly or through an include:
# the runner over libcurl and what it is made of, libcurl's parsers, and the one place its
# result codes become text. Everything else in src/net talks to the runner in values.
CURL_SIDE = {"curleasy", "curlrunner", "curlcallbacks", "curlparse", "socketwatch", "connahead",
             "transferfailure"}


def floor_of(rel):
    folder = os.path.dirname(rel)
    for i, (_, top) in enumerate(FLOORS):
        if folder == top:
            return i
    return None


def sources(root):
    """Every source under src/, include/vellix and cmd/vellix, with the folders src/ holds."""
    for top in ("src", "include/vellix", "cmd/vellix"):
        for dirpath, _, names in os.walk(os.path.join(root, top)):
            for name in sorted(names):
                if name.endswith((".h", ".cpp")):
                    yield os.path.relpath(os.path.join(dirpath, name), root)


def resolve(root, rel, inc):
    """The repository path an include names, or None for one outside the house."""
    for cand in (os.path.join(os.path.dirname(rel), inc), os.path.join("src", inc),
                 os.path.join("include", inc)):
        if os.path.exists(os.path.join(root, cand)):
            return os.path.normpath(cand)
    return None


def curl_faults(root, files):
    """The files of src/net outside CURL_SIDE that see <curl/...>, directly or not."""
    texts = {}
    for rel in files:
        with open(os.path.join(root, rel), encoding="utf-8") as f:
            texts[rel] = f.read()
    seen = {}

    def sees_curl(rel):
        if rel not in seen:
            seen[rel] = False  # an include cycle adds nothing
            direct = CURL_INCLUDE.search(texts.get(rel, "")) is not None
            seen[rel] = direct or any(
                sees_curl(t)
                for t in (resolve(root, rel, inc) for inc in INCLUDE.findall(texts.get(rel, "")))
                if t in texts)
        return seen[rel]

    return [f"{rel}: sees libcurl's headers outside the curl side (CURL_SIDE in scripts/house.py)"
            for rel in files
            if os.path.dirname(rel) == "src/net"
            and os.path.splitext(os.path.basename(rel))[0] not in CURL_SIDE and sees_curl(rel)]


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(
        os.path.dirname(os.path.abspath(__file__)))
    faults = []
    files = list(sources(root))
    down = {}
    for rel in files:
        me = floor_of(rel)
        if me is None:
            faults.append(f"{rel}: in no floor's folder (see FLOORS in scripts/house.py)")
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
    faults += curl_faults(root, files)
    rooms = {}
    for rel in files:
        f = floor_of(rel)
        if f is not None:
            rooms.setdefault(f, set()).add(os.path.splitext(os.path.basename(rel))[0])
    for i, (name, top) in enumerate(FLOORS):
        below = ", ".join(FLOORS[j][0] for j in sorted(down.get(i, ())))
        print(f"{name} ({top}): {' '.join(sorted(rooms.get(i, ())))}")
        print(f"    includes below it: {below or 'nothing'}")
    for fault in faults:
        print(f"FAULT {fault}", file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
