#!/usr/bin/env bash
# Compares listing and extracting an uncompressed archive with GNU tar:
# `tessel -tf` vs `tar -tf` and `tessel -xf` vs `tar -xf` on one archive made
# by GNU tar from 20,000 small files and a few 64 MiB files. Each command runs
# alternately several times; the best time of each and the ratio tessel/tar
# are printed (target: ratio <= 1.0). Then, once each:
#   - peak memory (maximum resident set) of every command, from /usr/bin/time -v;
#   - the bytes each lister read from the kernel (rchar), against the archive
#     size: a lister that seeks over data reads little more than the headers;
#   - bench/read_api_bench.cpp, compiled against the built library, reading
#     every header and all data through the API (vs `tar -xOf ... >/dev/null`)
#     and every header only (vs `tar -tf`), with its own rchar.
#
# Usage: bench/list_extract_bench.sh [path/to/build-dir] [rounds]
#   The build directory holds tar/tessel and corvex/libcorvex.a; build it with
#   -DCMAKE_BUILD_TYPE=Release for meaningful numbers.
# Environment: GNUTAR (default tar), CXX (default g++), BENCH_TMP (default /tmp;
#   needs about 1 GiB free).
# Run by hand; it is not part of the test suite.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
SOURCE_DIR=$(dirname "$HERE")
BUILD=${1:-${CORVEX_BINARY_DIR:-$SOURCE_DIR/build}}
ROUNDS=${2:-5}
GNUTAR=${GNUTAR:-tar}
CXX=${CXX:-g++}
TESSEL=$BUILD/tar/tessel
LIBRARY=$BUILD/corvex/libcorvex.a

die() { echo "list_extract_bench: $*" >&2; exit 1; }
. "$HERE/bench_common.sh"
bench_need_tar_peers list_extract_bench
[ -f "$LIBRARY" ] || die "no library at '$LIBRARY'"

WORK=$(mktemp -d "${BENCH_TMP:-/tmp}/list_extract_bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

# The read-API program, against the built static library.
"$CXX" -std=c++20 -O2 -I"$SOURCE_DIR/corvex/include" "$HERE/read_api_bench.cpp" "$LIBRARY" \
  -lz -lbz2 -llzma -lxml2 -lcrypto -o "$WORK/read_api_bench" || die "cannot build read_api_bench"

# The input: 20,000 small files of 100 bytes to 4 KiB in 200 directories, and
# three 64 MiB files.
python3 - "$WORK/tree" <<'PY'
import os, random, sys
root = sys.argv[1]
rnd = random.Random(2026)
chunk = bytes(rnd.getrandbits(8) for _ in range(65536))
for d in range(200):
    sub = os.path.join(root, "dir%03d" % d)
    os.makedirs(sub)
    for f in range(100):
        size = rnd.randint(100, 4096)
        start = rnd.randint(0, len(chunk) - size)
        with open(os.path.join(sub, "file%03d.dat" % f), "wb") as out:
            out.write(chunk[start:start + size])
big = os.urandom(1 << 20)
for n in range(3):
    with open(os.path.join(root, "big%d.bin" % n), "wb") as out:
        for _ in range(64):
            out.write(big)
PY
ARCHIVE=$WORK/bench.tar
(cd "$WORK" && "$GNUTAR" -cf "$ARCHIVE" tree) || die "GNU tar could not make the archive"
ARCHIVE_SIZE=$(stat -c %s "$ARCHIVE")

# Sanity before timing: same listing, same extracted tree.
"$GNUTAR" -tf "$ARCHIVE" >"$WORK/list.tar"
"$TESSEL" -tf "$ARCHIVE" >"$WORK/list.tessel" || die "tessel -tf failed"
cmp -s "$WORK/list.tar" "$WORK/list.tessel" || die "tessel -tf lists other names than tar -tf"
mkdir "$WORK/check" && "$TESSEL" -xf "$ARCHIVE" -C "$WORK/check" || die "tessel -xf failed"
diff -r "$WORK/tree" "$WORK/check/tree" >/dev/null || die "tessel -xf extracted a different tree"
rm -rf "$WORK/check"

seconds() { # seconds <command...>: elapsed wall time of one run
  python3 - "$@" <<'PY'
import subprocess, sys, time
t0 = time.perf_counter()
r = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
t1 = time.perf_counter()
if r.returncode != 0:
    sys.exit("command failed: %s" % " ".join(sys.argv[1:]))
print("%.6f" % (t1 - t0))
PY
}
best() { python3 -c "import sys; v=[float(x) for x in sys.argv[1:] if x]; print(min(v))" "$@"; }

fresh() { rm -rf "$WORK/$1" && mkdir "$WORK/$1"; }

t_tessel="" t_tar="" x_tessel="" x_tar="" api_data="" api_headers="" xo_tar=""
for ((i = 1; i <= ROUNDS; i++)); do
  t_tessel=$(best "$t_tessel" "$(seconds "$TESSEL" -tf "$ARCHIVE")")
  t_tar=$(best "$t_tar" "$(seconds "$GNUTAR" -tf "$ARCHIVE")")
  fresh x1; x_tessel=$(best "$x_tessel" "$(seconds "$TESSEL" -xf "$ARCHIVE" -C "$WORK/x1")")
  fresh x2; x_tar=$(best "$x_tar" "$(seconds "$GNUTAR" -xf "$ARCHIVE" -C "$WORK/x2")")
  api_headers=$(best "$api_headers" "$(seconds "$WORK/read_api_bench" headers "$ARCHIVE")")
  api_data=$(best "$api_data" "$(seconds "$WORK/read_api_bench" data "$ARCHIVE")")
  xo_tar=$(best "$xo_tar" "$(seconds "$GNUTAR" -xOf "$ARCHIVE")")
done
rm -rf "$WORK/x1" "$WORK/x2"

peak_kib() { # peak_kib <command...>: maximum resident set in KiB
  /usr/bin/time -v "$@" 2>&1 >/dev/null | sed -n 's/^\s*Maximum resident set size (kbytes): //p'
}
fresh x1; m_x_tessel=$(peak_kib "$TESSEL" -xf "$ARCHIVE" -C "$WORK/x1")
fresh x2; m_x_tar=$(peak_kib "$GNUTAR" -xf "$ARCHIVE" -C "$WORK/x2")
rm -rf "$WORK/x1" "$WORK/x2"
m_t_tessel=$(peak_kib "$TESSEL" -tf "$ARCHIVE")
m_t_tar=$(peak_kib "$GNUTAR" -tf "$ARCHIVE")
m_api=$(peak_kib "$WORK/read_api_bench" data "$ARCHIVE")

r_tessel=$(rchar "$TESSEL" -tf "$ARCHIVE")
r_tar=$(rchar "$GNUTAR" -tf "$ARCHIVE")
api_headers_line=$("$WORK/read_api_bench" headers "$ARCHIVE")
api_data_line=$("$WORK/read_api_bench" data "$ARCHIVE")

python3 - "$ARCHIVE_SIZE" "$t_tessel" "$t_tar" "$x_tessel" "$x_tar" "$api_headers" "$api_data" "$xo_tar" \
  "$m_t_tessel" "$m_t_tar" "$m_x_tessel" "$m_x_tar" "$m_api" "$r_tessel" "$r_tar" \
  "$api_headers_line" "$api_data_line" <<'PY'
import sys
a = sys.argv[1:]
size = int(a[0])
tt, tg, xt, xg, ah, ad, xog = map(float, a[1:8])
mtt, mtg, mxt, mxg, mapi = map(int, a[8:13])
rt, rg = int(a[13]), int(a[14])
print("archive: %.1f MiB, 20,000 small files + 3 x 64 MiB" % (size / 1048576))
print("list    -tf:  tessel %.3fs  tar %.3fs  ratio %.2f" % (tt, tg, tt / tg))
print("extract -xf:  tessel %.3fs  tar %.3fs  ratio %.2f" % (xt, xg, xt / xg))
print("API headers only: %.3fs  vs tar -tf %.3fs   ratio %.2f" % (ah, tg, ah / tg))
print("API all data:     %.3fs  vs tar -xOf %.3fs  ratio %.2f" % (ad, xog, ad / xog))
print("peak memory (max RSS): tessel -tf %d KiB, tar -tf %d KiB; tessel -xf %d KiB, tar -xf %d KiB;"
      " API data %d KiB" % (mtt, mtg, mxt, mxg, mapi))
print("bytes read while listing: tessel %.1f MiB (%.1f%% of the archive), tar %.1f MiB (%.1f%%)"
      % (rt / 1048576, 100 * rt / size, rg / 1048576, 100 * rg / size))
print("  never read by tessel -tf: %.1f MiB (the three large members hold 192.0 MiB of data; the"
      " small members' data shares 10240-byte records with their headers)" % ((size - rt) / 1048576))
print("read_api_bench " + a[15])
print("read_api_bench " + a[16])
PY
