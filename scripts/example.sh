#!/usr/bin/env bash
# Builds ulvane and runs a real toss of the bundled example in scratch/example:
# the configuration examples/ULVANE.CFG, two inbound packets made by
# examples/make_packets.py, a message written locally in one area, message areas and outbound packets under the scratch
# directory. Shows the program's output, the areas and the outbound packets.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh build
# A new tree is made without the tests, whose packages the example does not
# install; a tree that has them keeps them.
tests=()
[ -f build/CMakeCache.txt ] || tests=(-DULVANE_TESTS=OFF)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo "${tests[@]}" >/dev/null
cmake --build build -j "$(nproc 2>/dev/null || echo 2)" --target ulvane ulvane-msgdump

top=$PWD
work=scratch/example
rm -rf "$work"
mkdir -p "$work/out" "$work/areas"
cp examples/ULVANE.CFG "$work/"
python3 examples/make_packets.py "$work/in" "$work/areas/localchat"
cd "$work"

echo "== ulvane -pin/*.pkt -rin/*.bad"
status=0
"$top/build/ulvane" '-pin/*.pkt' '-rin/*.bad' || status=$?
echo "== exit status $status"
echo "== inbound left over:"; ls in
for area in fidotest netmail dupes bad; do
  echo "== area $area (Squish)"
  "$top/build/ulvane-msgdump" "areas/$area" -$ || true
done
echo "== area localchat (*.MSG)"
"$top/build/ulvane-msgdump" areas/localchat || true
echo "== outbound packets:"
python3 "$top/examples/show_packets.py" out/*.PKT
exit $status
