#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, core library instrumented) in build-fuzz
# and runs each one for a while over a scratch copy of its corpus, so that the
# repository's corpus only ever grows by hand. Fails on the first crash, leak of
# a sanitizer report or timeout; the reproducer is kept in build-fuzz/artifacts/.
#
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
#
# SECONDS_PER_TARGET defaults to 30; without TARGETs every fuzz/*_fuzz.cpp runs.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
shift || true
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
  echo "usage: $0 [SECONDS_PER_TARGET] [TARGET...]" >&2
  exit 2
fi
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in fuzz/*_fuzz.cpp; do
    [ -e "$source" ] || continue
    name=${source##*/}
    targets+=("${name%.cpp}")
  done
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets in fuzz/" >&2
  exit 2
fi
for tool in clang clang++; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/deps.sh installs it)" >&2; exit 2; }
done

jobs=$(nproc 2>/dev/null || echo 2)
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DULVANE_FUZZ=ON -DULVANE_TESTS=OFF >/dev/null
cmake --build build-fuzz -j "$jobs" --target "${targets[@]}"

export TZ=UTC
export ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

scratch=$(mktemp -d "${TMPDIR:-/tmp}/ulvane-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
artifacts="$PWD/build-fuzz/artifacts"
mkdir -p "$artifacts"

failed=()
for target in "${targets[@]}"; do
  corpus="$scratch/$target"
  mkdir -p "$corpus"
  if [ -d "fuzz/corpus/$target" ]; then
    cp -R "fuzz/corpus/$target/." "$corpus/"
  fi
  # Some targets write files of their own; give them an empty working directory.
  work="$scratch/$target.work"
  mkdir -p "$work"
  echo "== $target: ${seconds}s"
  if (cd "$work" && "$OLDPWD/build-fuzz/fuzz/$target" \
        -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$artifacts/$target-" "$corpus" \
        >"$scratch/$target.log" 2>&1); then
    grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|Done )' "$scratch/$target.log" || true
  else
    failed+=("$target")
    tail -n 60 "$scratch/$target.log"
    echo "== $target FAILED; reproducer(s) in $artifacts:"
    ls -1 "$artifacts" | grep "^$target-" || true
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found faults in: ${failed[*]}"
  exit 1
fi
echo "fuzzing passed: ${targets[*]}"
