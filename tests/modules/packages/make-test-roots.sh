#!/bin/sh
# Makes the two Debian roots the package-migration tests share, once per build tree:
# DIR/source (extra packages, a hold, changed marks, a foreign architecture, an extra deb822
# source with its keyring, a debconf answer, a package no archive has) and DIR/target (as
# debootstrap left it).
# When they cannot be made (not root, no debootstrap, no archive) DIR/skip says why, and the
# next run tries again.
set -u
dir=$1
# Bumped whenever what the roots hold changes, so an older pair is made anew.
layout=2
[ "$(cat "$dir/ready" 2>/dev/null)" = "$layout" ] && exit 0
mkdir -p "$dir"
rm -f "$dir/ready" "$dir/skip"
skip() { echo "$1" > "$dir/skip"; exit 0; }
[ "$(id -u)" = 0 ] || skip "making Debian roots needs root"
command -v debootstrap > /dev/null || skip "debootstrap is not installed"
. /etc/os-release
suite=${VERSION_CODENAME:-}
[ -n "$suite" ] || skip "the host names no Debian suite"
mirror=$(sed -n 's/^URIs:[[:space:]]*\([^[:space:]]*\).*/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -1)
[ -n "$mirror" ] || mirror=$(sed -n 's/^deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?\([^[:space:]]*\).*/\2/p' /etc/apt/sources.list 2>/dev/null | head -1)
[ -n "$mirror" ] || skip "the host's apt sources name no mirror"
rm -rf "$dir/source" "$dir/target"
debootstrap --variant=minbase "$suite" "$dir/source" "$mirror" > "$dir/source.log" 2>&1 &
first=$!
debootstrap --variant=minbase "$suite" "$dir/target" "$mirror" > "$dir/target.log" 2>&1 ||
    skip "debootstrap cannot reach $mirror (see $dir/target.log)"
wait $first || skip "debootstrap cannot reach $mirror (see $dir/source.log)"
in_source() { unshare -m sh -c 'mount -t proc proc "$0/proc" && exec chroot "$0" "$@"' "$dir/source" env DEBIAN_FRONTEND=noninteractive "$@"; }
set -e
mkdir -p "$dir/source/etc/apt/keyrings"
install -m 0444 "$dir/source/usr/share/keyrings/debian-archive-keyring.gpg" \
    "$dir/source/etc/apt/keyrings/extra.gpg"
cat > "$dir/source/etc/apt/sources.list.d/extra.sources" <<SOURCES
Types: deb
URIs: $mirror
Suites: $suite-updates
Components: main
Signed-By: /etc/apt/keyrings/extra.gpg
SOURCES
in_source dpkg --add-architecture i386
in_source apt-get -qq update
in_source apt-get -qq -y install --no-install-recommends hello less libc6:i386 > /dev/null
in_source apt-mark hold hello
in_source apt-mark manual libzstd1
in_source apt-mark auto less
# A debconf answer to carry.
printf 'xrw-test xrw-test/answer string carried\n' | in_source debconf-set-selections
# A package of this host only: no archive offers it.
mkdir -p "$dir/local/DEBIAN"
printf 'Package: xrw-local-only\nVersion: 1.0\nArchitecture: all\nMaintainer: t <t@localhost>\nDescription: test\n' > "$dir/local/DEBIAN/control"
dpkg-deb --build "$dir/local" "$dir/source/tmp/local.deb" > /dev/null
in_source dpkg -i /tmp/local.deb > /dev/null
echo "$layout" > "$dir/ready"
