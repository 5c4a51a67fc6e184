#!/usr/bin/env bash
# Compares creating archives that keep Linux file metadata, tessel against
# GNU tar, on inputs made here:
#   - 20000 small files, every fifth with a user attribute and an ACL:
#     `tessel -cf` (attributes, ACLs and flags are stored by default) vs
#     `tar --xattrs --acls -cf`, and tessel with --no-xattrs --no-acls
#     --no-fflags vs plain `tar -cf`;
#   - a 4 GiB file with 64 data extents of 256 KiB: `tessel -cSf` vs
#     `tar -cSf` (both store only the data).
# Each command runs alternately several times; the best time of each and the
# ratio tessel/tar are printed.
#
# Usage: bench/metadata_bench.sh [path/to/tessel] [rounds]
# Run by hand (as root for the ACLs); it is not part of the test suite.
set -euo pipefail

TESSEL=$(realpath "${1:-${CORVEX_BINARY_DIR:-build}/tar/tessel}")
ROUNDS=${2:-5}
die() { echo "metadata_bench: $*" >&2; exit 1; }
[ -x "$TESSEL" ] || die "no tessel program at '$TESSEL' (give its path as the first argument)"
for tool in tar setfattr setfacl python3; do
  command -v "$tool" >/dev/null || die "$tool is not installed"
done

WORK=$(mktemp -d /tmp/metadata_bench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT

python3 - "$WORK" <<'PY'
import os, subprocess, sys
work = sys.argv[1]
tree = os.path.join(work, "tree")
marked = []
for d in range(100):
    os.makedirs(os.path.join(tree, f"d{d}"))
    for f in range(200):
        path = os.path.join(tree, f"d{d}", f"f{f}")
        with open(path, "wb") as out:
            out.write(b"x" * 100)
        if f % 5 == 0:
            marked.append(path)
for path in marked:
    os.setxattr(path, "user.note", b"value")
# setfacl takes many files per call.
for i in range(0, len(marked), 2000):
    subprocess.run(["setfacl", "-m", "u:nobody:r"] + marked[i:i + 2000], check=True)
with open(os.path.join(work, "sparse"), "wb") as f:
    size = 4 << 30
    f.truncate(size)
    for i in range(64):
        f.seek(i * (size // 64))
        f.write(os.urandom(256 * 1024))
PY

python3 - "$TESSEL" "$WORK" "$ROUNDS" <<'PY'
import subprocess, sys, time
tessel, work, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
out = work + "/out.tar"
pairs = [
    ("metadata kept", [tessel, "-cf", out, "tree"], ["tar", "--xattrs", "--acls", "-cf", out, "tree"]),
    ("metadata off", [tessel, "-cf", out, "--no-xattrs", "--no-acls", "--no-fflags", "tree"],
     ["tar", "-cf", out, "tree"]),
    ("sparse 4 GiB", [tessel, "-cSf", out, "sparse"], ["tar", "-cSf", out, "sparse"]),
]
subprocess.run(["tar", "-cf", "/dev/null", "tree"], cwd=work, check=True)  # warm the cache
for label, ours, theirs in pairs:
    best = [1e9, 1e9]
    for _ in range(rounds):
        for i, command in enumerate((ours, theirs)):
            start = time.perf_counter()
            subprocess.run(command, cwd=work, check=True, stderr=subprocess.DEVNULL)
            best[i] = min(best[i], time.perf_counter() - start)
    print(f"{label:14s} tessel {best[0]:.3f} s   tar {best[1]:.3f} s   ratio tessel/tar {best[0] / best[1]:.2f}")
PY
