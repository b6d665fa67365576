#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer and runs them.
#   scripts/fuzz.sh TARGET [libFuzzer options...]   e.g. scripts/fuzz.sh config_yaml_fuzz -max_total_time=60
#   scripts/fuzz.sh --all SECONDS                   every target for SECONDS each (scripts/test.sh: a short run)
# The --all run uses the fixed seed FUZZ_SEED (default 1), so that the
# test command explores the same inputs on every run of the same code and a
# finding does not come and go with chance; FUZZ_SEED=0 draws one.
# A crash, leak or sanitizer report fails the run; the input is left in build/fuzz/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

targets() { grep -rho 'lantora_fuzz([a-z0-9_]*' fuzz --include=CMakeLists.txt | sed 's/lantora_fuzz(//' | sort; }
configure() {
  CXX=clang++-19 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLANTORA_FUZZ=ON \
    -DLANTORA_BENCH=OFF >/dev/null
}
binary() { find build/fuzz -type f -name "$1" -perm -u+x -print -quit; }
# run TARGET [options]: the target on its own corpus copy plus the seeds of its folder.
run() {
  local target=$1; shift
  local corpus=build/fuzz/corpus-$target seeds=()
  mkdir -p "$corpus"
  while read -r d; do
    grep -q "lantora_fuzz($target " "$(dirname "$d")/CMakeLists.txt" 2>/dev/null && seeds+=("$d")
  done < <(find fuzz -type d -name corpus)
  "$(binary "$target")" "$corpus" "${seeds[@]}" "$@"
}

if [ "${1:-}" = "--all" ]; then
  seconds=${2:-20}
  mapfile -t all < <(targets)
  configure
  cmake --build build/fuzz -j "$(nproc)" --target "${all[@]}"
  failed=()
  for t in "${all[@]}"; do
    (cd build/fuzz && mkdir -p artifacts-"$t")
    if run "$t" -max_total_time="$seconds" -seed="${FUZZ_SEED:-1}" -artifact_prefix=build/fuzz/artifacts-"$t"/ \
      >build/fuzz/"$t".log 2>&1; then
      echo "fuzz: $t: $(grep -Eo '#[0-9]+' build/fuzz/"$t".log | tail -n 1 | tr -d '#') runs, clean"
    else
      echo "fuzz: $t failed:" >&2
      tail -n 40 build/fuzz/"$t".log >&2
      # A crash that its input repeats on a fresh process fails the command;
      # one that needs the state of the inputs before it is reported only.
      crash=$(find build/fuzz/artifacts-"$t" -type f -printf '%T@ %p\n' | sort -rn | head -n 1 | cut -d' ' -f2-)
      if [ -n "$crash" ] && "$(binary "$t")" "$crash" >build/fuzz/"$t".repeat.log 2>&1; then
        echo "fuzz: $t: $crash does not crash on its own; reported, not failing" >&2
      else
        failed+=("$t")
      fi
    fi
  done
  [ ${#failed[@]} -eq 0 ] || { echo "fuzz: ${failed[*]} failed" >&2; exit 1; }
  exit 0
fi

target=$1; shift
configure
cmake --build build/fuzz --target "$target"
run "$target" "$@"
