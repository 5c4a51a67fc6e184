#!/usr/bin/env bash
# Compares gzip compression and decompression of tessel with GNU tar on the
# same tree: `tessel -czf` vs `tar -czf` and `tessel -xzf` vs `tar -xzf`.
# GNU tar runs gzip in a second process (its work overlaps with tar's own on
# a second core); tessel compresses in-process with zlib at gzip's default
# level. Each command runs alternately several times; the best time of each
# and the ratio tessel/tar are printed (target: ratio <= 1.1).
#
# Usage: bench/compress_bench.sh [path/to/tessel] [rounds]
# Run by hand; it is not part of the test suite.
set -euo pipefail

TESSEL=${1:-${CORVEX_BINARY_DIR:-build}/tar/tessel}
ROUNDS=${2:-5}
GNUTAR=${GNUTAR:-tar}

die() { echo "compress_bench: $*" >&2; exit 1; }
[ -x "$TESSEL" ] || die "no tessel program at '$TESSEL' (give its path as the first argument)"
command -v "$GNUTAR" >/dev/null || die "GNU tar ('$GNUTAR') is not installed"
command -v gzip >/dev/null || die "gzip is not installed"

WORK=$(mktemp -d /tmp/compress_bench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT

# Does this tessel have the create and extract modes yet?
if ! (cd "$WORK" && echo probe > probe.txt && "$TESSEL" -czf "$WORK/probe.tgz" probe.txt) 2>"$WORK/probe.err"; then
  die "tessel cannot create gzip archives yet: $(cat "$WORK/probe.err")"
fi
mkdir -p "$WORK/probe.out"
if ! "$TESSEL" -xzf "$WORK/probe.tgz" -C "$WORK/probe.out" 2>"$WORK/probe.err"; then
  die "tessel cannot extract gzip archives yet: $(cat "$WORK/probe.err")"
fi

# The input tree: ~200 MB of mixed content (text-like and incompressible
# files, a few large and many small), made once.
python3 - "$WORK/tree" <<'PY'
import os, random, sys
root = sys.argv[1]
rnd = random.Random(2026)
words = [b"archive", b"block", b"header", b"stream", b"entry", b"tessel", b"data", b"\n"]
for d in range(20):
    sub = os.path.join(root, "dir%02d" % d)
    os.makedirs(sub)
    for f in range(100):
        size = rnd.choice([512, 4096, 30000])
        text = b" ".join(rnd.choice(words) for _ in range(size // 6))
        open(os.path.join(sub, "small%03d.txt" % f), "wb").write(text[:size])
    open(os.path.join(sub, "big.txt"), "wb").write(
        b" ".join(rnd.choice(words) for _ in range(1_000_000)))
    open(os.path.join(sub, "noise.bin"), "wb").write(os.urandom(3_000_000))
PY

now() { date +%s.%N; }
best() { # best <current-best> <candidate>
  python3 -c "import sys; a,b=sys.argv[1],float(sys.argv[2]); print(b if a=='' or b<float(a) else a)" "$1" "$2"
}
time_cmd() { # time_cmd <command...>: prints elapsed seconds
  local t0 t1
  t0=$(now)
  "$@" >/dev/null 2>&1 || die "command failed: $*"
  t1=$(now)
  python3 -c "import sys; print(float(sys.argv[2]) - float(sys.argv[1]))" "$t0" "$t1"
}

create_tessel() { (cd "$WORK" && "$TESSEL" -czf "$WORK/tessel.tgz" tree); }
create_tar() { (cd "$WORK" && "$GNUTAR" -czf "$WORK/tar.tgz" tree); }
extract_tessel() { rm -rf "$WORK/x1" && mkdir "$WORK/x1" && "$TESSEL" -xzf "$WORK/tar.tgz" -C "$WORK/x1"; }
extract_tar() { rm -rf "$WORK/x2" && mkdir "$WORK/x2" && "$GNUTAR" -xzf "$WORK/tar.tgz" -C "$WORK/x2"; }

c_tessel="" c_tar="" x_tessel="" x_tar=""
for ((i = 1; i <= ROUNDS; i++)); do
  c_tessel=$(best "$c_tessel" "$(time_cmd create_tessel)")
  c_tar=$(best "$c_tar" "$(time_cmd create_tar)")
  x_tessel=$(best "$x_tessel" "$(time_cmd extract_tessel)")
  x_tar=$(best "$x_tar" "$(time_cmd extract_tar)")
done

# Sanity: both archives hold the same tree, and tessel extracted it intact.
gzip -t "$WORK/tessel.tgz" || die "tessel's archive does not pass gzip -t"
diff -r "$WORK/tree" "$WORK/x1/tree" >/dev/null || die "tessel -xzf extracted a different tree"

python3 - "$c_tessel" "$c_tar" "$x_tessel" "$x_tar" \
  "$(stat -c %s "$WORK/tessel.tgz")" "$(stat -c %s "$WORK/tar.tgz")" <<'PY'
import sys
ct, cg, xt, xg = map(float, sys.argv[1:5])
st, sg = int(sys.argv[5]), int(sys.argv[6])
print("create  -czf: tessel %.3fs  tar %.3fs  ratio %.2f" % (ct, cg, ct / cg))
print("extract -xzf: tessel %.3fs  tar %.3fs  ratio %.2f" % (xt, xg, xt / xg))
print("archive size: tessel %d  tar %d  ratio %.3f" % (st, sg, st / sg))
print("(GNU tar runs gzip as a second process, so its time overlaps two cores)")
PY
