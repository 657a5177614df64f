#!/usr/bin/env bash
# Times the steps of CI (.ci/run) and of `make run` on a fresh copy of one revision, pinned to
# two cores with ccache off: the Debug configure and build, the tests, the fuzz build and its
# run (the seconds .ci/run gives each target), and the optimised build of the zub executable.
# Prints one line per step, the load at its start and end, and the CI total.
#
#   bench/ci_time.sh [REF] [CORES] [STEPS]   (defaults: HEAD, 0,1, "debug tests fuzz release")
#
# Side by side: start two copies at once on different cores, for example
#   bench/ci_time.sh main 4,5 & bench/ci_time.sh HEAD 6,7
# so both see the same load. Not part of `make bench` (a run takes 10-20 minutes).
set -euo pipefail

ref="${1:-HEAD}"
cores="${2:-0,1}"
steps="${3:-debug tests fuzz release}"
here="$(cd "$(dirname "$0")/.." && pwd)"
commit="$(git -C "$here" rev-parse --verify "$ref^{commit}")"
work="${ZUB_CI_TIME_DIR:-${TMPDIR:-/tmp}/zub-ci-time}/${commit:0:12}-${cores//,/-}"
rm -rf "$work"
mkdir -p "$work"
git -C "$here" archive "$commit" | tar -x -C "$work"
# The web UI's packages are not what is timed: taken from this tree when the lock files match.
if [ -d "$here/web/node_modules" ] && cmp -s "$here/web/package-lock.json" "$work/web/package-lock.json"; then
  cp -a "$here/web/node_modules" "$work/web/"
else
  (cd "$work/web" && npm ci --no-audit --no-fund --loglevel=error) >/dev/null
fi
export CCACHE_DISABLE=1
fuzz_seconds="$(sed -n 's/.*make fuzz FUZZ_SECONDS=\([0-9]*\).*/\1/p' "$work/.ci/run" | head -1)"
pin=(taskset -c "$cores")
total=0

step() {  # step NAME COMMAND...: runs the command in $work, logs to $work/NAME.log, prints the time
  local name="$1"
  shift
  local load0 start end secs
  load0="$(cut -d' ' -f1 /proc/loadavg)"
  start="$(date +%s.%N)"
  if ! (cd "$work" && "$@") >"$work/$name.log" 2>&1; then
    echo "${commit:0:9} $name: FAILED (see $work/$name.log)"
    exit 1
  fi
  end="$(date +%s.%N)"
  secs="$(echo "$end - $start" | bc)"
  printf '%s %-8s %6.1f s  load %s..%s\n' "${commit:0:9}" "$name" "$secs" "$load0" "$(cut -d' ' -f1 /proc/loadavg)"
  case "$name" in release) ;; *) total="$(echo "$total + $secs" | bc)" ;; esac
}

for s in $steps; do
  case "$s" in
    debug)
      step debug "${pin[@]}" bash -c 'cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Debug && ninja -C build -j2' ;;
    tests)
      step tests "${pin[@]}" bash -c 'cd build && ctest --output-on-failure -j2' ;;
    fuzz)
      step fuzz "${pin[@]}" bash -c "CXX=clang++ CC=clang cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZUB_FUZZ=ON \
        && ninja -C build-fuzz -j2 fuzz_all && FUZZ_SECONDS=${fuzz_seconds:-30} FUZZ_JOBS=2 bash scripts/fuzz build-fuzz" ;;
    release)
      step release "${pin[@]}" bash -c 'cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release && ninja -C build-release -j2 zub' ;;
    *) echo "unknown step $s" >&2; exit 2 ;;
  esac
done
printf '%s CI steps %6.1f s (%s)\n' "${commit:0:9}" "$total" "$steps"
