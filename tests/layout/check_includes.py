#!/usr/bin/env python3
"""The folders of src/ include only from the folders above them in
CONTRIBUTING.md's table: a quoted include that reaches down, or that isn't
written from src/, is named with its file and line, and the check fails."""
import pathlib
import re
import sys

# Each folder with the folders it may include from, besides itself.
ORDER = ["base", "platform", "net", "modbus", "scales", "serial", "discovery",
         "cloud", "local", "agent", "service", "cli"]
NOT_ALLOWED = {"local": {"cloud"}, "service": {"cli"}}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def allowed(folder):
    above = set(ORDER[:ORDER.index(folder)])
    return (above - NOT_ALLOWED.get(folder, set())) | {folder}


def faults(src):
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp") or path.parent == src:
            continue
        folder = path.relative_to(src).parts[0]
        if folder not in ORDER:
            yield f"{path}: the folder {folder}/ is not in the layout's table"
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = match.group(1).split("/")[0]
            if target not in ORDER:
                yield f"{path}:{number}: \"{match.group(1)}\" is not written from src/"
            elif target not in allowed(folder):
                yield f"{path}:{number}: {folder}/ includes \"{match.group(1)}\" from below it"


def main():
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "src")
    found = list(faults(src))
    for fault in found:
        print(fault)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
