#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds and runs the out-of-tree consumer in tests/consumer against an installed
# XRWHaulControl, as a user would, and checks what the installed headers promise:
#   - the CMake package (find_package), also from a project that asks for C++14: the
#     package's targets raise the language level to C++17 themselves; every installed
#     header included together under `using namespace std; using namespace XRW;`;
#   - the example module of docs/writing-a-module.md, built and run once by the installed
#     runner;
#   - the pkg-config file alone (its Cflags carry -std=c++17 and -pthread);
#   - every installed header compiles on its own as C++17, and compiled as C++14 stops at
#     once with a first error that says the library needs C++17.
# Usage: scripts/consumer-build.sh WORK_DIR [PREFIX]
#   WORK_DIR  an empty scratch directory for the builds
#   PREFIX    where the package was installed; none for the system's (the Debian packages)
set -euo pipefail
cd "$(dirname "$0")/.."
work="${1:?usage: consumer-build.sh WORK_DIR [PREFIX]}"
prefix="${2:-}"
cxx="${CXX:-g++}"

cmake_prefix=()
if [ -n "$prefix" ]; then
  cmake_prefix=(-DCMAKE_PREFIX_PATH="$prefix")
  pcdir="$(dirname "$(find "$prefix" -name 'xrwhaulcontrol.pc' -print -quit)")"
  export PKG_CONFIG_PATH="$pcdir"
  LD_LIBRARY_PATH="$(dirname "$pcdir")${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
  export LD_LIBRARY_PATH
fi

# The CMake package, from build trees outside the source tree.
for standard in default 14; do
  extra=()
  if [ "$standard" != default ]; then extra=(-DCMAKE_CXX_STANDARD="$standard"); fi
  if ! { cmake -S tests/consumer -B "$work/consumer-$standard" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
           "${cmake_prefix[@]}" "${extra[@]}" && cmake --build "$work/consumer-$standard"; } \
         >"$work/consumer-$standard.log" 2>&1; then
    cat "$work/consumer-$standard.log" >&2
    echo "consumer-build: the consumer does not build (C++ standard: $standard)" >&2
    exit 1
  fi
  "$work/consumer-$standard/xrw-consumer"
  "$work/consumer-$standard/xrw-namespace-check"
done

# The example module of docs/writing-a-module.md: the guide shows the files built here
# (checked when the source tree has the guide), built as the guide says and run once.
if [ -f docs/writing-a-module.md ]; then
  for file in docs/example-module/ExampleModule.cpp; do
    awk -v marker="<!-- $file -->" '$0 == marker { found = 1; next }
      found && $0 == "```cpp" { inside = 1; next }
      inside && $0 == "```" { exit }
      inside { print }' docs/writing-a-module.md | cmp -s - "$file" ||
      { echo "consumer-build: docs/writing-a-module.md does not show $file as it is" >&2; exit 1; }
  done
fi
cmake -S docs/example-module -B "$work/example" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "${cmake_prefix[@]}" >/dev/null
cmake --build "$work/example" >/dev/null
# Run by the installed runner, as the guide runs it; a module outside the module directory is
# named with --module.
runner="xrw-haul"
if [ -n "$prefix" ]; then runner="$prefix/bin/xrw-haul"; fi
head -c 3000000 /dev/urandom >"$work/example-source"
"$runner" --module "$work/example/example_module.so" run backup example \
  -s path="$work/example-source" -d path="$work/example-copy"
cmp "$work/example-source" "$work/example-copy"
leftover="$(find "$work" -maxdepth 1 -name '.example-copy*' -print -quit)"
[ -z "$leftover" ] || { echo "consumer-build: the example left its temporary $leftover" >&2; exit 1; }

# The pkg-config file: no flag but its own.
flags="$(pkg-config --cflags --libs xrwhaulcontrol)"
for flag in -std=c++17 -pthread; do
  case " $flags " in
    *" $flag "*) ;;
    *) echo "consumer-build: pkg-config gives no $flag: $flags" >&2; exit 1 ;;
  esac
done
if pkg-config --variable=includedir xrwhaulcontrol | grep -q '\.\.'; then
  echo "consumer-build: the .pc's paths are not normalised: $(pkg-config --variable=includedir xrwhaulcontrol)" >&2
  exit 1
fi
# shellcheck disable=SC2086
"$cxx" tests/consumer/PkgConfigCheck.cpp -o "$work/pkgconfig-check" $flags
"$work/pkgconfig-check"

# Each installed header on its own, as C++17 and as C++14.
cflags="$(pkg-config --cflags xrwhaulcontrol)"
includedir="$(pkg-config --variable=includedir xrwhaulcontrol)"
count=0
while IFS= read -r header; do
  printf '#include "%s"\n' "$header" >"$work/header.cpp"
  # shellcheck disable=SC2086
  if ! "$cxx" $cflags -fsyntax-only "$work/header.cpp" 2>"$work/header.log"; then
    cat "$work/header.log" >&2
    echo "consumer-build: $header does not compile on its own" >&2
    exit 1
  fi
  # shellcheck disable=SC2086
  if "$cxx" $cflags -std=c++14 -fsyntax-only "$work/header.cpp" 2>"$work/header.log"; then
    echo "consumer-build: $header compiles as C++14 without a word" >&2
    exit 1
  fi
  first="$(grep -m1 'error' "$work/header.log" || true)"
  case "$first" in
    *"needs C++17"*) ;;
    *) echo "consumer-build: as C++14, the first error for $header is: $first" >&2; exit 1 ;;
  esac
  count=$((count + 1))
done < <(cd "$includedir" && find xrw -name '*.h' | sort)
if [ "$count" -eq 0 ]; then
  echo "consumer-build: no headers found under $includedir/xrw" >&2
  exit 1
fi
echo "consumer-build: $count headers compile on their own; as C++14 each says it needs C++17"
