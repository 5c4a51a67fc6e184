#!/bin/sh
# Write-path throughput: a 2 GiB restricted-pax archive of 8 members of
# 256 MiB, written through the library to /dev/null, against cat of the same
# bytes (the member content read 8 times) to /dev/null. Run by hand:
#   bench/write_bench.sh [BUILD_DIR]     (a Release build gives fair numbers)
set -eu
src_dir=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src_dir/build}
lib=$build/corvex/libcorvex.a
[ -f "$lib" ] || { echo "no $lib: build corvex_static first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
c++ -O2 -std=c++20 -I"$src_dir/corvex/include" "$src_dir/bench/write_bench.cpp" "$lib" \
  -lz -lbz2 -llzma -lxml2 -lcrypto -o "$work/write_bench"
head -c $((256 * 1024 * 1024)) /dev/urandom > "$work/member"
members=8
set -- ; i=0
while [ $i -lt $members ]; do set -- "$@" "$work/member"; i=$((i + 1)); done

now() { date +%s.%N; }
best_corvex=999999; best_cat=999999
for round in 1 2 3 4 5; do
  t0=$(now); "$work/write_bench" "$work/member" $members; t1=$(now)
  cat "$@" > /dev/null; t2=$(now)
  best_corvex=$(awk -v s="$t0" -v e="$t1" -v b="$best_corvex" 'BEGIN { d = e - s; print (d < b) ? d : b }')
  best_cat=$(awk -v s="$t1" -v e="$t2" -v b="$best_cat" 'BEGIN { d = e - s; print (d < b) ? d : b }')
done
awk -v c="$best_corvex" -v k="$best_cat" -v mib=$((members * 256)) 'BEGIN {
  printf "corvex write: %.3f s (%.0f MiB/s)\n", c, mib / c
  printf "cat:          %.3f s (%.0f MiB/s)\n", k, mib / k
  printf "ratio corvex/cat: %.2f\n", c / k
}'
