#!/usr/bin/env bash
# Builds the Debian package from this build directory and checks what it
# installs and what it depends on.
# Usage: package_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/ulvane-package.XXXXXX")
trap 'rm -rf "$work"' EXIT

(cd "$build" && cpack -G DEB -B "$work" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
debs=("$work"/ulvane_*.deb)
[ -f "${debs[0]}" ] || { echo "no package made"; cat "$work/cpack.log"; exit 1; }
deb=${debs[0]}

failed=0
listing=$(dpkg-deb -c "$deb")
for path in usr/bin/ulvane usr/bin/ulvane-dos usr/bin/ulvane-os2 usr/bin/ulvane-retoss usr/bin/ulvane-msgdump \
            usr/share/man/man1/ulvane.1 usr/share/man/man1/ulvane-retoss.1 \
            usr/share/doc/ulvane/examples/ULVANE.CFG usr/share/doc/ulvane/examples/binkd/binkd.cfg \
            usr/share/doc/ulvane/examples/binkd/ULVANE.CFG etc/logrotate.d/ulvane; do
  grep -q " \./$path\$" <<<"$listing" || { echo "the package lacks /$path"; failed=1; }
done
depends=$(dpkg-deb -f "$deb" Depends)
grep -q "libarchive13" <<<"$depends" || { echo "Depends lacks libarchive: $depends"; failed=1; }

# What it installs is what the source holds, and the programs run.
dpkg-deb -x "$deb" "$work/root"
cmp "$work/root/usr/share/man/man1/ulvane.1" "$source/doc/ulvane.1" || failed=1
# The man page names the version the package has.
version=$(dpkg-deb -f "$deb" Version)
head -n 1 "$work/root/usr/share/man/man1/ulvane.1" | grep -qF "\"Ulvane $version\"" ||
  { echo "the man page does not name version $version"; failed=1; }
cmp "$work/root/usr/share/doc/ulvane/examples/binkd/binkd.cfg" "$source/examples/binkd/binkd.cfg" || failed=1
mkdir "$work/run"
printf 'Address 2:250/300\nApp Ulvane Outbound out/\nNetArea NETMAIL netmail\n' >"$work/run/ULVANE.CFG"
mkdir "$work/run/out"
out=$(cd "$work/run" && "$work/root/usr/bin/ulvane" -cULVANE.CFG '-pin/*.pkt' 2>&1) || { echo "$out"; failed=1; }
grep -q "^ULV000" <<<"$out" || { echo "the packaged ulvane did not end its run: $out"; failed=1; }
exit $failed
