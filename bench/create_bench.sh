#!/bin/sh
# tessel -c against GNU tar -c, and against reading the same bytes.
#
# Input: 20,000 small files (0 to 4 KiB, 100 per directory) and 3 files of
# 64 MiB, made once in a temporary directory. Each round, run alternately on a
# warm page cache:
#   tessel -cf OUT tree     vs  tar -cf OUT tree      (archive to a file)
#   tessel -cf - tree | cat >/dev/null  vs  cat of every file >/dev/null
#   tessel -cf OUT --sort=name ...  vs  tar -cf OUT --sort=name ...
#     (the reproducible set: --sort=name --mtime=@0 --owner=0 --group=0
#     --numeric-owner)
# The best time of each is printed with the ratios. Run by hand:
#   bench/create_bench.sh [BUILD_DIR]     (a Release build gives fair numbers)
set -eu
src_dir=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src_dir/build}
tessel=$build/tar/tessel
[ -x "$tessel" ] || { echo "no $tessel: build the tessel target first" >&2; exit 1; }
command -v tar > /dev/null || { echo "GNU tar is needed as the peer" >&2; exit 1; }
rounds=${ROUNDS:-5}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
tree=$work/tree
mkdir "$tree"
python3 - "$tree" <<'EOF'
import os, random, sys
root = sys.argv[1]
rng = random.Random(1)
for i in range(20000):
    d = os.path.join(root, "small", "d%03d" % (i // 100))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d" % i), "wb") as f:
        f.write(rng.randbytes(rng.randrange(0, 4097)))
big = os.path.join(root, "big")
os.makedirs(big)
chunk = rng.randbytes(1 << 20)
for i in range(3):
    with open(os.path.join(big, "b%d" % i), "wb") as f:
        for _ in range(64):
            f.write(chunk)
EOF
find "$tree" -type f > "$work/files"
bytes=$(du -sb "$tree" | cut -f1)

now() { date +%s.%N; }
elapsed() { awk -v s="$1" -v e="$2" 'BEGIN { print e - s }'; }
smaller() { awk -v a="$1" -v b="$2" 'BEGIN { print (a < b) ? a : b }'; }

# One untimed pass to warm the cache.
tar -cf /dev/null "$tree" > /dev/null 2>&1 || true
xargs cat < "$work/files" > /dev/null

repro="--sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner"
best_tessel=999999; best_tar=999999; best_pipe=999999; best_cat=999999
best_tessel_sorted=999999; best_tar_sorted=999999
round=1
while [ "$round" -le "$rounds" ]; do
  rm -f "$work/a.tar" "$work/b.tar"
  t0=$(now); "$tessel" -cf "$work/a.tar" -C "$work" tree; t1=$(now)
  tar -cf "$work/b.tar" -C "$work" tree; t2=$(now)
  "$tessel" -cf - -C "$work" tree | cat > /dev/null; t3=$(now)
  xargs cat < "$work/files" > /dev/null; t4=$(now)
  # shellcheck disable=SC2086
  "$tessel" -cf "$work/a.tar" $repro -C "$work" tree; t5=$(now)
  # shellcheck disable=SC2086
  tar -cf "$work/b.tar" $repro -C "$work" tree; t6=$(now)
  best_tessel_sorted=$(smaller "$(elapsed "$t4" "$t5")" "$best_tessel_sorted")
  best_tar_sorted=$(smaller "$(elapsed "$t5" "$t6")" "$best_tar_sorted")
  best_tessel=$(smaller "$(elapsed "$t0" "$t1")" "$best_tessel")
  best_tar=$(smaller "$(elapsed "$t1" "$t2")" "$best_tar")
  best_pipe=$(smaller "$(elapsed "$t2" "$t3")" "$best_pipe")
  best_cat=$(smaller "$(elapsed "$t3" "$t4")" "$best_cat")
  round=$((round + 1))
done

awk -v a="$best_tessel" -v b="$best_tar" -v p="$best_pipe" -v c="$best_cat" -v n="$bytes" \
    -v s="$best_tessel_sorted" -v g="$best_tar_sorted" 'BEGIN {
  mib = n / 1048576
  printf "input: 20000 small files + 3 x 64 MiB, %.0f MiB\n", mib
  printf "tessel -cf FILE:        %.3f s\n", a
  printf "tar -cf FILE:           %.3f s\n", b
  printf "ratio tessel/tar:       %.2f  (target <= 1.0)\n", a / b
  printf "tessel -cf - | cat:     %.3f s\n", p
  printf "cat of every file:      %.3f s\n", c
  printf "ratio tessel/read:      %.2f  (target <= 1.3)\n", p / c
  printf "tessel, reproducible:   %.3f s\n", s
  printf "tar, reproducible:      %.3f s\n", g
  printf "ratio tessel/tar:       %.2f  (target <= 1.0)\n", s / g
}'
