#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the unit and root tests,
# the ThreadSanitizer and AddressSanitizer builds of the labelled tests, and a short
# run of every fuzz target. Tests labelled root skip themselves when not run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)

scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
# The sanitizer and fuzz builds keep line tables only, at -O1: reports still name file and line,
# and the builds take much less time on a small machine.
light=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" -DVELMORA_BENCH=OFF)
scripts/build.sh build-tsan "${light[@]}" -DVELMORA_SANITIZE=thread
scripts/build.sh build-asan "${light[@]}" -DVELMORA_SANITIZE=address
scripts/build.sh build-fuzz "${light[@]}" -DVELMORA_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++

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
