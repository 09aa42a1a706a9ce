#!/usr/bin/env python3
"""Fails when a product source includes a file from a folder on a higher floor.

The floors, lowest first; a folder may include its own files and anything below it. Every
product source must sit in one of these folders (a nested folder belongs to its longest listed
prefix), so a new folder has to be placed here before it builds on others. tests/ and bench/
stand above everything and are not checked.
"""
import os
import pathlib
import re
import sys

FLOORS = [
    "platform",               # operating-system seams: sockets, clocks, devices, windows
    "state",                  # process-wide values and the decoded-frame store
    "world/transport",
    "world/client",
    "world/session",
    "voice",
    "core/AudioLoopback",     # other programs' sound, beside the audio engine
    "video_process/sharing",
    "video_process",
    "app",
    "tools/localservice",
    "tools/headless",
]
NOT_PRODUCT = {"tests", "bench", "build", "cmake", ".git"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def floor_of(rel):
    best = None
    for i, folder in enumerate(FLOORS):
        if rel == folder or rel.startswith(folder + "/"):
            if best is None or len(folder) > len(FLOORS[best]):
                best = i
    return best


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    faults = []
    sources = []
    for folder, subfolders, files in os.walk(root):
        if pathlib.Path(folder) == root:
            subfolders[:] = [d for d in subfolders if d not in NOT_PRODUCT]
        sources += [pathlib.Path(folder) / f for f in files
                    if f.endswith((".h", ".hpp", ".c", ".cpp"))]
    for path in sorted(sources):
        rel = path.relative_to(root).as_posix()
        here = floor_of(rel)
        if here is None:
            faults.append(f"{rel}: folder has no floor in scripts/check_layers.py")
            continue
        for target in INCLUDE.findall(path.read_text(errors="replace")):
            resolved = root / target
            if not resolved.exists():
                resolved = path.parent / target
                if not resolved.exists():
                    continue  # a library's header
            trel = resolved.resolve().relative_to(root).as_posix()
            there = floor_of(trel)
            if there is None:
                faults.append(f"{rel}: includes {target}, which is outside the product folders")
            elif there > here:
                faults.append(f"{rel} ({FLOORS[here]}) includes {target} ({FLOORS[there]}), "
                              "a higher floor")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
