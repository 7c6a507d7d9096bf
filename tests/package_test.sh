#!/usr/bin/env bash
# Builds the Debian package from this build directory and checks what it
# installs and what it depends on, that lintian finds no error and no warning,
# and that it installs, runs and purges without leftovers (in a root of its
# own with a dpkg database of its own: this machine's is left alone).
# Usage: package_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/ulvane-package.XXXXXX")
trap 'rm -rf "$work"' EXIT

command -v lintian >/dev/null || { echo "lintian is missing (Debian package lintian; scripts/deps.sh test)"; exit 1; }
(cd "$build" && cpack -G DEB -B "$work" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
debs=("$work"/ulvane_*.deb)
[ -f "${debs[0]}" ] || { echo "no package made"; cat "$work/cpack.log"; exit 1; }
deb=${debs[0]}

failed=0
listing=$(dpkg-deb -c "$deb")
for path in usr/bin/ulvane usr/bin/ulvane-dos usr/bin/ulvane-retoss usr/bin/ulvane-msgdump \
            usr/share/man/man1/ulvane.1.gz usr/share/man/man1/ulvane-msgdump.1.gz \
            usr/share/doc/ulvane/copyright usr/share/doc/ulvane/changelog.gz \
            usr/share/doc/ulvane/examples/ULVANE.CFG usr/share/doc/ulvane/examples/binkd/binkd.cfg \
            usr/share/doc/ulvane/examples/binkd/ULVANE.CFG etc/logrotate.d/ulvane; do
  grep -q " \./$path\$" <<<"$listing" || { echo "the package lacks /$path"; failed=1; }
done
# The programs that ulvane(1) describes besides ulvane, and the second name of ulvane.
for link in usr/bin/ulvane-os2:ulvane usr/share/man/man1/ulvane-os2.1.gz:ulvane.1.gz \
            usr/share/man/man1/ulvane-dos.1.gz:ulvane.1.gz usr/share/man/man1/ulvane-retoss.1.gz:ulvane.1.gz; do
  grep -q "^l.* \./${link%%:*} -> ${link#*:}\$" <<<"$listing" ||
    { echo "the package lacks /${link%%:*} as a link to ${link#*:}"; failed=1; }
done
depends=$(dpkg-deb -f "$deb" Depends)
for library in libarchive13 libstdc++6; do
  grep -q "$library" <<<"$depends" || { echo "Depends lacks $library: $depends"; failed=1; }
done

# No error and no warning, pedantic tags included.
if ! lintian --fail-on error,warning,pedantic --pedantic "$deb" >"$work/lintian.log" 2>&1; then
  echo "lintian:"; cat "$work/lintian.log"; failed=1
fi

# What it installs is what the source holds.
dpkg-deb -x "$deb" "$work/root"
zcat "$work/root/usr/share/man/man1/ulvane.1.gz" | cmp - "$source/doc/ulvane.1" || failed=1
zcat "$work/root/usr/share/man/man1/ulvane-msgdump.1.gz" | cmp - "$source/doc/ulvane-msgdump.1" || failed=1
cmp "$work/root/usr/share/doc/ulvane/copyright" "$source/doc/copyright" || failed=1
# The man pages and the changelog name the version the package has.
version=$(dpkg-deb -f "$deb" Version)
# (Whole outputs into variables: a reader that stops early would fail the pipe.)
first_line() { local text; text=$(zcat "$1"); echo "${text%%$'\n'*}"; }
for page in ulvane ulvane-msgdump; do
  grep -qF "\"Ulvane $version\"" <<<"$(first_line "$work/root/usr/share/man/man1/$page.1.gz")" ||
    { echo "the man page $page(1) does not name version $version"; failed=1; }
done
grep -qF "ulvane ($version)" <<<"$(first_line "$work/root/usr/share/doc/ulvane/changelog.gz")" ||
  { echo "the changelog does not begin with version $version"; failed=1; }
cmp "$work/root/usr/share/doc/ulvane/examples/binkd/binkd.cfg" "$source/examples/binkd/binkd.cfg" || failed=1
# Debian's shared C++ library, not a copy of it.
for program in ulvane ulvane-dos ulvane-msgdump ulvane-retoss; do
  grep -q "libstdc++\.so" <<<"$(ldd "$work/root/usr/bin/$program")" ||
    { echo "$program does not use the shared libstdc++"; failed=1; }
done

# Installed, run and purged through dpkg in a root of its own. The dependencies
# are this machine's libraries, which the programs find where they are.
system=$work/system
mkdir -p "$system/var/lib/dpkg/info" "$system/var/lib/dpkg/updates"
touch "$system/var/lib/dpkg/status"
dpkg_root() { dpkg --root="$system" --force-depends --log=/dev/null "$@"; }
dpkg_root -i "$deb" >"$work/dpkg.log" 2>&1 || { echo "dpkg -i failed:"; cat "$work/dpkg.log"; failed=1; }
mkdir "$work/run" "$work/run/out" "$work/run/netmail"
printf 'Address 2:250/300\nApp Ulvane Outbound out/\nNetArea NETMAIL netmail\n' >"$work/run/ULVANE.CFG"
for program in ulvane ulvane-os2; do
  out=$(cd "$work/run" && "$system/usr/bin/$program" -cULVANE.CFG '-pin/*.pkt' 2>&1) || { echo "$out"; failed=1; }
  grep -q "^ULV000" <<<"$out" || { echo "the installed $program did not end its run: $out"; failed=1; }
done
out=$("$system/usr/bin/ulvane-msgdump" "$work/run/netmail" 2>&1) || { echo "$out"; failed=1; }
grep -q "^Area .*: 0 messages" <<<"$out" || { echo "the installed ulvane-msgdump did not list the area: $out"; failed=1; }
dpkg_root -P ulvane >>"$work/dpkg.log" 2>&1 || { echo "dpkg -P failed:"; cat "$work/dpkg.log"; failed=1; }
left=$(cd "$system" && find . -mindepth 1 ! -path ./var ! -path ./var/lib ! -path './var/lib/dpkg' \
         ! -path './var/lib/dpkg/*' | sort)
[ -z "$left" ] || { echo "left after purge:"; echo "$left"; failed=1; }
left=$(cd "$system/var/lib/dpkg" && find info -name 'ulvane*')
[ -z "$left" ] || { echo "dpkg still knows of ulvane after purge: $left"; failed=1; }
exit $failed
