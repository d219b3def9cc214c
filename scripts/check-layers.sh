#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Fails when a layer reaches above itself, in the link graph or in the includes:
#   - targets (cmake --graphviz): XRWRuntime <- XRWHaulControl <- XRWHaulKit <- XRWAgent; a
#     library links none above it, and a module (modules/) or a tool (tools/) links no layer
#     below the kit (modules not the agent either);
#   - includes: a header of xrw/<folder> includes only folders of its layer or below
#     (runtime <- request <- endpoint <- channel <- haul <- factory <- module, fs, stream
#     <- agent), a source only folders of its library or below; a header in an internal/
#     folder is included only from that folder's own tree; modules include no agent header.
# Usage: scripts/check-layers.sh [--source DIR] [BUILD_DIR]
#   --source DIR  the source tree to check (default: this repository)
#   BUILD_DIR     a configured build tree of it, configured again for its graph; without
#                 one, the tree is configured into a scratch directory (tests, benchmarks
#                 and fuzz targets off).
set -euo pipefail

source_dir="$(cd "$(dirname "$0")/.." && pwd)"
build_dir=""
while [ $# -gt 0 ]; do
  case "$1" in
  --source)
    source_dir="$(cd "${2:?--source needs a directory}" && pwd)"
    shift 2
    ;;
  -*)
    echo "check-layers: unknown option $1" >&2
    exit 2
    ;;
  *)
    build_dir="$1"
    shift
    ;;
  esac
done

# The folders of xrw/ by layer (a folder may include its own layer and those below), and
# the library each belongs to (a source may include its own library and those below).
declare -A folder_rank=([runtime]=0 [request]=1 [endpoint]=2 [channel]=3 [haul]=4 [factory]=5
  [module]=6 [fs]=6 [stream]=6 [agent]=7)
declare -A folder_library=([runtime]=0 [request]=1 [endpoint]=1 [channel]=1 [haul]=1 [factory]=1
  [module]=2 [fs]=2 [stream]=2 [agent]=3)
declare -A target_rank=([XRWRuntime]=0 [XRWHaulControl]=1 [XRWHaulKit]=2 [XRWAgent]=3)

problems=0
problem() {
  echo "check-layers: $*" >&2
  problems=$((problems + 1))
}

# --- Includes -------------------------------------------------------------------------
cd "$source_dir"
files=()
for top in xrw modules tools; do
  [ -d "$top" ] || continue
  while IFS= read -r -d '' file; do
    files+=("$file")
  done < <(find "$top" -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.def' -o -name '*.inc' \
    -o -name '*.h.in' -o -name '*.cpp' -o -name '*.cc' \) -print0 | sort -z)
done

for folder in $(find xrw -mindepth 1 -maxdepth 1 -type d -printf '%f\n' 2>/dev/null | sort); do
  if [ -z "${folder_rank[$folder]+set}" ]; then
    problem "xrw/$folder is in no layer (add it to the tables in scripts/check-layers.sh)"
  fi
done

for file in "${files[@]}"; do
  case "$file" in
  *.cpp | *.cc) kind=source ;;
  *) kind=header ;;
  esac
  own=""
  case "$file" in
  xrw/*)
    own="${file#xrw/}"
    own="${own%%/*}"
    [ -n "${folder_rank[$own]+set}" ] || continue
    ;;
  esac
  while IFS=: read -r line included; do
    target="${included#xrw/}"
    folder="${target%%/*}"
    if [[ "$included" == */internal/* ]]; then
      owner="${included%%/internal/*}/"
      if [[ "$file" != "$owner"* ]]; then
        problem "$file:$line includes $included, internal to ${owner%/}"
      fi
    fi
    if [ -z "${folder_rank[$folder]+set}" ]; then
      problem "$file:$line includes $included, of no layer"
      continue
    fi
    if [ -z "$own" ]; then
      if [[ "$file" == modules/* && "$folder" == agent ]]; then
        problem "$file:$line includes $included: a module builds on the kit only"
      fi
    elif [ "$kind" = header ] && [ "${folder_rank[$folder]}" -gt "${folder_rank[$own]}" ]; then
      problem "$file:$line includes $included: xrw/$own is below xrw/$folder"
    elif [ "$kind" = source ] && [ "${folder_library[$folder]}" -gt "${folder_library[$own]}" ]; then
      problem "$file:$line includes $included: the library of xrw/$own is below that of xrw/$folder"
    fi
  done < <(grep -n -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]xrw/[^">]*[">]' "$file" |
      sed -E 's/^([0-9]+):[[:space:]]*#[[:space:]]*include[[:space:]]*["<](xrw\/[^">]*)[">].*/\1:\2/')
done

# --- Targets --------------------------------------------------------------------------
work="$(mktemp -d "${TMPDIR:-/tmp}/xrw-layers.XXXXXX")"
trap 'rm -rf "$work"' EXIT
if [ -n "$build_dir" ]; then
  if [ ! -f "$build_dir/CMakeCache.txt" ]; then
    echo "check-layers: $build_dir is not a configured build tree" >&2
    exit 2
  fi
  tree="$build_dir"
  cmake --graphviz="$work/graph/layers.dot" "$build_dir" >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log" >&2; echo "check-layers: cmake could not configure $build_dir" >&2; exit 2; }
else
  tree="$work/build"
  cmake -S "$source_dir" -B "$tree" -DXRW_BUILD_TESTS=OFF -DXRW_BUILD_BENCH=OFF \
    -DXRW_BUILD_FUZZ=OFF --graphviz="$work/graph/layers.dot" >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log" >&2; echo "check-layers: cmake could not configure $source_dir" >&2; exit 2; }
fi

# The targets defined in modules/ and tools/, by their folders in the build tree.
declare -A consumer=()
for top in modules tools; do
  [ -d "$tree/$top" ] || continue
  while IFS= read -r dir; do
    name="$(basename "$dir" .dir)"
    consumer[$name]="$top"
  done < <(find "$tree/$top" -type d -path '*/CMakeFiles/*.dir' -prune)
done

edges=0
while IFS= read -r edge; do
  from="${edge%% -> *}"
  to="${edge#* -> }"
  edges=$((edges + 1))
  if [ -n "${target_rank[$from]+set}" ] && [ -n "${target_rank[$to]+set}" ] &&
    [ "${target_rank[$to]}" -gt "${target_rank[$from]}" ]; then
    problem "target $from links $to, a layer above it"
  fi
  if [ -n "${consumer[$from]+set}" ]; then
    case "$to" in
    XRWRuntime | XRWHaulControl)
      problem "${consumer[$from]} target $from links $to: it links XRWHaulKit, which carries the layers below"
      ;;
    XRWAgent)
      [ "${consumer[$from]}" != modules ] || problem "module $from links XRWAgent: a module builds on the kit only"
      ;;
    esac
  fi
done < <(sed -n 's/^ *"node[0-9]*" -> "node[0-9]*".*\/\/ \(.*\)$/\1/p' "$work/graph/layers.dot")
if [ "$edges" -eq 0 ]; then
  echo "check-layers: cmake --graphviz gave no dependencies" >&2
  exit 2
fi

if [ "$problems" -gt 0 ]; then
  echo "check-layers: $problems upward reference(s)" >&2
  exit 1
fi
echo "check-layers: ${#files[@]} files and $edges link dependencies keep to their layers"
