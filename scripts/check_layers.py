#!/usr/bin/env python3
"""Checks that every #include between src/ folders points down the layer order.

A folder may include itself and any folder of a lower layer; folders on one layer stay apart.
Exit status 1 with one line per offending include.
"""
import pathlib
import re
import sys

# Bottom to top; folders sharing a number are peers and may not include each other.
LAYERS = {
    "common": 0,
    "wire": 1,
    "config": 2, "log": 2,
    "api": 3,
    "policy": 4,
    "transport": 5, "backend": 5, "apis": 5,
    "service": 6,
    "app": 7,
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]+"', re.M)


def offences(src: pathlib.Path):
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp") or path.parent == src:
            continue
        folder = path.relative_to(src).parts[0]
        if folder not in LAYERS:
            yield f"{path}: folder '{folder}' has no layer"
            continue
        for target in INCLUDE.findall(path.read_text(encoding="utf-8")):
            if target == folder:
                continue
            if target not in LAYERS:
                yield f"{path}: includes unknown folder '{target}'"
            elif LAYERS[target] >= LAYERS[folder]:
                yield f"{path}: '{folder}' may not include '{target}'"


def main() -> int:
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent / "src")
    found = list(offences(src))
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
