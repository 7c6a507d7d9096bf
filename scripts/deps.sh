#!/usr/bin/env bash
# Installs the Debian packages of the groups named (build, test: see
# scripts/packages.txt) that are missing; with --list prints their names, one
# a line, and installs nothing.
# Usage: deps.sh [--list] GROUP...
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
list=0
if [ "${1:-}" = "--list" ]; then
  list=1
  shift
fi
[ $# -gt 0 ] || { echo "usage: deps.sh [--list] GROUP... (build, test)" >&2; exit 2; }
packages=()
for group in "$@"; do
  mapfile -t named < <(awk -v g="$group" '$1 == g { print $2 }' "$here/packages.txt")
  [ ${#named[@]} -gt 0 ] || { echo "deps.sh: no group $group in scripts/packages.txt" >&2; exit 2; }
  packages+=("${named[@]}")
done
if [ "$list" -eq 1 ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
