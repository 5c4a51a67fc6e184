#!/usr/bin/env bash
# Extraction side by side with GNU tar: `tessel -xf` vs `tar -xf`, each into a
# fresh directory, on three archives made by GNU tar:
#   small  15,000 files of 0-4 KiB in 150 directories   (goal: ratio <= 0.6)
#   large  4 files of 64 MiB, no compression             (goal: ratio <= 0.5)
#   empty  300,000 empty files in 300 directories        (goal: ratio <= 0.5)
# The two programs run alternately ROUNDS times each (the page cache is warm
# after the first round); the median wall time of each and the ratio
# tessel/tar are printed, then the peak memory (maximum resident set, from
# /usr/bin/time -v) of one more run of each. tessel runs with its default
# thread setting unless TESSEL_ARGS says otherwise (e.g. "--threads=1", once
# the option exists).
#
# Usage: bench/extract_bench.sh [path/to/build-dir] [rounds]
#   Build with -DCMAKE_BUILD_TYPE=Release for meaningful numbers.
# Environment: GNUTAR (default tar), TESSEL_ARGS, BENCH_TMP (default /tmp;
#   needs about 1 GiB free).
# Run by hand; it is not part of the test suite.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
SOURCE_DIR=$(dirname "$HERE")
BUILD=${1:-${CORVEX_BINARY_DIR:-$SOURCE_DIR/build}}
ROUNDS=${2:-5}
GNUTAR=${GNUTAR:-tar}
TESSEL=$BUILD/tar/tessel
read -r -a TESSEL_EXTRA <<<"${TESSEL_ARGS:-}"

die() { echo "extract_bench: $*" >&2; exit 1; }
. "$HERE/bench_common.sh"
bench_need_tar_peers extract_bench

WORK=$(mktemp -d "${BENCH_TMP:-/tmp}/extract_bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

python3 - "$WORK" <<'PY'
import os, random, sys
work = sys.argv[1]
rnd = random.Random(2026)
chunk = bytes(rnd.getrandbits(8) for _ in range(1 << 16))

root = os.path.join(work, "small")
for d in range(150):
    sub = os.path.join(root, "dir%03d" % d)
    os.makedirs(sub)
    for f in range(100):
        size = rnd.randint(0, 4096)
        start = rnd.randint(0, len(chunk) - size)
        with open(os.path.join(sub, "file%03d.dat" % f), "wb") as out:
            out.write(chunk[start:start + size])

root = os.path.join(work, "large")
os.makedirs(root)
for f in range(4):
    with open(os.path.join(root, "big%d.bin" % f), "wb") as out:
        for _ in range(64 * 16):
            out.write(os.urandom(1 << 16))

root = os.path.join(work, "empty")
for d in range(300):
    sub = os.path.join(root, "dir%03d" % d)
    os.makedirs(sub)
    for f in range(1000):
        open(os.path.join(sub, "e%04d" % f), "wb").close()
PY

for set in small large empty; do
  "$GNUTAR" -C "$WORK/$set" -cf "$WORK/$set.tar" .
  rm -rf "${WORK:?}/$set"
done

# Seconds of one extraction of archive $2 by program $1 ("tessel" or "tar")
# into a fresh directory; the removal of the directory is not timed.
one_run() {
  local program=$1 archive=$2 out=$WORK/out
  rm -rf "$out"
  mkdir "$out"
  local start end
  start=$(date +%s.%N)
  if [ "$program" = tessel ]; then
    "$TESSEL" "${TESSEL_EXTRA[@]}" -xf "$archive" -C "$out"
  else
    "$GNUTAR" -xf "$archive" -C "$out"
  fi
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

peak_kib() {
  local out=$WORK/out
  rm -rf "$out"
  mkdir "$out"
  /usr/bin/time -v "$@" -C "$out" 2>&1 >/dev/null | awk -F: '/Maximum resident set size/ { gsub(/ /, "", $2); print $2 }'
}

printf '%-8s %12s %12s %8s %8s %14s %14s\n' set "tessel(s)" "tar(s)" ratio goal "tessel(KiB)" "tar(KiB)"
for set in small large empty; do
  archive=$WORK/$set.tar
  : >"$WORK/t.times"
  : >"$WORK/g.times"
  for _ in $(seq "$ROUNDS"); do
    one_run tessel "$archive" >>"$WORK/t.times"
    one_run tar "$archive" >>"$WORK/g.times"
  done
  t=$(median <"$WORK/t.times")
  g=$(median <"$WORK/g.times")
  ratio=$(echo "$t / $g" | bc -l)
  case $set in small) goal=0.6 ;; *) goal=0.5 ;; esac
  tm=$(peak_kib "$TESSEL" "${TESSEL_EXTRA[@]}" -xf "$archive")
  gm=$(peak_kib "$GNUTAR" -xf "$archive")
  printf '%-8s %12.3f %12.3f %8.2f %8s %14s %14s\n' "$set" "$t" "$g" "$ratio" "$goal" "$tm" "$gm"
done
rm -rf "$WORK/out"
