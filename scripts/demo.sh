#!/usr/bin/env bash
# The main job on a fresh machine: install what is missing, build and install
# corvex and its programs under build/stage, then archive a directory with
# tessel and list the archive.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
bash scripts/build.sh "$root/build" -DCMAKE_BUILD_TYPE=Release -DCORVEX_TESTS=OFF
cmake --install build --prefix "$root/build/stage" >/dev/null

tessel="$root/build/stage/bin/tessel"
"$tessel" --version
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/demo/sub"
echo "hello from corvex" >"$work/demo/hello.txt"
seq 1 10000 >"$work/demo/sub/numbers.txt"
ln -s hello.txt "$work/demo/link"
echo "+ tessel -cf demo.tar demo"
(cd "$work" && "$tessel" -cf demo.tar demo)
echo "+ tessel -tvf demo.tar"
(cd "$work" && "$tessel" -tvf demo.tar)
