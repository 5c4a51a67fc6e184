# Shell functions the bench scripts share; sourced, never run. A script that
# sources this defines its own die() first.

# bench_need_tar_peers NAME: stops (through die) unless $TESSEL, GNU tar
# ($GNUTAR) and /usr/bin/time are there, and warns when $BUILD is a Debug
# build, naming the script NAME.
bench_need_tar_peers() {
  [ -x "$TESSEL" ] || die "no tessel program at '$TESSEL' (give the build directory as the first argument)"
  command -v "$GNUTAR" >/dev/null || die "GNU tar ('$GNUTAR') is not installed"
  [ -x /usr/bin/time ] || die "/usr/bin/time is not installed"
  if grep -qs '^CMAKE_BUILD_TYPE:STRING=Debug$' "$BUILD/CMakeCache.txt"; then
    echo "$1: warning: $BUILD is a Debug build; the ratios will be pessimistic" >&2
  fi
}

rchar() { # rchar <command...>: bytes the command read through read(2) and friends
  python3 - "$@" <<'PY'
import subprocess, sys
def rchar():
    with open("/proc/self/io") as f:
        for line in f:
            if line.startswith("rchar:"):
                return int(line.split()[1])
# A reaped child's counters are added to its parent's.
before = rchar()
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
print(rchar() - before)
PY
}
