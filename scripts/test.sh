#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the unit and root tests,
# the ThreadSanitizer and AddressSanitizer builds of the labelled tests, and a short
# run of every fuzz target. Tests labelled root skip themselves when not run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)

scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
scripts/build.sh build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_SANITIZE=thread -DVELMORA_BENCH=OFF
scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_SANITIZE=address -DVELMORA_BENCH=OFF
scripts/build.sh build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_FUZZ=ON -DVELMORA_BENCH=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++

echo "== fuzz targets (short runs)"
for f in build-fuzz/fuzz/*_fuzz; do
  [ -x "$f" ] || continue
  corpus="fuzz/corpus/$(basename "$f")"
  mkdir -p "build-fuzz/corpus/$(basename "$f")"
  args=("build-fuzz/corpus/$(basename "$f")")
  [ -d "$corpus" ] && args+=("$corpus")
  "$f" -max_total_time="${FUZZ_SECONDS:-20}" -rss_limit_mb=2048 "${args[@]}" 2>&1 | tail -n 3
done

echo "== ThreadSanitizer tests"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --test-dir build-tsan --output-on-failure -j "$jobs"
echo "== AddressSanitizer tests"
ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1" ctest --test-dir build-asan --output-on-failure -j "$jobs"
echo "== all tests"
ctest --test-dir build --output-on-failure -j "$jobs"
