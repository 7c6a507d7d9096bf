#!/usr/bin/env bash
# Whole-run benchmark of ulvane: builds it (Release), generates each scenario
# with bench/make_workload.py, tosses it under memwatch (bench/memwatch.cpp:
# its CPU time, the peak of its own, anonymous memory and its peak resident
# size, which also counts the shared libraries' pages), checks the result
# (exit status, completion line, inbound emptied, stored and forwarded message
# counts, own memory under 4 MiB) and sets it against a physical baseline of
# the same machine: reading the inbound bytes with cat and writing as many
# bytes as the run wrote with dd.
#
#   bench/run_bench.sh [options]
#     --dir DIR          where scenarios are generated (default: a new ${TMPDIR:-/tmp}/ulvane-bench.*)
#     --build-dir DIR    CMake build directory (default: build-release in the tree)
#     --ulvane PATH      use this binary instead of building one
#     --memwatch PATH    use this memwatch instead of building one
#     --scenarios LIST   comma-separated, of a b c d r r1 e k1s k1m k10s k10m l48 bso
#                        (default: a,b,c,d,r,r1,e)
#     --quick            every scenario a tenth of its size (a smoke test)
#     --args "OPTS"      extra ulvane options, e.g. "-b65000 -i32768"
#     --csv FILE         also write the table as CSV
#     --keep             keep the generated scenarios and their results
#     --no-sync          add "App Ulvane Sync off" to each scenario's configuration
#     --config-line LINE add LINE to each scenario's configuration (repeatable),
#                        e.g. "App Ulvane DupeBase dupes.dat"
#
# Scenarios:
#   a  20,000 echomail of 1 KiB in one packet, 20 *.MSG areas, 5 links each
#   b  the same with Squish areas
#   c  100,000 echomail of 1 KiB in 100 packets, 50 Squish areas, 5 links
#   d  one packet of 200 MiB (8 KiB messages), 20 Squish areas, 1 link: memory stays flat
#   r  reader and dispatch: 100,000 echomail of 1 KiB in 100 packets into
#      passthru areas whose only link is the sender: nothing stored, nothing
#      forwarded; set against cat of the packets alone
#   r1 the same in one packet of 200 MiB (1 KiB messages)
#   k1s, k1m, k10s, k10m  20,000 echomail of 1 KiB in one packet over 1,000 or
#      10,000 Squish or *.MSG areas, 5 links (every run is under ulimit -n 1024)
#   l48  2,000 echomail of 1 KiB, 20 Squish areas, 48 links: the time per copy
#      set against scenario b's
#   bso  scenario b delivered as one ARCmail bundle into an Inbound directory,
#      and each link's packets handed to a Binkley outbound in ARCmail bundles
#   e  local scan: no packets; 20 Squish and 20 *.MSG areas of 5,000 messages
#      each, 1% of them Local and not yet scanned, 5 links; every message is
#      looked at and the Local ones exported (50 x 40 x 5 = 10,000 copies);
#      a second run must export nothing (the high-water marks hold)
#
# Disk: scenario c writes about 0.7 GB and d about 0.6 GB (plus as much again
# for the write baseline), r1 reads 200 MB, e holds 0.25 GB of areas in
# 100,000 files (0.5 GB on disk);
# each scenario's files are removed after it unless --keep is given or it
# failed.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)

dir=""
build_dir="$root/build-release"
ulvane=""
memwatch=""
scenarios="a,b,c,d,r,r1,e"
quick=0
extra_args=""
csv=""
keep=0
no_sync=0
config_lines=()

usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; }
while [ $# -gt 0 ]; do
  case "$1" in
    --dir) dir=$2; shift 2 ;;
    --build-dir) build_dir=$2; shift 2 ;;
    --ulvane) ulvane=$2; shift 2 ;;
    --memwatch) memwatch=$2; shift 2 ;;
    --scenarios) scenarios=$2; shift 2 ;;
    --quick) quick=1; shift ;;
    --args) extra_args=$2; shift 2 ;;
    --csv) csv=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    --no-sync) no_sync=1; shift ;;
    --config-line) config_lines+=("$2"); shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "run_bench: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done

die() { echo "run_bench: $*" >&2; exit 2; }

for tool in python3 dd cat find awk; do
  command -v "$tool" >/dev/null || die "$tool is missing"
done

IFS=',' read -r -a chosen <<<"$scenarios"
[ ${#chosen[@]} -gt 0 ] || die "no scenarios given"
for n in "${chosen[@]}"; do
  case "$n" in a|b|c|d|r|r1|e|k1s|k1m|k10s|k10m|l48|bso) ;; *) die "unknown scenario '$n' (a, b, c, d, r, r1, e, k1s, k1m, k10s, k10m, l48 or bso)" ;; esac
done

if [ -z "$ulvane" ] || [ -z "$memwatch" ]; then
  targets=()
  [ -n "$ulvane" ] || targets+=(ulvane)
  [ -n "$memwatch" ] || targets+=(memwatch)
  echo "== building ${targets[*]} (Release) in $build_dir"
  cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DULVANE_TESTS=OFF >/dev/null
  cmake --build "$build_dir" --target "${targets[@]}" -j "$(nproc 2>/dev/null || echo 2)"
  [ -n "$ulvane" ] || ulvane="$build_dir/ulvane"
  [ -n "$memwatch" ] || memwatch="$build_dir/memwatch"
fi
[ -x "$ulvane" ] || die "no ulvane binary at $ulvane"
[ -x "$memwatch" ] || die "no memwatch binary at $memwatch"
memwatch=$(cd "$(dirname "$memwatch")" && pwd)/$(basename "$memwatch")
ulvane=$(cd "$(dirname "$ulvane")" && pwd)/$(basename "$ulvane")

made_dir=0
if [ -z "$dir" ]; then
  dir=$(mktemp -d "${TMPDIR:-/tmp}/ulvane-bench.XXXXXX")
  made_dir=1
fi
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

# Generator arguments per scenario; --quick divides the sizes by ten.
scenario_args() {
  local n=$1 q=$quick
  case "$n" in
    a) echo "--msg    --areas 20 --links 5 --size 1024 --packets 1   --messages $(( q ? 2000 : 20000 ))" ;;
    b) echo "--squish --areas 20 --links 5 --size 1024 --packets 1   --messages $(( q ? 2000 : 20000 ))" ;;
    c) echo "--squish --areas 50 --links 5 --size 1024 --packets $(( q ? 10 : 100 )) --messages $(( q ? 10000 : 100000 ))" ;;
    d) echo "--squish --areas 20 --links 1 --size 8192 --one-packet-mb $(( q ? 20 : 200 ))" ;;
    r) echo "--passthru --areas 50 --links 0 --size 1024 --packets $(( q ? 10 : 100 )) --messages $(( q ? 10000 : 100000 ))" ;;
    r1) echo "--passthru --areas 50 --links 0 --size 1024 --one-packet-mb $(( q ? 20 : 200 ))" ;;
    e) echo "--local-scan --squish-areas 20 --msg-areas 20 --links 5 --size 1024 --local-every 100 --per-area $(( q ? 500 : 5000 ))" ;;
    k1s) echo "--squish --areas 1000 --links 5 --size 1024 --packets 1 --messages $(( q ? 2000 : 20000 ))" ;;
    k1m) echo "--msg    --areas 1000 --links 5 --size 1024 --packets 1 --messages $(( q ? 2000 : 20000 ))" ;;
    k10s) echo "--squish --areas 10000 --links 5 --size 1024 --packets 1 --messages $(( q ? 10000 : 20000 ))" ;;
    k10m) echo "--msg    --areas 10000 --links 5 --size 1024 --packets 1 --messages $(( q ? 10000 : 20000 ))" ;;
    l48) echo "--squish --areas 20 --links 48 --size 1024 --packets 1 --messages $(( q ? 200 : 2000 ))" ;;
    bso) echo "--squish --bso --areas 20 --links 5 --size 1024 --packets 1 --messages $(( q ? 2000 : 20000 ))" ;;
    *) return 1 ;;
  esac
}
scenario_title() {
  case "$1" in
    a) echo "echomail 1K, 20 *.MSG areas x5 links" ;;
    b) echo "echomail 1K, 20 Squish areas x5 links" ;;
    c) echo "echomail 1K, 100 pkts, 50 Squish x5" ;;
    d) echo "one big packet, 8K msgs, Squish x1" ;;
    r) echo "reader: 1K, 100 pkts, passthru, no link" ;;
    r1) echo "reader: one big packet, 1K msgs, passthru" ;;
    e) echo "local scan: 20 Squish + 20 *.MSG, 1% Local x5" ;;
    k1s) echo "1,000 Squish areas x5, ulimit -n 1024" ;;
    k1m) echo "1,000 *.MSG areas x5, ulimit -n 1024" ;;
    k10s) echo "10,000 Squish areas x5, ulimit -n 1024" ;;
    k10m) echo "10,000 *.MSG areas x5, ulimit -n 1024" ;;
    l48) echo "echomail 1K, 20 Squish areas x48 links" ;;
    bso) echo "b in and out as ARCmail bundles, Binkley outbound" ;;
  esac
}

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
# manifest FILE KEY [DEFAULT]
manifest() {
  python3 -c 'import json,sys; m = json.load(open(sys.argv[1])); print(m[sys.argv[2]] if len(sys.argv) < 4 else m.get(sys.argv[2], sys.argv[3]))' "$@"
}
# Directories that are not there count as empty.
file_bytes() { { find "$@" -type f -printf '%s\n' 2>/dev/null || true; } | awk '{ s += $1 } END { printf "%d", s }'; }
mib() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }
kib_to_mib() { awk -v k="$1" 'BEGIN { printf "%.2f", k / 1024 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.1f", a / b; else print "-" }'; }
per_second() { awk -v n="$1" -v s="$2" 'BEGIN { if (s > 0) printf "%.0f", n / s; else print "-" }'; }
mib_per_second() { awk -v n="$1" -v s="$2" 'BEGIN { if (s > 0) printf "%.1f", n / 1048576 / s; else print "-" }'; }

# A "key value" line of memwatch's report.
report_field() { [ -f "$1" ] && sed -n "s/^$2 //p" "$1" | head -n 1 || true; }

rows=()
failed=0

run_scenario() {
  local n=$1 args sdir status="ok" notes=""
  args=$(scenario_args "$n")
  sdir="$dir/$n"
  rm -rf "$sdir"
  echo "== scenario $n: $(scenario_title "$n")"
  # shellcheck disable=SC2086
  if ! python3 "$here/make_workload.py" "$sdir" $args; then
    failed=1
    rows+=("$n|-|-|-|-|-|-|-|-|-|-|-|-|-|-|-|-|FAIL (generator)")
    return
  fi
  [ "$no_sync" -eq 0 ] || echo "App Ulvane Sync off" >>"$sdir/ULVANE.CFG"
  for line in ${config_lines[@]+"${config_lines[@]}"}; do echo "$line" >>"$sdir/ULVANE.CFG"; done
  local messages inbound expected_out expected_stored in_packets scan=0 passthru=0
  messages=$(manifest "$sdir/workload.json" messages)
  inbound=$(manifest "$sdir/workload.json" inbound_bytes)
  expected_out=$(manifest "$sdir/workload.json" expected_outbound_messages)
  expected_stored=$(manifest "$sdir/workload.json" expected_stored_messages)
  in_packets=$(manifest "$sdir/workload.json" packet_messages "$messages")
  case "$(manifest "$sdir/workload.json" area_type)" in
    scan) scan=1 ;;
    passthru) passthru=1 ;;
  esac

  # The read baseline: the inbound packets, or for the local scan every file
  # of the areas (more than the scan needs: it reads the text of Local
  # messages only).
  sync
  local t0 t1 read_s
  if [ "$scan" -eq 1 ]; then
    inbound=$(manifest "$sdir/workload.json" area_bytes)
    t0=$(now); find "$sdir/areas" -type f -exec cat {} + >/dev/null; t1=$(now)
  else
    # The packets, or the bundle that holds them.
    t0=$(now); cat "$sdir"/in/* >/dev/null; t1=$(now)
  fi
  read_s=$(elapsed "$t0" "$t1")

  # A run that writes nothing still removes its packets, which on some disks
  # (discard on delete) costs more than reading them: time rm of a copy.
  local rm_s="-"
  if [ "$passthru" -eq 1 ]; then
    mkdir "$sdir/rm-copy"
    cp "$sdir"/in/*.pkt "$sdir/rm-copy/"
    sync
    t0=$(now); rm -f "$sdir"/rm-copy/*.pkt; t1=$(now)
    rm_s=$(elapsed "$t0" "$t1")
    rmdir "$sdir/rm-copy"
  fi

  sync
  local rc=0 wall
  t0=$(now)
  # shellcheck disable=SC2086
  # Every run under the common limit of open files; the many-area scenarios
  # exist to show it holds.
  (cd "$sdir" && ulimit -n 1024 && "$memwatch" memory.txt "$ulvane" -cULVANE.CFG '-pin/*.pkt' $extra_args \
     >run.log 2>&1) || rc=$?
  t1=$(now)
  wall=$(elapsed "$t0" "$t1")

  local anon_kb rss_kb user_s sys_s time_wall
  anon_kb=$(report_field "$sdir/memory.txt" anon_kib)
  rss_kb=$(report_field "$sdir/memory.txt" hwm_kib)
  user_s=$(report_field "$sdir/memory.txt" user_s)
  sys_s=$(report_field "$sdir/memory.txt" sys_s)
  time_wall=$(report_field "$sdir/memory.txt" wall_s)
  [ -n "$anon_kb" ] || { status="FAIL"; notes+="no report from memwatch; "; }
  # The run's own memory stays under 4 MiB whatever it tosses; a run over it
  # is right all the same, so its speed is still shown.
  local over=0
  if [ -n "$anon_kb" ] && [ "$anon_kb" -ge 4096 ]; then
    over=1; notes+="own memory ${anon_kb} KiB, not under 4 MiB; "
  fi

  # The result must be right before its speed means anything.
  if [ "$rc" -ne 0 ]; then
    status="FAIL"; notes+="exit $rc; "
  fi
  if ! tail -n 1 "$sdir/run.log" | grep -q '^ULV000'; then
    status="FAIL"; notes+="no ULV000 line; "
  fi
  local processed
  processed=$(sed -n 's/^processed \([0-9-]*\) messages in .*/\1/p' "$sdir/run.log" | tail -n 1)
  if [ "${processed:-x}" != "$in_packets" ]; then
    status="FAIL"; notes+="processed ${processed:-?} of $in_packets; "
  fi
  local left
  left=$(find "$sdir/in" -type f | wc -l)
  if [ "$left" -ne 0 ]; then
    status="FAIL"; notes+="$left inbound file(s) left; "
  fi
  if ! python3 "$here/pktcheck.py" stored "$sdir/areas" --expect "$expected_stored" >"$sdir/stored.txt"; then
    status="FAIL"; notes+="stored: $(tail -n 1 "$sdir/stored.txt"); "
  fi
  local outfiles=()
  # Staged packets, and the bundles and packets of a Binkley outbound (not
  # its flow files).
  mapfile -t outfiles < <(find "$sdir/out" "$sdir/bso" -type f ! -name ulvane.lck ! -name '*.?lo' ! -name '*.bsy' 2>/dev/null | sort)
  if ! python3 "$here/pktcheck.py" packets --expect "$expected_out" "${outfiles[@]}" >"$sdir/outbound.txt"; then
    status="FAIL"; notes+="outbound: $(tail -n 1 "$sdir/outbound.txt"); "
  fi

  # The scan must not export a message twice: a second run starts above the
  # high-water marks and writes nothing.
  if [ "$scan" -eq 1 ]; then
    local before after rc2=0
    before=$(find "$sdir/out" -type f -printf '%f %s\n' | sort)
    # shellcheck disable=SC2086
    (cd "$sdir" && "$ulvane" -cULVANE.CFG '-pin/*.pkt' $extra_args >run2.log 2>&1) || rc2=$?
    after=$(find "$sdir/out" -type f -printf '%f %s\n' | sort)
    if [ "$rc2" -ne 0 ] || [ "$before" != "$after" ]; then
      status="FAIL"; notes+="second scan exported again (exit $rc2); "
    fi
  fi

  # What the run wrote; the areas of the local scan were there before it, and
  # the scan only rewrites headers and high-water marks in them.
  local written write_s=0 fsync_s=0
  if [ "$scan" -eq 1 ]; then
    written=$(file_bytes "$sdir/out")
  else
    written=$(file_bytes "$sdir/areas" "$sdir/out" "$sdir/bso")
  fi
  sync
  if [ "$written" -gt 0 ]; then
    t0=$(now)
    dd if=/dev/zero of="$sdir/baseline.bin" bs=1M count="$written" iflag=count_bytes status=none
    t1=$(now)
    write_s=$(elapsed "$t0" "$t1")
    rm -f "$sdir/baseline.bin"
    sync
    # The same bytes made durable, the fair baseline of a run that syncs.
    t0=$(now)
    dd if=/dev/zero of="$sdir/baseline.bin" bs=1M count="$written" iflag=count_bytes conv=fsync status=none
    t1=$(now)
    fsync_s=$(elapsed "$t0" "$t1")
    rm -f "$sdir/baseline.bin"
  fi
  local base_s
  base_s=$(awk -v r="$read_s" -v w="$write_s" 'BEGIN { printf "%.3f", r + w }')

  echo "   wall ${wall}s (memwatch: ${time_wall}s, user ${user_s}s, sys ${sys_s}s), own memory ${anon_kb} KiB," \
       "peak RSS ${rss_kb} KiB," \
       "wrote $(mib "$written") MiB; baseline cat ${read_s}s + dd ${write_s}s (with fsync ${fsync_s}s); rm ${rm_s}s; $status ${notes}"
  if [ "$status" != "ok" ] || [ "$over" -eq 1 ]; then
    failed=1
    echo "   last lines of $sdir/run.log:"
    tail -n 5 "$sdir/run.log" | sed 's/^/     /'
    echo "   scenario kept in $sdir"
  elif [ "$keep" -eq 0 ]; then
    rm -rf "$sdir"
  fi

  # A wrong result has no speed worth printing.
  local rate="-" throughput="-" versus="-" versus_sync="-" versus_rm="-" cpu
  cpu=$(awk -v u="${user_s:-0}" -v s="${sys_s:-0}" 'BEGIN { printf "%.2f", u + s }')
  if [ "$status" = "ok" ]; then
    rate=$(per_second "$messages" "$wall")
    throughput=$(mib_per_second "$inbound" "$wall")
    versus=$(ratio "$wall" "$base_s")
    versus_sync=$(ratio "$wall" "$(awk -v r="$read_s" -v w="$fsync_s" 'BEGIN { printf "%.3f", r + w }')")
    [ "$rm_s" = "-" ] || versus_rm=$(ratio "$wall" "$(awk -v r="$read_s" -v m="$rm_s" 'BEGIN { printf "%.3f", r + m }')")
    [ "$over" -eq 0 ] || status="MEMORY"
  fi
  rows+=("$n|$messages|$(mib "$inbound")|$wall|$cpu|$rate|$throughput|$(kib_to_mib "${anon_kb:-0}")|$(kib_to_mib "${rss_kb:-0}")|$(mib "$written")|$read_s|$write_s|$versus|$fsync_s|$versus_sync|$rm_s|$versus_rm|$status")
}

for n in "${chosen[@]}"; do
  run_scenario "$n"
done

header="scenario|messages|in MiB|wall s|cpu s|msg/s|in MiB/s|own MiB|peak RSS MiB|written MiB|cat s|dd s|x baseline|dd fsync s|x sync base|rm s|x cat+rm|result"
echo
echo "$ulvane (tree $(git -C "$root" describe --always --dirty 2>/dev/null || echo '?')), $(nproc 2>/dev/null || echo '?') CPU(s), $(date -u '+%Y-%m-%d %H:%M UTC')${extra_args:+, options $extra_args}"
{
  echo "$header"
  printf '%s\n' "${rows[@]}"
} | awk -F'|' '
  { for (i = 1; i <= NF; i++) { cell[NR, i] = $i; if (length($i) > width[i]) width[i] = length($i) }
    if (NF > cols) cols = NF }
  END { for (r = 1; r <= NR; r++) { line = ""
          for (i = 1; i <= cols; i++) line = line sprintf(i == 1 ? "%-*s" : "  %*s", width[i], cell[r, i])
          print line } }'
echo "x baseline: wall time of the run over (cat of the inbound + dd of the bytes the run wrote);"
echo "  for r and r1 (nothing written) the ratio to cat of the packets alone, the goal being 2x or less."
echo "dd fsync s, x sync base: the same bytes written with dd conv=fsync, and the wall time over cat + that."
echo "own MiB: the peak of the run's anonymous memory (RssAnon), which must stay under 4 MiB; peak RSS"
echo "  MiB: its peak resident size (VmHWM), which also counts pages of the shared libraries and mapped files."
echo "cpu s: user + system time of the run. rm s, x cat+rm (r, r1): rm of a copy of the packets, which"
echo "  the run removes too, and the wall time over cat + rm."
echo "e: messages = all messages looked at, in MiB = the areas' files (cat of them all is the read"
echo "  baseline), written = the outbound packets of the exported Local messages."
if [ -n "$csv" ]; then
  { echo "$header"; printf '%s\n' "${rows[@]}"; } | tr '|' ',' >"$csv"
fi

if [ "$failed" -eq 0 ] && [ "$keep" -eq 0 ] && [ "$made_dir" -eq 1 ]; then
  rmdir "$dir" 2>/dev/null || true
elif [ "$keep" -eq 1 ] || [ "$failed" -ne 0 ]; then
  echo "scenarios in $dir"
fi
exit "$failed"
