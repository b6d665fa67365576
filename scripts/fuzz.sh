#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer and runs one of them.
#   scripts/fuzz.sh TARGET [libFuzzer options...]   e.g. scripts/fuzz.sh config_yaml_fuzz -max_total_time=60
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
need=()
for p in clang-19 libclang-rt-19-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
[ ${#need[@]} -eq 0 ] || { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null; }
target=$1; shift
CXX=clang++-19 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLANTORA_FUZZ=ON -DLANTORA_BENCH=OFF >/dev/null
cmake --build build/fuzz --target "$target"
corpus=build/fuzz/corpus-$target
mkdir -p "$corpus"
seeds=()
for d in fuzz/*/corpus; do [ -d "$d" ] && [ -f "$(dirname "$d")/CMakeLists.txt" ] && grep -q "$target" "$(dirname "$d")/CMakeLists.txt" && seeds+=("$d"); done
exec "$(find build/fuzz -type f -name "$target" -perm -u+x -print -quit)" "$corpus" "${seeds[@]}" "$@"
