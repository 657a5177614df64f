#!/usr/bin/env bash
# Start-up time: milliseconds from exec to the first answer of GET /xyz/version, on an idle
# machine with an existing database (the usual restart), median of RUNS (11) starts. With a
# second executable (the former build) both are started alternately in the same run and printed
# side by side, since the machine may be shared and noisy.
#
#   bench/startup_bench.sh [path/to/zub] [path/to/former/zub]   (default: build-bench/zub)
#
# Exits with status 1 when the median is above GOAL_MS (30).
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
zub="${1:-$here/build-bench/zub}"
former="${2:-}"
runs="${RUNS:-11}"
goal="${GOAL_MS:-30}"
[ -x "$zub" ] || { echo "startup_bench: no zub executable at $zub" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Starts the program with HOME=$2, times exec to the first 200 on /xyz/version, stops it.
time_start() {
  python3 - "$@" <<'PY'
import os, signal, socket, subprocess, sys, time
zub, home = sys.argv[1], sys.argv[2]
s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]; s.close()
env = dict(os.environ, HOME=home)
t0 = time.monotonic()
proc = subprocess.Popen([zub, "server", "start", "--port", str(port)], env=env,
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
while True:
    if proc.poll() is not None:
        sys.exit("server ended with status %d" % proc.returncode)
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1) as c:
            c.sendall(b"GET /xyz/version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            if c.recv(64).startswith(b"HTTP/1.1 200"):
                break
    except OSError:
        pass
    time.sleep(0.0002)
ms = (time.monotonic() - t0) * 1000
proc.send_signal(signal.SIGTERM)
try:
    proc.wait(timeout=10)
except subprocess.TimeoutExpired:
    proc.kill(); proc.wait()
print("%.1f" % ms)
PY
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

mkdir -p "$work/new" "$work/old"
time_start "$zub" "$work/new" >/dev/null             # first start creates the database
[ -n "$former" ] && time_start "$former" "$work/old" >/dev/null
: >"$work/new.ms"; : >"$work/old.ms"
for _ in $(seq "$runs"); do
  time_start "$zub" "$work/new" >>"$work/new.ms"
  [ -n "$former" ] && time_start "$former" "$work/old" >>"$work/old.ms"
done
echo "start mode: session leader (setsid)"
new_ms="$(median <"$work/new.ms")"
if [ -n "$former" ]; then
  old_ms="$(median <"$work/old.ms")"
  printf 'start to first answer (median of %s): before %s ms, after %s ms (goal <= %s ms)\n' "$runs" "$old_ms" "$new_ms" "$goal"
else
  printf 'start to first answer (median of %s): %s ms (goal <= %s ms)\n' "$runs" "$new_ms" "$goal"
fi
awk -v m="$new_ms" -v g="$goal" 'BEGIN { exit !(m <= g) }'
