#!/usr/bin/env python3
"""Checks that every file under src/ includes only headers of its own folder or
of folders below it:

    support < packet < msgbase < config < routing < outbound < inbound|scan < run

inbound and scan stand side by side: neither may include the other.

Usage: check_includes.py SOURCE_DIR [EXCEPTIONS_FILE]

Each offending include is printed as "file: includes header (from -> to)".
Edges listed in EXCEPTIONS_FILE (one "from -> to" per line, "#" starts a
comment) are tolerated while they still occur; a listed edge that no longer
occurs is reported too, so that the list only shrinks. Exit status 1 on any
unlisted edge or stale entry.
"""

import pathlib
import re
import sys

LEVELS = {
    "support": 0,
    "packet": 1,
    "msgbase": 2,
    "config": 3,
    "routing": 4,
    "outbound": 5,
    "inbound": 6,
    "scan": 6,
    "run": 7,
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def allowed(source: str, target: str) -> bool:
    if source == target:
        return True
    return LEVELS[target] < LEVELS[source]


def read_exceptions(path: pathlib.Path) -> set[tuple[str, str]]:
    edges = set()
    for number, raw in enumerate(path.read_text().splitlines(), 1):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        parts = [p.strip() for p in line.split("->")]
        if len(parts) != 2 or not all(parts):
            sys.exit(f"{path}:{number}: expected 'from -> to', got {raw!r}")
        edges.add((parts[0], parts[1]))
    return edges


def main() -> int:
    if len(sys.argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        return 2
    root = pathlib.Path(sys.argv[1])
    src = root / "src"
    exceptions = read_exceptions(pathlib.Path(sys.argv[2])) if len(sys.argv) == 3 else set()

    failed = False
    seen_edges = set()
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp") or not path.is_file():
            continue
        relative = path.relative_to(src)
        folder = relative.parts[0] if len(relative.parts) > 1 else ""
        if folder not in LEVELS:
            print(f"src/{relative}: folder '{folder}' has no place in the order")
            failed = True
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            header = match.group(1)
            target = header.split("/", 1)[0] if "/" in header else folder
            if target not in LEVELS:
                continue  # not one of ours (tests' helpers, system headers in quotes)
            if allowed(folder, target):
                continue
            edge = (folder, target)
            seen_edges.add(edge)
            listed = edge in exceptions
            mark = " [listed exception]" if listed else ""
            print(f"src/{relative}:{number}: includes {header} ({folder} -> {target}){mark}")
            if not listed:
                failed = True

    for edge in sorted(exceptions - seen_edges):
        print(f"exception no longer occurs, remove it from the list: {edge[0]} -> {edge[1]}")
        failed = True

    if failed:
        print("include direction check failed")
        return 1
    print("include direction check passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
