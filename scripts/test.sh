#!/usr/bin/env bash
# Builds and runs every test: the unit and interoperability tests in a
# release build, again under AddressSanitizer + UndefinedBehaviorSanitizer,
# then each libFuzzer target for a short fixed time. Any failure fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
jobs=$(nproc 2>/dev/null || echo 2)
fuzz_seconds=${CORVEX_FUZZ_SECONDS:-15}

echo "== release build and tests"
bash scripts/build.sh "$root/build-test" -DCMAKE_BUILD_TYPE=Release
(cd build-test && ctest --output-on-failure -j"$jobs")

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build and tests"
bash scripts/build.sh "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DCORVEX_SANITIZE=ON
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure -j"$jobs")

echo "== fuzz targets (${fuzz_seconds}s each)"
CC=clang CXX=clang++ bash scripts/build.sh "$root/build-fuzz" -DCMAKE_BUILD_TYPE=Debug \
  -DCORVEX_FUZZ=ON -DCORVEX_TESTS=OFF
shopt -s nullglob
for fuzzer in build-fuzz/fuzz/*_fuzzer; do
  name=$(basename "$fuzzer" _fuzzer)
  corpus=$(mktemp -d)
  if [ -d "fuzz/corpus/$name" ]; then cp -r "fuzz/corpus/$name/." "$corpus/"; fi
  echo "-- $name"
  "$fuzzer" -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -timeout=10 \
    -print_final_stats=0 "$corpus" >"build-fuzz/$name.log" 2>&1 || {
      tail -50 "build-fuzz/$name.log"; echo "fuzz target $name failed"; exit 1; }
  rm -rf "$corpus"
done
echo "all tests passed"
