#!/usr/bin/env bash
# Follows the README's "Running Ulvane with binkd" as a sysop would on a fresh
# Debian system, under a scratch root that stands in for /: its shell blocks
# run with the scratch paths put in. binkd then starts as its service does,
# a second binkd on loopback brings it a packet, and the Ulvane it starts
# tosses the packet.
#
# Lines left out: those of the package manager (apt, dpkg), which the script
# stands in for by copying Debian's binkd sample and our examples; systemctl,
# which it stands in for by starting binkd with the unit's ExecStart; and,
# unless it runs as root with Debian's ftn user (then binkd and Ulvane run as
# ftn, as the service has them), useradd and chown.
#
# Usage: walkthrough_test.sh ULVANE ULVANE_MSGDUMP SOURCE_DIR
# Exits with 77 (skipped) where Debian's binkd or python3 is not installed.
set -euo pipefail
ulvane=$1
msgdump=$2
source=$3

skip() { echo "skipped: $*"; exit 77; }
dpkg-query -W -f='${Status}' binkd 2>/dev/null | grep -q " installed$" || skip "Debian's binkd is not installed"
command -v python3 >/dev/null || skip "python3 is not installed"
binkd_files=$(dpkg -L binkd)
unit=$(grep -m1 '/binkd\.service$' <<<"$binkd_files") || skip "binkd has no systemd unit"
# A sample edited on this machine is not the one a fresh system has.
while read -r conffile sum _; do
  [ -e "$conffile" ] && [ ! -r "$conffile" ] && continue  # binkd.inc, for ftn only
  [ -f "$conffile" ] && [ "$(md5sum <"$conffile" | cut -d' ' -f1)" = "$sum" ] ||
    skip "$conffile differs from the one Debian's binkd installs"
done < <(dpkg-query -W -f='${Conffiles}\n' binkd | grep '/etc/binkd/')

root=$(mktemp -d "${TMPDIR:-/tmp}/ulvane-walk.XXXXXX")
daemon=
cleanup() {
  if [ -n "$daemon" ]; then
    kill -TERM -- "-$daemon" 2>/dev/null || true
    wait "$daemon" 2>/dev/null || true
  fi
  rm -rf "$root"
}
trap cleanup EXIT
failed=0
fail() { echo "FAILED: $*"; failed=1; }

# As the service has it, where this test may: run as its user (ftn).
user=$(sed -n 's/^User=//p' "$unit")
as_ftn=0
run_as=()
if [ "$(id -u)" = 0 ] && [ -n "$user" ] && id "$user" >/dev/null 2>&1; then
  chmod 755 "$root"
  run_as=(setpriv "--reuid=$user" "--regid=$user" --init-groups)
  if "${run_as[@]}" test -x "$ulvane" -a -x "$root"; then as_ftn=1; else run_as=(); fi
fi
echo "binkd and Ulvane run as $("${run_as[@]}" id -un)"

# The system's paths under the scratch root, the installed ulvane as built,
# and the uplink on loopback.
quoted() { printf '%s' "$1" | sed 's/[|&\\]/\\&/g'; }
r=$(quoted "$root")
scratch_paths() {
  sed -e "s|/var/spool/ftn|$r&|g" -e "s|/etc/binkd|$r&|g" -e "s|/var/log/binkd|$r&|g" -e "s|/run/ftn|$r&|g" \
      -e "s|/usr/share/doc/ulvane|$r&|g" \
      -e "s|/usr/bin/ulvane\([^-[:alnum:]]\)|$(quoted "$ulvane")\1|g" -e "s|/usr/bin/ulvane\$|$(quoted "$ulvane")|" \
      -e "s|binkp\.example\.org|127.0.0.1|g"
}

# What `apt install binkd ./ulvane_*.deb` leaves: Debian's sample
# configuration, binkd's directories, our examples.
mkdir -p "$root/etc/binkd" "$root/usr/share/doc/ulvane/examples/binkd"
for f in binkd.cfg binkd.inc; do
  if [ -r "/etc/binkd/$f" ]; then scratch_paths <"/etc/binkd/$f" >"$root/etc/binkd/$f"
  else : >"$root/etc/binkd/$f"  # Debian's binkd.inc, which only ftn reads, holds only comments
  fi
  chmod --reference="/etc/binkd/$f" "$root/etc/binkd/$f"
  [ $as_ftn = 0 ] || chown --reference="/etc/binkd/$f" "$root/etc/binkd/$f"
done
while read -r dir; do
  mkdir -p "$root$dir"
  chmod --reference="$dir" "$root$dir"
  [ $as_ftn = 0 ] || chown --reference="$dir" "$root$dir"
done < <(grep '^/var/.' <<<"$binkd_files")
for f in "$source"/examples/binkd/*; do
  scratch_paths <"$f" >"$root/usr/share/doc/ulvane/examples/binkd/${f##*/}"
done

# The walk-through: the sh blocks of the README's section, run in order.
awk '/^## / { section = ($0 == "## Running Ulvane with binkd") }
     section && /^```/ { block = !block && $0 == "```sh"; next }
     section && block' "$source/README.md" >"$root/walkthrough.sh"
grep -q . "$root/walkthrough.sh" || { echo "the README's section has no sh block"; exit 1; }
awk -v as_ftn=$as_ftn '
  function left_out(line) {
    sub(/^sudo /, "", line)
    return line ~ /^(apt|apt-get|dpkg|systemctl|useradd|adduser) / || (!as_ftn && line ~ /^chown /)
  }
  heredoc != "" { print; if ($0 == heredoc) heredoc = ""; next }
  continued { continued = /\\$/; if (!skipping) print; next }
  {
    continued = /\\$/
    skipping = left_out($0)
    if (skipping) { print "left out: " $0 > "/dev/stderr"; next }
    if (match($0, /<<-?'\''?[A-Za-z_]+/)) {
      heredoc = substr($0, RSTART, RLENGTH); sub(/^<<-?'\''?/, "", heredoc)
    }
    print
  }' "$root/walkthrough.sh" | sed -e 's/\(^\||\s*\)sudo /\1/g' | scratch_paths >"$root/commands.sh"
if ! (cd "$root" && bash -euo pipefail commands.sh) >"$root/commands.out" 2>&1; then
  echo "the walk-through failed:"; cat "$root/commands.sh" "$root/commands.out"; exit 1
fi

# Every line of examples/binkd/binkd.cfg is now in binkd's configuration.
while read -r line; do
  grep -qxF "$line" "$root/etc/binkd/binkd.cfg" "$root/etc/binkd/binkd.inc" ||
    fail "binkd's configuration lacks: $line"
done < <(grep -v '^\s*\(#\|$\)' "$root/usr/share/doc/ulvane/examples/binkd/binkd.cfg")

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
within() {  # SECONDS COMMAND...: true once COMMAND is
  local end=$((SECONDS + $1)); shift
  until "$@"; do [ $SECONDS -lt $end ] || return 1; sleep 0.1; done
}
accepts() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
logs() {
  for f in "$root"/var/log/binkd/* "$root"/b/binkd.log "$root"/binkd.out; do
    [ ! -f "$f" ] || { echo "== $f"; cat "$f"; }
  done
}

# binkd as the service starts it; here it takes calls on loopback only.
port=$(free_port)
printf 'iport %s\nlisten 127.0.0.1\n' "$port" >>"$root/etc/binkd/binkd.cfg"
read -ra exec_start < <(sed -n 's/^ExecStart=//p' "$unit" | scratch_paths)
# In a script a background job shares the script's process group, so setsid
# makes binkd, without a fork, the leader of its own and its sessions'.
(cd "$root" && exec setsid "${run_as[@]}" "${exec_start[@]}") >"$root/binkd.out" 2>&1 &
daemon=$!
listening() { accepts "$port" || ! kill -0 "$daemon" 2>/dev/null; }
if ! within 10 listening || ! accepts "$port"; then logs; echo "binkd does not take calls"; exit 1; fi

# 2:250/100 calls with a packet of echomail for FIDO.TEST that carries the
# packet password of the example.
mkdir -p "$root/b/bso" "$root/b/in"
python3 - "$source/examples" "$root/b/0000ec01.pkt" <<'EOF'
import sys
sys.path.insert(0, sys.argv[1])
from make_packets import header, message, echomail
link, me = (2, 250, 100, 0), (2, 250, 300, 0)
h = bytearray(header(link, me))
h[26:34] = b"PKTPW".ljust(8, b"\0")
m = message(link, me, "16 Dec 26  08:30:00", "All", "Joe Example", "Hello Fido",
            echomail("FIDO.TEST", "Hello", "Greetings to everyone in FIDO.TEST."))
open(sys.argv[2], "wb").write(bytes(h) + m + b"\0\0")
EOF
echo "^$root/b/0000ec01.pkt" >"$root/b/bso/00fa012c.flo"
cat >"$root/b/binkd.cfg" <<EOF
domain fidonet $root/b/bso 2
address 2:250/100@fidonet
sysname Uplink
sysop Sysop
location Test
nodeinfo TCP,BINKP
log $root/b/binkd.log
inbound $root/b/in
node 2:250/300@fidonet 127.0.0.1:$port SESSIONPW
EOF
binkd=$(grep -m1 '/sbin/binkd$' <<<"$binkd_files")
timeout -k 2 20 "$binkd" -p -q "$root/b/binkd.cfg" >"$root/b/binkd.out" 2>&1 || fail "the uplink's binkd did not end well"
[ ! -e "$root/b/0000ec01.pkt" ] || fail "the uplink did not send its packet"

ulvane_log=$root/var/log/binkd/ulvane.log
# binkd logs the command's status once it ended.
ended() { sed -n '/executing `cd /,$p' "$root/var/log/binkd/binkd" | grep -q '] rc='; }
if ! within 20 ended; then logs; echo "binkd did not start Ulvane, or its run did not end"; exit 1; fi
grep -q '^ULV000' "$ulvane_log" || fail "Ulvane's run did not end well"
grep -q '^\(EFL\|PKT\|ULV010\)' "$ulvane_log" && fail "Ulvane's run went wrong"
stored=$("${run_as[@]}" "$msgdump" "$root/var/spool/ftn/ulvane/areas/fidotest" -$ 2>&1) || true
grep -q "Greetings to everyone in FIDO.TEST." <<<"$stored" || fail "the message is not in FIDO.TEST: $stored"
left=$(ls -A "$root/var/spool/ftn/inb")
[ -z "$left" ] || fail "left in the inbound: $left"

# The log, rotated as the package's logrotate snippet says.
if command -v logrotate >/dev/null; then
  scratch_paths <"$source/examples/binkd/logrotate" >"$root/logrotate.conf"
  logrotate -f -s "$root/logrotate.state" "$root/logrotate.conf" || fail "logrotate refused the snippet"
  [ -s "$ulvane_log.1" ] && [ ! -e "$ulvane_log" ] || fail "the log was not rotated: $(ls "$root/var/log/binkd")"
else
  echo "logrotate is not installed: the snippet was not tried"
fi

[ $failed = 0 ] || logs
exit $failed
