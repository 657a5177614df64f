#!/usr/bin/env bash
# HTTP benchmark: GET /xyz/version and GET / on zub against nginx serving the same bytes, with
# the same wrk connections and threads. Prints requests per second, p99 latency and the ratio,
# the time from process start to the first answered request, and zub's resident memory. With
# ROUNDS above 1 the measurements repeat (zub and nginx alternating) and a last table gives the
# lowest, median and highest ratio of each path: the machine may be shared, so one run says little.
#
#   bench/http_bench.sh [path/to/zub]     (default: build-bench/zub, built in Release)
#
# Needs wrk and nginx (`bash scripts/setup bench` installs them). Tunables through the
# environment: THREADS (2), CONNECTIONS (32), DURATION (5s), ROUNDS (1).
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
zub="${1:-$here/build-bench/zub}"
threads="${THREADS:-2}"
connections="${CONNECTIONS:-32}"
duration="${DURATION:-5s}"
rounds="${ROUNDS:-1}"

for tool in wrk nginx python3 curl; do
  command -v "$tool" >/dev/null 2>&1 || { echo "http_bench: $tool is missing (bash scripts/setup bench)" >&2; exit 1; }
done
[ -x "$zub" ] || { echo "http_bench: no zub executable at $zub" >&2; exit 1; }

work="$(mktemp -d)"
zub_pid=""
nginx_pid=""
cleanup() {
  [ -n "$zub_pid" ] && kill "$zub_pid" 2>/dev/null && wait "$zub_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# Starts a program and waits until it answers GET /xyz/version; prints its pid and the
# milliseconds from the start to that first answer.
start_and_time() {
  local port="$1"; shift
  python3 - "$port" "$@" <<'PY'
import os, socket, subprocess, sys, time
port = int(sys.argv[1]); argv = sys.argv[2:]
t0 = time.monotonic()
proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
while True:
    if proc.poll() is not None:
        sys.exit("server ended with status %d" % proc.returncode)
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
            s.sendall(b"GET /xyz/version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            if s.recv(64).startswith(b"HTTP/1.1 200"):
                break
    except OSError:
        pass
    time.sleep(0.0005)
print(proc.pid, "%.1f" % ((time.monotonic() - t0) * 1000))
PY
}

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# --- zub -----------------------------------------------------------------------------------------
mkdir -p "$work/home"
zub_port="$(free_port)"
read -r zub_pid zub_start_ms < <(HOME="$work/home" start_and_time "$zub_port" "$zub" server start --port "$zub_port")
zub_rss_start="$(rss_kib "$zub_pid")"

# --- nginx serving the bytes zub serves ---------------------------------------------------------
site="$work/site"
mkdir -p "$site/xyz" "$work/nginx/logs"
curl -sf "http://127.0.0.1:$zub_port/" -o "$site/index.html"
curl -sf "http://127.0.0.1:$zub_port/xyz/version" -o "$site/xyz/version"
chmod -R a+rX "$work"
nginx_port="$(free_port)"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log error;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    root $site;
    location = / { default_type "text/html; charset=utf-8"; try_files /index.html =404; }
    location = /xyz/version { default_type application/json; }
  }
}
EOF
read -r nginx_pid nginx_start_ms < <(start_and_time "$nginx_port" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g "daemon off;")

# --- load ----------------------------------------------------------------------------------------
# Prints "requests_per_second p99" for one URL.
measure() {
  local out
  out="$(wrk -t"$threads" -c"$connections" -d"$duration" --latency "$1")"
  local rps p99
  rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" {print $2}' <<<"$out")"
  echo "$rps $p99"
}

printf 'wrk: %s threads, %s connections, %s per run; nginx worker_processes auto (%s cores)\n' \
  "$threads" "$connections" "$duration" "$(nproc)"
printf '%-6s %-14s %14s %10s %14s %10s %8s\n' "round" "path" "zub req/s" "zub p99" "nginx req/s" "nginx p99" "ratio"
paths=(/xyz/version /)
declare -A ratios
for ((round = 1; round <= rounds; round++)); do
  for path in "${paths[@]}"; do
    read -r zr zp < <(measure "http://127.0.0.1:$zub_port$path")
    read -r nr np < <(measure "http://127.0.0.1:$nginx_port$path")
    ratio="$(python3 -c "print('%.2f' % ($zr / $nr))")"
    ratios[$path]+="$ratio "
    printf '%-6s %-14s %14s %10s %14s %10s %8s\n' "$round" "$path" "$zr" "$zp" "$nr" "$np" "$ratio"
  done
done
if ((rounds > 1)); then
  printf '%-14s %8s %8s %8s\n' "ratio of path" "lowest" "median" "highest"
  for path in "${paths[@]}"; do
    python3 -c 'import statistics, sys
r = sorted(float(x) for x in sys.argv[2:])
print("%-14s %8.2f %8.2f %8.2f" % (sys.argv[1], r[0], statistics.median(r), r[-1]))' "$path" ${ratios[$path]}
  done
fi

zub_rss_after="$(rss_kib "$zub_pid")"
printf 'start to first answer: zub %s ms, nginx %s ms\n' "$zub_start_ms" "$nginx_start_ms"
printf 'zub resident memory: %s KiB after start, %s KiB after the load\n' "$zub_rss_start" "$zub_rss_after"
