#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Proves the Debian packages: builds them (scripts/build-packages.sh), runs lintian on each
# (no error and no warning may remain; the overrides in debian/ say why each is accepted),
# installs them with dpkg on this machine, checks what was installed (the ldconfig trigger
# ran, the debug symbols are found by build ID, the runner copies a file), builds the
# out-of-tree consumer against them (scripts/consumer-build.sh), and removes them again.
#
# The machine is left as it was, on every path: packages of ours that were installed before
# the check are saved with dpkg-repack first and put back afterwards; everything the check
# installed is purged. Needs root (it runs dpkg). Usage: scripts/package-check.sh
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(libxrwhaulcontrol0 libxrwhaulcontrol-dev xrw-haul libxrwhaulcontrol0-dbgsym xrw-haul-dbgsym)

if [ "$(id -u)" -ne 0 ]; then
  echo "package-check: installs packages with dpkg, so it runs as root" >&2
  exit 2
fi
bash scripts/setup.sh debhelper dpkg-dev lintian dpkg-repack pkg-config

# One check at a time on a machine: they would install and remove the same packages.
lock_dir=/run/lock
[ -d "$lock_dir" ] || lock_dir=/tmp
exec 9>"$lock_dir/xrw-package-check.lock"
if ! flock -w 900 9; then
  echo "package-check: another check has held $lock_dir/xrw-package-check.lock for 15 minutes" >&2
  exit 1
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/xrw-package-check.XXXXXX")"
saved="$work/saved"
mkdir -p "$saved"
restored=0

installed_packages() {
  local p
  for p in "${packages[@]}"; do
    if dpkg-query -W -f='${db:Status-Status}\n' "$p" 2>/dev/null | grep -qv '^not-installed$'; then
      echo "$p"
    fi
  done
}

# Purges what the check installed and reinstalls what was there before; run once, on every
# way out.
restore() {
  local status=$?
  if [ "$restored" -eq 1 ]; then return; fi
  restored=1
  mapfile -t present < <(installed_packages)
  if [ ${#present[@]} -gt 0 ]; then
    echo "package-check: removing ${present[*]}"
    dpkg --purge "${present[@]}" >"$work/purge.log" 2>&1 || {
      cat "$work/purge.log" >&2
      echo "package-check: could not remove ${present[*]}" >&2
      status=1
    }
  fi
  if compgen -G "$saved/*.deb" >/dev/null; then
    echo "package-check: putting back what was installed before: $(cd "$saved" && echo *.deb)"
    dpkg -i "$saved"/*.deb >"$work/restore.log" 2>&1 || {
      cat "$work/restore.log" >&2
      echo "package-check: could not reinstall the saved packages from $saved (kept)" >&2
      exit 1
    }
  fi
  rm -rf "$work"
  exit "$status"
}
trap restore EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A reused machine may have our packages already (an earlier version, or a check that was
# killed before it could clean up): save them as they are, and start from none.
mapfile -t before < <(installed_packages)
if [ ${#before[@]} -gt 0 ]; then
  echo "package-check: already installed: ${before[*]}; saving them with dpkg-repack"
  for p in "${before[@]}"; do
    if dpkg-query -W -f='${db:Status-Abbrev}' "$p" | grep -q '^ii'; then
      (cd "$saved" && dpkg-repack "$p" >"$work/repack.log" 2>&1) || {
        cat "$work/repack.log" >&2
        echo "package-check: cannot save $p" >&2
        exit 1
      }
    else
      echo "package-check: $p is only half installed; it is removed and not put back"
    fi
  done
  dpkg --purge "${before[@]}" >"$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; exit 1; }
fi

echo "package-check: building the packages"
bash scripts/build-packages.sh "$work/debs" >/dev/null
debs=()
for p in "${packages[@]}"; do
  deb="$(find "$work/debs" -name "${p}_*.deb" -print -quit)"
  if [ -z "$deb" ]; then
    echo "package-check: no package $p was built" >&2
    exit 1
  fi
  debs+=("$deb")
done

echo "package-check: lintian"
if ! lintian --fail-on error,warning --display-info "${debs[@]}" >"$work/lintian.log" 2>&1; then
  grep -v 'running with root privileges' "$work/lintian.log" >&2
  echo "package-check: lintian reports errors or warnings (above)" >&2
  exit 1
fi
grep -v 'running with root privileges' "$work/lintian.log" || true
echo "package-check: lintian: no errors, no warnings" \
  "($(grep -c '^I: ' "$work/lintian.log" || true) informational tags)"

echo "package-check: installing ${packages[*]}"
dpkg -i "${debs[@]}" >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; exit 1; }

multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
libdir="/usr/lib/$multiarch"
for lib in libXRWHaulControl.so.0 libXRWRuntime.so.0; do
  # (/lib is /usr/lib on a merged-/usr system, and the cache may name either.)
  if ! ldconfig -p | grep -Eq "^[[:space:]]*$lib .*=> (/usr)?/lib/$multiarch/$lib\$"; then
    echo "package-check: $lib is not in the loader's cache (the ldconfig trigger did not run)" >&2
    exit 1
  fi
  build_id="$(readelf -n "$libdir/$lib" | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p')"
  if [ ! -f "/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug" ]; then
    echo "package-check: no debug symbols for $lib (build ID $build_id)" >&2
    exit 1
  fi
  if readelf -S "$libdir/$lib" | grep -q '\.debug_info'; then
    echo "package-check: $lib was installed unstripped" >&2
    exit 1
  fi
done
[ -f "$libdir/xrw/modules/libXRWFileHaul.so.0" ] || {
  echo "package-check: the file module is not in $libdir/xrw/modules" >&2
  exit 1
}

# The installed runner, as a user runs it.
head -c 3000000 /dev/urandom >"$work/source.bin"
/usr/bin/xrw-haul copy --verify --quiet "$work/source.bin" "$work/copy.bin"
cmp "$work/source.bin" "$work/copy.bin"
# The installed modules are found in the module directory without an option: a tree
# backed up and restored with the tree module.
mkdir -p "$work/tree/sub"
cp "$work/source.bin" "$work/tree/sub/data"
/usr/bin/xrw-haul run Backup tar -s path="$work/tree" -d path="$work/tree.tar" >/dev/null
/usr/bin/xrw-haul run Restore tar -s path="$work/tree.tar" -d path="$work/restored" >/dev/null
cmp "$work/source.bin" "$work/restored/sub/data"

echo "package-check: building the consumer against the installed packages"
mkdir "$work/consumer"
bash scripts/consumer-build.sh "$work/consumer"
echo "package-check: the packages build, pass lintian, install, work and uninstall"
