#!/usr/bin/env bash
# Random access on seekable archives: how much of a 2 GiB zip or ISO image
# tessel reads to list it or to take out its last member, and how long the
# listing takes against the peers.
#
#   - a 2 GiB zip (Info-ZIP, stored) of eight 256 MiB files and 2,000 small
#     ones, the small member "last.txt" at the end;
#   - a 2 GiB ISO9660 image (genisoimage -R) of the same tree.
#
# For each: the bytes read from the kernel (rchar) by `tessel -tf`, by
# `tessel -xf ARCHIVE last.txt` (zip), and by the peers' listings, against
# the archive size (target: tessel under 1%); then the listing time of
# tessel, `unzip -l` and `7zz l`, alternately over several rounds, the best of
# each and the ratios tessel/peer.
#
# Usage: bench/seek_bench.sh [path/to/build-dir] [rounds]
# Environment: BENCH_TMP (default /tmp; needs about 4.5 GiB free).
# Run by hand; it is not part of the test suite.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
SOURCE_DIR=$(dirname "$HERE")
BUILD=${1:-${CORVEX_BINARY_DIR:-$SOURCE_DIR/build}}
ROUNDS=${2:-5}
TESSEL=$BUILD/tar/tessel

die() { echo "seek_bench: $*" >&2; exit 1; }
. "$HERE/bench_common.sh"
[ -x "$TESSEL" ] || die "no tessel at $TESSEL"
for tool in zip unzip genisoimage python3; do
  command -v "$tool" >/dev/null || die "$tool is needed"
done
SEVEN=$(command -v 7zz || true)

WORK=$(mktemp -d "${BENCH_TMP:-/tmp}/seek_bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

# The tree: one 256 MiB file of random bytes and seven hard links to it
# (each archived as a full copy), small files, and the last member.
mkdir -p "$WORK/tree/big" "$WORK/tree/small"
head -c $((256 << 20)) /dev/urandom > "$WORK/tree/big/0.bin"
for i in 1 2 3 4 5 6 7; do ln "$WORK/tree/big/0.bin" "$WORK/tree/big/$i.bin"; done
python3 - "$WORK/tree/small" <<'PY'
import os, sys
for i in range(2000):
    with open(os.path.join(sys.argv[1], "f%04d.txt" % i), "w") as f:
        f.write("small file %d\n" % i * 20)
PY
echo "the last member" > "$WORK/tree/last.txt"

(cd "$WORK/tree" && zip -q0r "$WORK/big.zip" big small && zip -q0 "$WORK/big.zip" last.txt)
# -no-cache-inodes: every link its own extent, so the image is really 2 GiB.
genisoimage -quiet -R -no-cache-inodes -o "$WORK/big.iso" "$WORK/tree"

seconds() { # seconds <command...>: wall time of one run
  python3 - "$@" <<'PY'
import subprocess, sys, time
start = time.monotonic()
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
print("%.4f" % (time.monotonic() - start))
PY
}

best() { python3 -c "import sys; v=[float(x) for x in sys.argv[1:] if x]; print('%.4f' % min(v))" "$@"; }
ratio() { python3 -c "import sys; print('%.2f' % (float(sys.argv[1]) / float(sys.argv[2])))" "$1" "$2"; }
share() { python3 -c "import sys; print('%.4f%%' % (100.0 * int(sys.argv[1]) / int(sys.argv[2])))" "$1" "$2"; }

zip_size=$(stat -c %s "$WORK/big.zip")
iso_size=$(stat -c %s "$WORK/big.iso")
echo "zip: $zip_size bytes; iso: $iso_size bytes"

mkdir -p "$WORK/out"
r_list_zip=$(rchar "$TESSEL" -tf "$WORK/big.zip")
r_last_zip=$(cd "$WORK/out" && rchar "$TESSEL" -xf "$WORK/big.zip" last.txt)
cmp -s "$WORK/out/last.txt" "$WORK/tree/last.txt" || die "last.txt extracted wrongly"
r_unzip=$(rchar unzip -l "$WORK/big.zip")
r_list_iso=$(rchar "$TESSEL" -tf "$WORK/big.iso")
echo "bytes read (share of the archive):"
echo "  tessel -tf zip          $r_list_zip ($(share "$r_list_zip" "$zip_size"))"
echo "  tessel -xf zip last.txt $r_last_zip ($(share "$r_last_zip" "$zip_size"))"
echo "  unzip -l                $r_unzip ($(share "$r_unzip" "$zip_size"))"
echo "  tessel -tf iso          $r_list_iso ($(share "$r_list_iso" "$iso_size"))"
if [ -n "$SEVEN" ]; then
  r_7z_zip=$(rchar "$SEVEN" l "$WORK/big.zip")
  r_7z_iso=$(rchar "$SEVEN" l "$WORK/big.iso")
  echo "  7zz l zip               $r_7z_zip ($(share "$r_7z_zip" "$zip_size"))"
  echo "  7zz l iso               $r_7z_iso ($(share "$r_7z_iso" "$iso_size"))"
fi

t_zip="" t_unzip="" t_7z_zip="" t_iso="" t_7z_iso=""
for _ in $(seq "$ROUNDS"); do
  t_zip="$t_zip $(seconds "$TESSEL" -tf "$WORK/big.zip")"
  t_unzip="$t_unzip $(seconds unzip -l "$WORK/big.zip")"
  t_iso="$t_iso $(seconds "$TESSEL" -tf "$WORK/big.iso")"
  if [ -n "$SEVEN" ]; then
    t_7z_zip="$t_7z_zip $(seconds "$SEVEN" l "$WORK/big.zip")"
    t_7z_iso="$t_7z_iso $(seconds "$SEVEN" l "$WORK/big.iso")"
  fi
done
b_zip=$(best $t_zip) b_unzip=$(best $t_unzip) b_iso=$(best $t_iso)
echo "listing, best of $ROUNDS (s):"
echo "  zip: tessel $b_zip, unzip -l $b_unzip, ratio tessel/unzip $(ratio "$b_zip" "$b_unzip")"
if [ -n "$SEVEN" ]; then
  b_7z_zip=$(best $t_7z_zip) b_7z_iso=$(best $t_7z_iso)
  echo "  zip: 7zz l $b_7z_zip, ratio tessel/7zz $(ratio "$b_zip" "$b_7z_zip")"
  echo "  iso: tessel $b_iso, 7zz l $b_7z_iso, ratio tessel/7zz $(ratio "$b_iso" "$b_7z_iso")"
else
  echo "  iso: tessel $b_iso"
fi
