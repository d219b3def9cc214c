#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Proves the Debian packages: builds them (scripts/build-packages.sh), runs lintian on each
# (no error and no warning may remain; the overrides in debian/ say why each is accepted),
# installs them with dpkg on this machine, checks what was installed (the ldconfig trigger
# ran, the debug symbols are found by build ID, the runner copies a file), runs two installed
# agents in the foreground with a test PKI (scripts/make-test-pki.sh) and configurations made
# from the installed sample, copies a file to one and from it to the other with the installed
# runner, stops them with SIGTERM, builds the out-of-tree consumer against the packages
# (scripts/consumer-build.sh), and purges them, checking that nothing of them is left.
#
# The agents are started by this script, not by systemd (there may be none running); they
# listen on 127.0.0.1 on ports the system picks, and everything they write is in the
# check's scratch directory. Every wait is bounded.
#
# The machine is left as it was, on every path: packages of ours that were installed before
# the check are saved with dpkg-repack first and put back afterwards; everything the check
# installed is purged. Needs root (it runs dpkg). Usage: scripts/package-check.sh
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(libxrwhaulcontrol0 libxrwhaulcontrol-dev xrw-haul xrw-agent libxrwhaulcontrol0-dbgsym
          xrw-haul-dbgsym xrw-agent-dbgsym)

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
agent_pids=()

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
  stop_agents_now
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
# Agents still running when the check fails are killed and reaped.
stop_agents_now() {
  local pid
  for pid in "${agent_pids[@]}"; do
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  agent_pids=()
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
for lib in libXRWHaulKit.so.0 libXRWHaulControl.so.0 libXRWRuntime.so.0; do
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

# The agent client library is private to the runner and the agent: in its own directory,
# found through their RUNPATH, not in the loader's cache; stripped, its symbols by build ID.
# The runner reaches it through its plugin for hauls between hosts, which lies beside it, so
# that a local haul does not load it.
private_lib="$libdir/xrwhaulcontrol/libXRWAgent.so.0"
runner_plugin="$libdir/xrwhaulcontrol/xrw-haul-agent.so"
for binary in "$private_lib" "$runner_plugin" /usr/sbin/xrw-agent /usr/bin/xrw-haul; do
  [ -f "$binary" ] || { echo "package-check: $binary was not installed" >&2; exit 1; }
  build_id="$(readelf -n "$binary" | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p')"
  if [ ! -f "/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug" ]; then
    echo "package-check: no debug symbols for $binary (build ID $build_id)" >&2
    exit 1
  fi
  if readelf -S "$binary" | grep -q '\.debug_info'; then
    echo "package-check: $binary was installed unstripped" >&2
    exit 1
  fi
done
if ldconfig -p | grep -q 'libXRWAgent'; then
  echo "package-check: the private libXRWAgent is in the loader's cache" >&2
  exit 1
fi
if ldd /usr/bin/xrw-haul | grep -q libXRWAgent; then
  echo "package-check: /usr/bin/xrw-haul links libXRWAgent itself:" >&2
  ldd /usr/bin/xrw-haul >&2
  exit 1
fi
for binary in /usr/sbin/xrw-agent "$runner_plugin"; do
  loaded="$(ldd "$binary" | sed -n 's/^[[:space:]]*libXRWAgent\.so\.0 => \([^ ]*\) .*/\1/p')"
  if [ -z "$loaded" ] || [ "$(readlink -f "$loaded")" != "$(readlink -f "$private_lib")" ]; then
    echo "package-check: $binary does not load $private_lib:" >&2
    ldd "$binary" >&2
    exit 1
  fi
done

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

# The agent's unit, installed the Debian way: enabled, and skipped while there is no
# configuration, so that an agent without one neither runs nor fails.
unit=/lib/systemd/system/xrw-agent.service
grep -qx 'ConditionPathExists=/etc/xrw/agent.conf' "$unit" || {
  echo "package-check: $unit does not wait for /etc/xrw/agent.conf" >&2
  exit 1
}
[ -L /etc/systemd/system/multi-user.target.wants/xrw-agent.service ] || {
  echo "package-check: xrw-agent.service was not enabled on installation" >&2
  exit 1
}
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify "$unit" >"$work/verify.log" 2>&1 || {
    cat "$work/verify.log" >&2
    echo "package-check: systemd-analyze verify finds fault with $unit" >&2
    exit 1
  }
  # The unit's conditions, evaluated as systemd would on this machine: without a
  # configuration the unit is skipped.
  if [ ! -e /etc/xrw/agent.conf ]; then
    mapfile -t conditions < <(grep '^Condition' "$unit")
    if systemd-analyze condition "${conditions[@]}" >"$work/condition.log" 2>&1; then
      cat "$work/condition.log" >&2
      echo "package-check: without /etc/xrw/agent.conf, systemd would still start $unit" >&2
      exit 1
    fi
  fi
fi
MANWIDTH=80 man -P cat -l /usr/share/man/man8/xrw-agent.8.gz 2>/dev/null | grep -q 'SIGTERM' || {
  echo "package-check: the xrw-agent manual page does not render" >&2
  exit 1
}

# Two installed agents, alpha and beta, in the foreground on loopback, each configured from
# the installed sample with the test PKI filled in; this host runs the haul controls.
echo "package-check: two installed agents and the installed runner across them"
sample=/usr/share/doc/xrw-agent/examples/agent.conf
bash scripts/make-test-pki.sh "$work/pki" here alpha beta >/dev/null
HERE="$(cat "$work/pki/here.eid")" ALPHA="$(cat "$work/pki/alpha.eid")" BETA="$(cat "$work/pki/beta.eid")"

# agent_config NAME ALLOWED...: NAME.conf from the sample; each line replaced must be there.
agent_config() {
  local name=$1 eid
  shift
  eid="$(cat "$work/pki/$name.eid")"
  local lines=("/system/agent/eid = $eid" "/system/agent/port = 0" "/system/agent/data_port = 0"
               "/system/agent/allow = $*" "/system/tls/certificate = $work/pki/$name.crt"
               "/system/tls/key = $work/pki/$name.key" "/system/tls/ca = $work/pki/ca.crt")
  cp "$sample" "$work/$name.conf"
  local line key
  for line in "${lines[@]}"; do
    key="${line%% = *}"
    grep -q "^$key[[:space:]]*=" "$work/$name.conf" || {
      echo "package-check: the sample configuration has no line for $key" >&2
      exit 1
    }
    sed -i "s|^$key[[:space:]]*=.*|$line|" "$work/$name.conf"
  done
}
agent_config alpha "$HERE" "$BETA"
agent_config beta "$HERE" "$ALPHA"

# agent_port NAME: the control port from NAME's "Listening on 127.0.0.1:PORT" line, once it
# shows (at most 30 s).
agent_port() {
  local i
  for i in $(seq 300); do
    if grep -qs 'as EID' "$work/$1.log"; then
      sed -n 's/.*Listening on 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$work/$1.log"
      return
    fi
    sleep 0.1
  done
  cat "$work/$1.log" >&2
  echo "package-check: the agent $1 did not start listening in 30 s" >&2
  exit 1
}

for name in alpha beta; do
  env -u XRW_MODULE_PATH /usr/sbin/xrw-agent --config "$work/$name.conf" --check \
    2>"$work/$name-check.log" || {
    cat "$work/$name-check.log" >&2
    echo "package-check: xrw-agent --check refuses the configuration made from the sample" >&2
    exit 1
  }
  env -u XRW_MODULE_PATH /usr/sbin/xrw-agent --config "$work/$name.conf" 2>"$work/$name.log" &
  agent_pids+=($!)
done
alpha_pid=${agent_pids[0]} beta_pid=${agent_pids[1]}
alpha_port="$(agent_port alpha)"
beta_port="$(agent_port beta)"
cat >"$work/here.conf" <<EOF
/system/agent/eid = $HERE
/system/tls/certificate = $work/pki/here.crt
/system/tls/key = $work/pki/here.key
/system/tls/ca = $work/pki/ca.crt
eid $ALPHA = tls 127.0.0.1 $alpha_port
eid $BETA = tls 127.0.0.1 $beta_port
EOF

# From this host to alpha, then from alpha to beta (alpha sends to beta itself).
timeout 120 env -u XRW_MODULE_PATH /usr/bin/xrw-haul --config "$work/here.conf" copy --verify \
  --quiet "$work/source.bin" "$ALPHA:$work/on-alpha.bin"
timeout 120 env -u XRW_MODULE_PATH /usr/bin/xrw-haul --config "$work/here.conf" copy --verify \
  --quiet "$ALPHA:$work/on-alpha.bin" "$BETA:$work/on-beta.bin"
cmp "$work/source.bin" "$work/on-alpha.bin"
cmp "$work/source.bin" "$work/on-beta.bin"
grep -q "Push of endpoint .* to $BETA" "$work/alpha.log" || {
  cat "$work/alpha.log" >&2
  echo "package-check: alpha did not send to beta itself" >&2
  exit 1
}

# SIGTERM stops each agent with status 0 (within 15 s).
for pid in "$alpha_pid" "$beta_pid"; do
  kill -TERM "$pid"
done
for pid in "$alpha_pid" "$beta_pid"; do
  for i in $(seq 150); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "package-check: an agent did not stop within 15 s of SIGTERM" >&2
    exit 1
  fi
  status=0
  wait "$pid" || status=$?
  if [ "$status" -ne 0 ]; then
    cat "$work/alpha.log" "$work/beta.log" >&2
    echo "package-check: an agent ended with status $status on SIGTERM" >&2
    exit 1
  fi
done
agent_pids=()

echo "package-check: building the consumer against the installed packages"
mkdir "$work/consumer"
bash scripts/consumer-build.sh "$work/consumer"

# Purged, nothing of them stays: no file they installed, no enablement of the unit.
echo "package-check: purging ${packages[*]}"
for p in "${packages[@]}"; do
  dpkg-query -L "$p"
done | sort -u >"$work/installed-files"
dpkg --purge "${packages[@]}" >"$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; exit 1; }
while IFS= read -r path; do
  if [ -e "$path" ] && [ ! -d "$path" ]; then
    echo "package-check: $path is left after the purge" >&2
    exit 1
  fi
done <"$work/installed-files"
for path in /etc/systemd/system/multi-user.target.wants/xrw-agent.service \
  /var/lib/systemd/deb-systemd-helper-enabled/xrw-agent.service.dsh-also; do
  if [ -e "$path" ] || [ -L "$path" ]; then
    echo "package-check: $path is left after the purge" >&2
    exit 1
  fi
done
echo "package-check: the packages build, pass lintian, install, work across two agents and purge cleanly"
