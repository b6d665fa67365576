#!/bin/sh
# Instructions per token, ours against raw OpenSSL, counted by callgrind: unlike
# times, the counts do not move with the load of a shared machine.
#   bench/ssf/instructions.sh [build dir]
#   BENCH=backchannel/backchannel_verify_bench bench/ssf/instructions.sh   (logout tokens)
# Both count the whole benchmark loop (fixtures are made and warm before).
set -eu
build=${1:-build/release}
bench=$build/bench/${BENCH:-ssf/ssf_verify_bench}
command -v valgrind >/dev/null || { echo "valgrind is needed" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# count <filter> <toggle>...: prints instructions per iteration
count() {
  filter=$1
  shift
  toggles=""
  for t in "$@"; do toggles="$toggles --toggle-collect=$t"; done
  # shellcheck disable=SC2086
  valgrind --tool=callgrind --callgrind-out-file="$tmp/out" $toggles "$bench" \
    --benchmark_filter="$filter" --benchmark_min_time=0.01 >"$tmp/stdout" 2>"$tmp/stderr"
  iters=$(sed 's/\x1b\[[0-9;]*m//g' "$tmp/stdout" | awk '/^BM_/ {print $NF}')
  refs=$(awk '/refs:/ {gsub(",", "", $NF); print $NF}' "$tmp/stderr")
  echo $((refs / iters))
}

for alg in RS256 ES256 EdDSA; do
  ours=$(count "BM_Verify/$alg\$" '*BM_Verify(*')
  raw=$(count "BM_RawVerify/$alg\$" '*BM_RawVerify(*')
  awk -v a="$alg" -v o="$ours" -v r="$raw" \
    'BEGIN { printf "%-6s ours %9d instructions/token, raw OpenSSL %9d: %.3fx\n", a, o, r, o / r }'
done
