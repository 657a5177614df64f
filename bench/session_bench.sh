#!/usr/bin/env bash
# Session-browser benchmark: GET /xyz/sessions (first page), GET /xyz/sessions?search=… and
# GET /xyz/sessions/stats on a Release zub whose HOME holds the fixture of session_fixture.py
# (about 250 MB of Claude Code transcripts, a few Codex and Kimi sessions). Each request runs
# cold (the fixture's pages evicted from the page cache first, file by file) and then warm.
# Prints the wall time of each answer and the server's resident memory before the requests
# and at its peak, and the CPU time of each warm answer (the scan runs on every core, so on an
# idle machine the wall time is about that divided by the cores; a busy machine stretches the
# wall time, not the CPU time). Goals: every answer under 0.5 s, memory growth under 60 MB.
#
#   bench/session_bench.sh [path/to/zub]     (default: build-bench/zub)
#
# The fixture is made once in build-bench/session-home (FIXTURE=folder to choose another).
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
zub="${1:-$here/build-bench/zub}"
fixture="${FIXTURE:-$here/build-bench/session-home}"
[ -x "$zub" ] || { echo "session_bench: no zub executable at $zub" >&2; exit 1; }
for tool in python3 curl; do
  command -v "$tool" >/dev/null 2>&1 || { echo "session_bench: $tool is missing" >&2; exit 1; }
done

if [ ! -f "$fixture/.fixture-done" ]; then
  rm -rf "$fixture"
  echo "session_bench: writing the fixture into $fixture"
  python3 "$here/bench/session_fixture.py" "$fixture"
  touch "$fixture/.fixture-done"
fi
rm -rf "$fixture/.zub"

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')"
HOME="$fixture" "$zub" server start --port "$port" >/dev/null 2>&1 &
pid=$!
echo "start mode: started from a shell"
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true; rm -rf "$fixture/.zub"' EXIT
for _ in $(seq 1 200); do
  curl -sf "http://127.0.0.1:$port/xyz/version" >/dev/null 2>&1 && break
  sleep 0.05
done

# CPU seconds (user + system) the server has used so far.
cpu_s() { awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.2f", ($12 + $13) / hz }' "/proc/$pid/stat"; }
status_kib() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$pid/status"; }
evict() {
  python3 - "$fixture" <<'PY'
import os, sys
for root, _, names in os.walk(sys.argv[1]):
    for n in names:
        try:
            fd = os.open(os.path.join(root, n), os.O_RDONLY)
        except OSError:
            continue
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        os.close(fd)
PY
}

rss_before="$(status_kib VmRSS)"
bytes="$(du -sb "$fixture" | cut -f1)"
awk -v b="$bytes" -v r="$rss_before" 'BEGIN { printf "fixture: %.0f MB; server RSS before: %.1f MB\n", b / 1e6, r / 1024 }'
printf '%-44s %9s %9s %9s %8s\n' request cold_s warm_s warm_cpu_s answer
worst=0
for target in "/xyz/sessions" "/xyz/sessions?search=refactor%20the%20LOGIN" "/xyz/sessions/stats"; do
  evict
  cold="$(curl -s -o /tmp/session_bench.$$ -w '%{time_total}' "http://127.0.0.1:$port$target")"
  cpu0="$(cpu_s)"
  warm="$(curl -s -o /tmp/session_bench.$$ -w '%{time_total}' "http://127.0.0.1:$port$target")"
  cpu="$(awk -v a="$cpu0" -v b="$(cpu_s)" 'BEGIN { printf "%.2f", b - a }')"
  size="$(stat -c %s /tmp/session_bench.$$)"
  grep -q '"code":0' /tmp/session_bench.$$ || { echo "session_bench: $target failed: $(head -c 300 /tmp/session_bench.$$)" >&2; exit 1; }
  printf '%-44s %9.3f %9.3f %9s %7sB\n' "$target" "$cold" "$warm" "$cpu" "$size"
  worst="$(python3 -c "print(max($worst, $cold, $warm))")"
done
rm -f /tmp/session_bench.$$
peak="$(status_kib VmHWM)"
growth_mb="$(awk -v p="$peak" -v r="$rss_before" 'BEGIN { printf "%.1f", (p - r) / 1024 }')"
awk -v p="$peak" -v g="$growth_mb" -v w="$worst" 'BEGIN { printf "server RSS peak: %.1f MB (growth %.1f MB); slowest answer %.3f s\n", p / 1024, g, w }'
python3 -c "import sys; ok = $worst < 0.5 and $growth_mb < 60; print('goal (< 0.5 s, < 60 MB):', 'met' if ok else 'NOT met')"
