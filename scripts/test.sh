#!/usr/bin/env bash
# Builds lantora and runs the whole test suite: the format and clang-tidy gates,
# the optimised build with every test, the unit tests again under
# AddressSanitizer + UndefinedBehaviorSanitizer, a clang build of every library
# (whose -Wthread-safety checks the lock annotations) with the concurrency tests
# under ThreadSanitizer, and a short libFuzzer run of every fuzz target. Any
# failing gate fails the command.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/setup.sh

# ccache keys relative to the checkout, so fresh clones reuse the cache.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
jobs=$(nproc)

echo "== format check"
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror

echo "== release build"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$jobs"
echo "== clang-tidy over the change (naming, bugprone, clang-analyzer)"
scripts/check-naming.sh build/release
echo "== tests"
ctest --test-dir build/release --output-on-failure --timeout 900 -j "$jobs"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
  -DLANTORA_SANITIZE=address -DLANTORA_BENCH=OFF >/dev/null
cmake --build build/asan -j "$jobs"
echo "== unit tests under sanitizers"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure --timeout 900 -j "$jobs" -LE integration

# The tests whose code runs on several threads at once.
tsan_tests=(openvpn_test openvpn_passthrough_test httpserver_test platform_context_test sessionregistry_test
  platform_sync_test oauth2_request_gate_test cluster_integration_test cluster_daemon_test)
# Every library of internal/ and cmd/: clang's -Wthread-safety (an error in
# any clang build) checks each access to a guarded member against its mutex.
mapfile -t libraries < <(grep -rhoE 'lantora_library\([a-z0-9_]+' internal cmd --include=CMakeLists.txt |
  sed 's/lantora_library(//' | sort -u)
echo "== ThreadSanitizer build with clang: the libraries (lock annotations) and the concurrency tests"
cmake -S . -B build/tsan -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DLANTORA_SANITIZE=thread -DLANTORA_BENCH=OFF >/dev/null
cmake --build build/tsan -j "$jobs" --target "${libraries[@]}" "${tsan_tests[@]}"
echo "== concurrency tests under ThreadSanitizer"
# platform_sync_analysis_test: the annotations are live (an unguarded read
# does not compile).
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build/tsan --output-on-failure --timeout 900 -j "$jobs" \
  -R "^($(IFS='|'; echo "${tsan_tests[*]}")|platform_sync_analysis_test)\$"

echo "== short libFuzzer run of every fuzz target"
# A finding is printed with its input under build/fuzz/artifacts-TARGET/.
scripts/fuzz.sh --all "${LANTORA_FUZZ_SECONDS:-20}"
