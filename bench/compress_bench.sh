#!/usr/bin/env bash
# Compares tessel's in-process compressors with GNU tar driving the peer
# programs, on one mixed tree, in one run:
#
#   tessel --threads=1 --zstd -cf   vs  tar -I zstd -cf          (same level, one core)
#   tessel --zstd -cf               vs  tar -I 'zstd -T0' -cf    (all cores)
#   tessel -tf x.tar.zst            vs  tar -I zstd -tf
#   tessel -cJf                     vs  tar -I 'xz -T0' -cf
#   tessel -czf                     vs  tar -I pigz -cf          (time and size)
#   tessel -tzf pigz.tgz            vs  tar -I pigz -tf          (ISA-L inflate when built in)
#
# Each pair runs alternately ROUNDS times; the medians and the ratio
# tessel/peer are printed, with the archive sizes where they matter.
#
# Usage: bench/compress_bench.sh [path/to/tessel] [rounds] [tree size in MiB]
# Run by hand (it takes minutes); it is not part of the test suite.
set -euo pipefail

TESSEL=${1:-${CORVEX_BINARY_DIR:-build}/tar/tessel}
ROUNDS=${2:-3}
SIZE_MB=${3:-1024}
GNUTAR=${GNUTAR:-tar}

die() { echo "compress_bench: $*" >&2; exit 1; }
[ -x "$TESSEL" ] || die "no tessel program at '$TESSEL' (give its path as the first argument)"
TESSEL=$(realpath "$TESSEL")
for tool in "$GNUTAR" zstd xz pigz python3; do
  command -v "$tool" >/dev/null || die "$tool is not installed"
done

WORK=$(mktemp -d /tmp/compress_bench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT

python3 - "$TESSEL" "$ROUNDS" "$SIZE_MB" "$GNUTAR" "$WORK" <<'PY'
import os, random, statistics, subprocess, sys, time

tessel, rounds, size_mb, gnutar, work = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]

# The tree: text-like files (a small vocabulary, so they compress well),
# incompressible ones and many small ones; about SIZE_MB MiB in all.
root = os.path.join(work, "tree")
rnd = random.Random(2026)
words = [w.encode() for w in "archive block header stream entry tessel data record the of and to in".split()]
per_dir = 8 << 20
dirs = max(1, (size_mb << 20) // per_dir)
line = b" ".join(rnd.choice(words) for _ in range(4096)) + b"\n"
for d in range(dirs):
    sub = os.path.join(root, "dir%03d" % d)
    os.makedirs(sub)
    for f in range(40):
        size = rnd.choice([300, 2000, 9000])
        with open(os.path.join(sub, "small%02d.txt" % f), "wb") as out:
            out.write((line * 4)[rnd.randrange(1000):][:size])
    with open(os.path.join(sub, "text.txt"), "wb") as out:
        chunk = bytearray()
        while len(chunk) < 5 << 20:
            chunk += b" ".join(rnd.choice(words) for _ in range(2048)) + b"\n"
        out.write(chunk)
    with open(os.path.join(sub, "noise.bin"), "wb") as out:
        out.write(os.urandom(2 << 20) + bytes(600_000))


def run(cmd, **kw):
    t0 = time.perf_counter()
    subprocess.run(cmd, cwd=work, check=True, stdout=subprocess.DEVNULL, **kw)
    return time.perf_counter() - t0


def path(name):
    return os.path.join(work, name)


subprocess.run([gnutar, "-I", "pigz", "-cf", path("pigz.tgz"), "tree"], cwd=work, check=True)
subprocess.run([tessel, "--zstd", "-cf", path("list.tar.zst"), "tree"], cwd=work, check=True)

pairs = [
    ("zstd create, 1 thread", [tessel, "--threads=1", "--zstd", "-cf", path("t1.tzst"), "tree"],
     [gnutar, "-I", "zstd", "-cf", path("g1.tzst"), "tree"], ("t1.tzst", "g1.tzst")),
    ("zstd create, all cores", [tessel, "--zstd", "-cf", path("t.tzst"), "tree"],
     [gnutar, "-I", "zstd -T0", "-cf", path("g.tzst"), "tree"], ("t.tzst", "g.tzst")),
    ("zstd list", [tessel, "-tf", path("list.tar.zst")],
     [gnutar, "-I", "zstd", "-tf", path("list.tar.zst")], None),
    ("xz create, all cores", [tessel, "-cJf", path("t.txz"), "tree"],
     [gnutar, "-I", "xz -T0", "-cf", path("g.txz"), "tree"], ("t.txz", "g.txz")),
    ("gzip create, all cores", [tessel, "-czf", path("t.tgz"), "tree"],
     [gnutar, "-I", "pigz", "-cf", path("g.tgz"), "tree"], ("t.tgz", "g.tgz")),
    ("gzip list (pigz-made)", [tessel, "-tzf", path("pigz.tgz")],
     [gnutar, "-I", "pigz", "-tf", path("pigz.tgz")], None),
]

total = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(root) for f in fs)
print("tree: %.0f MiB in %d files; %d rounds, medians; %d cores" %
      (total / 2**20, sum(len(fs) for _, _, fs in os.walk(root)), rounds, os.cpu_count()))
print("%-26s %10s %10s %7s   %s" % ("work", "tessel s", "peer s", "ratio", "sizes tessel/peer"))
for label, mine, theirs, outputs in pairs:
    a, b = [], []
    for _ in range(rounds):
        a.append(run(mine))
        b.append(run(theirs))
    ma, mb = statistics.median(a), statistics.median(b)
    sizes = ""
    if outputs:
        sa, sb = (os.path.getsize(path(o)) for o in outputs)
        sizes = "%.1f / %.1f MiB = %.3fx" % (sa / 2**20, sb / 2**20, sa / sb)
    print("%-26s %10.3f %10.3f %6.2fx   %s" % (label, ma, mb, ma / mb, sizes))
PY
