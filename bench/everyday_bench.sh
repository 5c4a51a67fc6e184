#!/usr/bin/env bash
# The everyday paths side by side with GNU tar, one table.
#
# Data sets, made once in a temporary directory:
#   small  15,000 files of 0-4 KiB in 150 directories
#   big    4 files of 64 MiB
#   text   96 MiB of word text in 24 files, archived by GNU tar, compressed by pigz
#   empty  300,000 empty files in 300 directories
# Each row runs tessel and the peer alternately ROUNDS times (default 5) on a
# warm page cache and prints the median of each, the ratio tessel/peer and the
# goal. Archives are written to real files (GNU tar skips reading file data
# when the archive is /dev/null). Peak memory (maximum resident set) comes from
# one more run of each command under /usr/bin/time.
#
# Usage: bench/everyday_bench.sh [BUILD_DIR]    (a Release build gives fair numbers)
# Environment: ROUNDS (default 5), BENCH_TMP (default /tmp; needs about 1.5 GiB),
#   GNUTAR (default tar), ONLY (comma-separated row names to run, default all).
# Run by hand; it is not part of the test suite.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
tessel=$(cd "$build" && pwd)/tar/tessel
[ -x "$tessel" ] || { echo "no $tessel: build the tessel target first" >&2; exit 1; }
gnutar=${GNUTAR:-tar}
command -v "$gnutar" > /dev/null || { echo "GNU tar is needed as the peer" >&2; exit 1; }
command -v pigz > /dev/null || { echo "pigz is needed for the text data set" >&2; exit 1; }

work=$(mktemp -d "${BENCH_TMP:-/tmp}/everyday.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

python3 - "$tessel" "$gnutar" "$work" "${ROUNDS:-5}" "${ONLY:-}" <<'EOF'
import os, random, shutil, statistics, subprocess, sys, time

tessel, gnutar, work, rounds, only = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
rng = random.Random(20)

def make_small(root):
    for d in range(150):
        sub = os.path.join(root, "d%03d" % d)
        os.makedirs(sub)
        for i in range(100):
            with open(os.path.join(sub, "f%03d" % i), "wb") as f:
                f.write(rng.randbytes(rng.randrange(0, 4097)))

def make_big(root):
    os.makedirs(root)
    chunk = rng.randbytes(1 << 20)
    for i in range(4):
        with open(os.path.join(root, "b%d" % i), "wb") as f:
            for k in range(64):
                f.write(chunk[k:] + chunk[:k])

def make_text(root):
    os.makedirs(root)
    words = ["%s%d" % (w, n) for w in ("alpha", "bravo", "charlie", "delta", "echo", "fox",
                                       "golf", "hotel", "india", "juliet", "kilo", "lima")
             for n in range(50)]
    for i in range(24):
        with open(os.path.join(root, "t%02d.txt" % i), "w") as f:
            size = 0
            while size < 4 << 20:
                line = " ".join(rng.choice(words) for _ in range(12)) + "\n"
                f.write(line)
                size += len(line)

def make_empty(root):
    for d in range(300):
        sub = os.path.join(root, "d%03d" % d)
        os.makedirs(sub)
        for i in range(1000):
            open(os.path.join(sub, "e%04d" % i), "wb").close()

def run(argv, cwd=work):
    """Runs argv; returns its wall-clock seconds."""
    start = time.perf_counter()
    code = subprocess.call(argv, cwd=cwd, stdout=subprocess.DEVNULL)
    seconds = time.perf_counter() - start
    if code != 0:
        sys.exit("failed (%d): %s" % (code, " ".join(argv)))
    return seconds

def peak_kib(argv, cwd=work):
    """Peak resident set of one run of argv in KiB, measured by /usr/bin/time
    (a small process that forks before the command is executed, so the figure
    is the command's own), or None without it."""
    if not os.access("/usr/bin/time", os.X_OK):
        return None
    report = os.path.join(work, "time.out")
    subprocess.check_call(["/usr/bin/time", "-f", "%M", "-o", report] + argv, cwd=cwd,
                          stdout=subprocess.DEVNULL)
    with open(report) as f:
        return int(f.read().split()[-1])

def remove(path):
    if os.path.isdir(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.unlink(path)

def fresh(path):
    remove(path)
    os.makedirs(path)

print("making the data sets in %s ..." % work, flush=True)
src = os.path.join(work, "src")
os.makedirs(src)
make_small(os.path.join(src, "small"))
make_big(os.path.join(src, "big"))
make_text(os.path.join(src, "text"))
make_empty(os.path.join(src, "empty"))
archives = os.path.join(work, "archives")
os.makedirs(archives)
for name in ("small", "big", "empty"):
    run([gnutar, "-cf", os.path.join(archives, name + ".tar"), "-C", src, name])
text_tgz = os.path.join(archives, "text.tar.gz")
with open(text_tgz, "wb") as out:
    tar = subprocess.Popen([gnutar, "-cf", "-", "-C", src, "text"], stdout=subprocess.PIPE)
    subprocess.run(["pigz", "-c"], stdin=tar.stdout, stdout=out, check=True)
    tar.stdout.close()
    if tar.wait() != 0:
        sys.exit("making text.tar.gz failed")
subprocess.run(["sync"])

out_a = os.path.join(work, "out-a")
out_b = os.path.join(work, "out-b")

# Each row: name, work, goal, the tessel and peer commands, and what to clear
# before each run (not timed).
rows = [
    ("create-small", "create, 15,000 files of 0-4 KiB, vs tar -cf", 0.6,
     [tessel, "-cf", out_a, "-C", src, "small"], [gnutar, "-cf", out_b, "-C", src, "small"],
     lambda: (remove(out_a), remove(out_b))),
    ("list-small", "list the same archive, vs tar -tf", 0.8,
     [tessel, "-tf", os.path.join(archives, "small.tar")],
     [gnutar, "-tf", os.path.join(archives, "small.tar")], lambda: None),
    ("extract-small", "extract it into a fresh directory, vs tar -xf", 0.6,
     [tessel, "-xf", os.path.join(archives, "small.tar"), "-C", out_a],
     [gnutar, "-xf", os.path.join(archives, "small.tar"), "-C", out_b],
     lambda: (fresh(out_a), fresh(out_b))),
    ("create-big", "create, 4 files of 64 MiB, no compression", 0.5,
     [tessel, "-cf", out_a, "-C", src, "big"], [gnutar, "-cf", out_b, "-C", src, "big"],
     lambda: (remove(out_a), remove(out_b))),
    ("extract-big", "extract that archive", 0.5,
     [tessel, "-xf", os.path.join(archives, "big.tar"), "-C", out_a],
     [gnutar, "-xf", os.path.join(archives, "big.tar"), "-C", out_b],
     lambda: (fresh(out_a), fresh(out_b))),
    ("list-pigz", "-tzf of 96 MiB of word text made by pigz, vs tar -I pigz -tf", 0.6,
     [tessel, "-tzf", text_tgz], [gnutar, "-I", "pigz", "-tf", text_tgz], lambda: None),
    ("extract-empty", "extract 300,000 empty files in 300 directories", 0.5,
     [tessel, "-xf", os.path.join(archives, "empty.tar"), "-C", out_a],
     [gnutar, "-xf", os.path.join(archives, "empty.tar"), "-C", out_b],
     lambda: (fresh(out_a), fresh(out_b))),
]
wanted = set(filter(None, only.split(",")))
rows = [r for r in rows if not wanted or r[0] in wanted]

results = []
peaks = []
for name, label, goal, mine, peer, clear in rows:
    clear()
    run(mine)  # warm-up of both, untimed
    clear()
    run(peer)
    times_mine, times_peer = [], []
    for _ in range(rounds):
        clear()
        times_mine.append(run(mine))
        clear()
        times_peer.append(run(peer))
    clear()
    peak_mine = peak_kib(mine)
    clear()
    peak_peer = peak_kib(peer)
    peaks.append((name, peak_mine, peak_peer))
    a, b = statistics.median(times_mine), statistics.median(times_peer)
    results.append((label, a, b, goal))
    print("  %-14s tessel %.3f s  peer %.3f s  ratio %.2f" % (name, a, b, a / b), flush=True)
for path in (out_a, out_b):
    remove(path)

print()
print("| work | tessel (s) | peer (s) | ratio | goal |")
print("|---|---|---|---|---|")
for label, a, b, goal in results:
    mark = "" if a / b <= goal else "  (missed)"
    print("| %s | %.3f | %.3f | %.2fx | <= %.1fx%s |" % (label, a, b, a / b, goal, mark))
print()
print("peak memory (max resident set, MiB), tessel / peer:")
for name, mine, peer in peaks:
    if mine is None:
        print("  (no /usr/bin/time: not measured)")
        break
    print("  %-14s %7.1f / %7.1f" % (name, mine / 1024, peer / 1024))
EOF
