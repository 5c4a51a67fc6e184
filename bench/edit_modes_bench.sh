#!/usr/bin/env bash
# Compares tessel's archive-editing and checking modes with GNU tar on the
# same archive: --delete of members spread through it, -A of two archives,
# and -d against the unchanged tree. Each command runs alternately several
# times on a fresh copy; the best time of each and the ratio tessel/tar are
# printed (target: ratio <= 1.1).
#
# Usage: bench/edit_modes_bench.sh [path/to/tessel] [rounds]
# Run by hand; it is not part of the test suite.
set -euo pipefail

TESSEL=${1:-${CORVEX_BINARY_DIR:-build}/tar/tessel}
ROUNDS=${2:-5}
GNUTAR=${GNUTAR:-tar}

die() { echo "edit_modes_bench: $*" >&2; exit 1; }
[ -x "$TESSEL" ] || die "no tessel program at '$TESSEL' (give its path as the first argument)"
TESSEL=$(realpath "$TESSEL")
command -v "$GNUTAR" >/dev/null || die "GNU tar ('$GNUTAR') is not installed"

WORK=$(mktemp -d /tmp/edit_modes_bench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT

# The tree: ~300 MB in 20 directories of many small files and a few large.
python3 - "$WORK/tree" <<'PY'
import os, random, sys
root = sys.argv[1]
rnd = random.Random(2026)
for d in range(20):
    sub = os.path.join(root, "dir%02d" % d)
    os.makedirs(sub)
    for f in range(200):
        open(os.path.join(sub, "small%03d" % f), "wb").write(rnd.randbytes(rnd.choice([100, 3000, 20000])))
    open(os.path.join(sub, "big"), "wb").write(rnd.randbytes(12_000_000))
PY
(cd "$WORK" && "$GNUTAR" -cf base.tar tree && "$GNUTAR" -cf half1.tar tree/dir0* && "$GNUTAR" -cf half2.tar tree/dir1*)

now() { date +%s.%N; }
best() { # best <current-best> <candidate>
  python3 -c "import sys; a,b=sys.argv[1],float(sys.argv[2]); print(b if a=='' or b<float(a) else a)" "$1" "$2"
}
time_cmd() { # time_cmd <command...>: prints elapsed seconds; a status of 1 from -d is a difference
  local t0 t1
  t0=$(now)
  "$@" >/dev/null 2>&1 || die "command failed: $*"
  t1=$(now)
  python3 -c "import sys; print(float(sys.argv[2]) - float(sys.argv[1]))" "$t0" "$t1"
}

victims="tree/dir03 tree/dir07/big tree/dir11 tree/dir19/small1*"
delete_with() { cp "$WORK/base.tar" "$WORK/$2.tar" && (cd "$WORK" && "$1" --wildcards --delete -f "$2.tar" $victims); }
concat_with() { cp "$WORK/half1.tar" "$WORK/$2.tar" && (cd "$WORK" && "$1" -Af "$2.tar" half2.tar); }
diff_with() { (cd "$WORK" && "$1" -df base.tar); }

declare -A t
for ((i = 1; i <= ROUNDS; i++)); do
  for job in delete concat diff; do
    t[$job.tessel]=$(best "${t[$job.tessel]:-}" "$(time_cmd ${job}_with "$TESSEL" mine)")
    t[$job.tar]=$(best "${t[$job.tar]:-}" "$(time_cmd ${job}_with "$GNUTAR" theirs)")
  done
done

# Sanity: the edited archives hold the same members as GNU tar's.
for job in delete concat; do
  "${job}_with" "$TESSEL" mine && "${job}_with" "$GNUTAR" theirs
  cmp -s <("$GNUTAR" -tf "$WORK/mine.tar") <("$GNUTAR" -tf "$WORK/theirs.tar") ||
    die "$job: tessel's archive lists differently from GNU tar's"
done

for job in delete concat diff; do
  python3 -c "import sys; a,b=float(sys.argv[2]),float(sys.argv[3]); print('%-7s tessel %.3fs  tar %.3fs  ratio %.2f' % (sys.argv[1], a, b, a / b))" \
    "$job" "${t[$job.tessel]}" "${t[$job.tar]}"
done
