#!/usr/bin/env bash
# Tosses the same inputs with two ulvane binaries and compares everything they
# leave: the output lines, every area file and every outbound packet, byte for
# byte. The clock is frozen with faketime (Debian package faketime), so names
# and dates must agree too.
#
#   bench/compare_binaries.sh OLD NEW [--dir DIR] [--keep]
#
# Inputs: small workloads of bench/make_workload.py (*.MSG, Squish, passthru,
# netmail, the local scan), each at the default -b and at -b2000, two of them
# with -d, and every real packet under $ULVANE_REAL_FIXTURES (else
# $ULVANE_FIXTURES/fidonet-real, else ../shared/fixtures/fidonet-real beside the
# checkout), each tossed as the system it is addressed to.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
[ $# -ge 2 ] || { sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; exit 2; }
old=$(realpath "$1")
new=$(realpath "$2")
shift 2
dir=""
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --dir) dir=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "compare_binaries: unknown argument $1" >&2; exit 2 ;;
  esac
done
command -v faketime >/dev/null || { echo "compare_binaries: faketime is missing (apt-get install faketime)" >&2; exit 2; }
[ -n "$dir" ] || dir=$(mktemp -d "${TMPDIR:-/tmp}/ulvane-compare.XXXXXX")
mkdir -p "$dir"
fixtures=${ULVANE_REAL_FIXTURES:-${ULVANE_FIXTURES:-$root/../shared/fixtures}/fidonet-real}

cases=0
differ=0

# compare NAME SOURCE_DIR [ulvane options...]
compare() {
  local name=$1 source=$2
  shift 2
  local a="$dir/$name.old" b="$dir/$name.new"
  rm -rf "$a" "$b"
  cp -a "$source" "$a"
  cp -a "$source" "$b"
  (cd "$a" && TZ=UTC faketime -f '2026-12-16 12:00:00' "$old" -cULVANE.CFG '-pin/*.pkt' "$@" >../"$name.old.log" 2>&1) || true
  (cd "$b" && TZ=UTC faketime -f '2026-12-16 12:00:00' "$new" -cULVANE.CFG '-pin/*.pkt' "$@" >../"$name.new.log" 2>&1) || true
  cases=$((cases + 1))
  if diff -q "$dir/$name.old.log" "$dir/$name.new.log" >/dev/null && diff -r -q "$a" "$b" >/dev/null; then
    echo "same       $name $*"
  else
    differ=$((differ + 1))
    echo "DIFFERENT  $name $*"
    diff "$dir/$name.old.log" "$dir/$name.new.log" | head -n 10 || true
    diff -r -q "$a" "$b" | head -n 10 || true
  fi
}

gen() {
  local name=$1
  shift
  python3 "$here/make_workload.py" "$dir/src-$name" "$@" >/dev/null
}

gen msg --msg --areas 5 --links 3 --size 1024 --packets 2 --messages 400
gen squish --squish --areas 5 --links 3 --size 1024 --packets 2 --messages 400
gen big --squish --areas 3 --links 2 --size 30000 --packets 1 --messages 40
gen passthru --passthru --areas 5 --links 2 --size 1024 --packets 2 --messages 400
gen scan --local-scan --squish-areas 2 --msg-areas 2 --links 3 --size 1024 --local-every 10 --per-area 100
for w in msg squish big passthru scan; do
  compare "$w" "$dir/src-$w"
  compare "$w-b2000" "$dir/src-$w" -b2000
done
# The debug lines too, where a long text crosses windows.
compare "big-d" "$dir/src-big" -b2000 -d
compare "scan-d" "$dir/src-scan" -d
# Exported texts longer than the window.
compare "scan-b600" "$dir/src-scan" -b600

# Each real packet, tossed by the system it is addressed to, with its sender
# linked to the areas it carries.
if [ -d "$fixtures" ]; then
  n=0
  while IFS= read -r -d '' packet; do
    n=$((n + 1))
    src="$dir/src-fixture$n"
    mkdir -p "$src/in" "$src/out" "$src/areas"
    cp "$packet" "$src/in/$n.pkt"
    python3 - "$packet" "$src/ULVANE.CFG" <<'EOF'
import struct, sys, re
b = open(sys.argv[1], "rb").read()
onode, dnode = struct.unpack_from("<HH", b, 0)
onet, dnet = struct.unpack_from("<HH", b, 20)
oz, dz = struct.unpack_from("<HH", b, 34)
op, dp = struct.unpack_from("<HH", b, 50)
oz, dz = oz or 2, dz or 2
tags = sorted(set(m.decode("latin-1") for m in re.findall(rb"AREA:([^\r\x00]+)", b)))
link = "%d:%d/%d.%d" % (oz, onet, onode, op)
with open(sys.argv[2], "w") as f:
    f.write("Address %d:%d/%d.%d\nApp Ulvane Outbound out/\nNetArea NETMAIL areas/netmail -$\n" % (dz, dnet, dnode, dp))
    for i, tag in enumerate(tags):
        f.write("EchoArea %s areas/a%d %s %s 1:1/1\n" % (tag.strip(), i, "-$" if i % 2 == 0 else "", link))
EOF
    compare "fixture$n-$(basename "$packet")" "$src"
    compare "fixture$n-$(basename "$packet")-b2000" "$src" -b2000
  done < <(find "$fixtures" -type f -iname '*.pkt' -print0 | sort -z)
else
  echo "no real packets at $fixtures: skipped (set ULVANE_REAL_FIXTURES=/path/to/fidonet-real; never copied into the repository)"
fi

echo "$cases cases, $differ different"
[ "$keep" -eq 1 ] || rm -rf "$dir"
[ "$differ" -eq 0 ]
