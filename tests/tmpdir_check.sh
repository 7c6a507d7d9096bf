#!/usr/bin/env bash
# Runs a command with TMPDIR set to a fresh directory and checks, from the file
# calls strace sees the command and every program it starts make, that its
# scratch files went there, that nothing under /tmp was touched, and that the
# command left nothing behind. Exits 77 (skipped) where strace cannot run.
#
#   tests/tmpdir_check.sh COMMAND [ARG...]
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 COMMAND [ARG...]" >&2; exit 2; }
if ! command -v strace >/dev/null; then
  echo "strace is not installed (scripts/deps.sh installs it): TMPDIR not checked"
  exit 77
fi
if ! strace -qq -o /dev/null true 2>/dev/null; then
  echo "strace cannot trace here (ptrace is not allowed): TMPDIR not checked"
  exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/ulvane-tmpdir-check.XXXXXX")
trap 'rm -rf "$work"' EXIT
scratch=$work/tmp
mkdir "$scratch"

if ! TMPDIR=$scratch strace -f -qq -e trace=%file -o "$work/trace" "$@" >"$work/output" 2>&1; then
  cat "$work/output"
  echo "FAILED: $* (TMPDIR=$scratch)"
  exit 1
fi

# The source and build trees (found from this script and the command) may lie
# under /tmp themselves, as a fresh clone there does: reading the programs and
# fixtures from them is no scratch file.
source_root=$(cd "$(dirname "$0")/.." && pwd)
build_root=$(cd "$(dirname "$(command -v "$1")")" && pwd)
while [ "$build_root" != / ] && [ ! -f "$build_root/CMakeCache.txt" ]; do build_root=$(dirname "$build_root"); done

# Paths are quoted in the trace; the check's own directory may lie under /tmp.
elsewhere=$(grep -E '"/tmp("|/)' "$work/trace" | grep -vF "\"$work/" |
            grep -vE "\"($source_root|$build_root)(\"|/)" || true)
made_there=$(grep -F "\"$scratch/" "$work/trace" | grep -E 'mkdir|O_CREAT' || true)
left=$(ls -A "$scratch")
status=0
if [ -n "$elsewhere" ]; then
  echo "FAILED: with TMPDIR=$scratch, $* used /tmp:"
  echo "$elsewhere" | head -n 20
  status=1
fi
if [ -z "$made_there" ]; then
  echo "FAILED: $* made nothing in TMPDIR=$scratch (is it still a test that writes scratch files?)"
  status=1
fi
if [ -n "$left" ]; then
  echo "FAILED: $* left behind in TMPDIR:"
  echo "$left"
  status=1
fi
[ $status -ne 0 ] || echo "scratch files only in TMPDIR: $(echo "$made_there" | wc -l) made there, none under /tmp"
exit $status
