#!/usr/bin/env bash
# Builds everything and runs every test: the normal build (unit tests on both
# platform-integer widths, end-to-end tests of the real binaries, fuzz corpus
# replay), then the same tests under AddressSanitizer and UBSan; with
# ULVANE_FUZZ_SECONDS=N also every fuzz target for N seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh build test
jobs=$(nproc 2>/dev/null || echo 2)
export TZ=UTC
export ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# scripts/example.sh may have made this tree without tests.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DULVANE_TESTS=ON >/dev/null
cmake --build build -j "$jobs"
(cd build && ctest --output-on-failure -j "$jobs")

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DULVANE_SANITIZE=ON >/dev/null
cmake --build build-asan -j "$jobs"
(cd build-asan && ctest --output-on-failure -j "$jobs")
# Each fuzz target for a short while, when asked (CI sets it).
if [ -n "${ULVANE_FUZZ_SECONDS:-}" ]; then
  scripts/fuzz.sh "$ULVANE_FUZZ_SECONDS"
fi
echo "all tests passed"
