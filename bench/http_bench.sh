#!/usr/bin/env bash
# HTTP benchmark: GET /xyz/version, GET /, GET /xyz/todos (100 todos, about 49 KB) and the same
# list asked with "Accept-Encoding: gzip", on zub against nginx serving the same bytes (and
# compressing them at its default level), with the same wrk connections and threads. Prints
# requests per second, p99 latency, zub's CPU time per answer and the ratio to nginx, the time
# from process start to the first answered request, and zub's resident memory. Given a second
# executable (the former build), it is measured beside the first in the same rounds, on a
# database of its own seeded the same way. With ROUNDS above 1 the measurements repeat and a
# last table gives the lowest, median and highest ratio of each path: the machine may be
# shared, so one run says little. The load average is printed before and after.
#
#   bench/http_bench.sh [path/to/zub] [path/to/former/zub]
#       (default: build-bench/zub, built in Release; the former also from FORMER or ZUB_FORMER,
#        as `make bench FORMER_REF=main` passes it)
#
# Needs wrk and nginx (`bash scripts/setup bench` installs them). Tunables through the
# environment: THREADS (2), CONNECTIONS (32), DURATION (5s), ROUNDS (1), TODOS (100).
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
zub="${1:-$here/build-bench/zub}"
former="${2:-${FORMER:-${ZUB_FORMER:-}}}"
threads="${THREADS:-2}"
connections="${CONNECTIONS:-32}"
duration="${DURATION:-5s}"
rounds="${ROUNDS:-1}"
todos="${TODOS:-100}"

for tool in wrk nginx python3 curl; do
  command -v "$tool" >/dev/null 2>&1 || { echo "http_bench: $tool is missing (bash scripts/setup bench)" >&2; exit 1; }
done
[ -x "$zub" ] || { echo "http_bench: no zub executable at $zub" >&2; exit 1; }
[ -z "$former" ] || [ -x "$former" ] || { echo "http_bench: no former zub executable at $former" >&2; exit 1; }

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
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

# Seeds a server with three tags and $todos todos of about 490 bytes each in the list (a prompt
# of a few sentences, two tags each, every fourth with a workspace).
seed() {
  python3 - "$1" "$todos" <<'PY'
import json, sys, urllib.request
port, count = int(sys.argv[1]), int(sys.argv[2])
def call(method, path, body):
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=json.dumps(body).encode(),
                                 method=method, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req) as r:
        answer = json.load(r)
        if answer.get("code") != 0:
            sys.exit("seeding failed: %s" % answer)
        return answer["data"]
tags = [call("POST", "/xyz/tags", {"name": n, "color": "#1890ff"})["id"] for n in ("work", "home", "later")]
for i in range(count):
    prompt = ("Look through the build logs of nightly job %d, find the step that failed and write "
              "a short note: what broke, since when, and the \"smallest\" fix.\n" % i)
    todo = call("POST", "/xyz/todos", {"title": "Nightly check %d: 日志" % i, "prompt": prompt,
                                       "tag_ids": [tags[i % 3], tags[(i + 1) % 3]]})
    if i % 4 == 0:
        call("PUT", "/xyz/todos/%d" % todo["id"], {"workspace": "/home/dev/project-%d" % i})
PY
}

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
# User and system CPU time of a process so far, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# --- zub (and the former build), each on a home and database of its own ------------------------
names=(zub)
bins=("$zub")
if [ -n "$former" ]; then
  names+=(former)
  bins+=("$former")
fi
declare -A port pid start_ms rss_start
for i in "${!names[@]}"; do
  n="${names[$i]}"
  mkdir -p "$work/home-$n"
  port[$n]="$(free_port)"
  read -r p ms < <(HOME="$work/home-$n" start_and_time "${port[$n]}" "${bins[$i]}" server start --port "${port[$n]}")
  pid[$n]="$p"
  start_ms[$n]="$ms"
  pids+=("$p")
  rss_start[$n]="$(rss_kib "$p")"
  seed "${port[$n]}"
done

# --- nginx serving the bytes zub serves ---------------------------------------------------------
site="$work/site"
mkdir -p "$site/xyz" "$work/nginx/logs"
curl -sf "http://127.0.0.1:${port[zub]}/" -o "$site/index.html"
curl -sf "http://127.0.0.1:${port[zub]}/xyz/version" -o "$site/xyz/version"
curl -sf "http://127.0.0.1:${port[zub]}/xyz/todos" -o "$site/xyz/todos"
chmod -R a+rX "$work"
nginx_port="$(free_port)"
cat >"$work/nginx/nginx.conf" <<CONF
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
  gzip on;
  gzip_types application/json;
  server {
    listen 127.0.0.1:$nginx_port;
    root $site;
    location = / { default_type "text/html; charset=utf-8"; try_files /index.html =404; }
    location = /xyz/version { default_type application/json; }
    location = /xyz/todos { default_type application/json; }
  }
}
CONF
read -r nginx_pid nginx_start_ms < <(start_and_time "$nginx_port" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g "daemon off;")
pids+=("$nginx_pid")
printf 'GET /xyz/todos: %s bytes (%s todos); with gzip %s bytes from zub, %s from nginx (level 1)\n' \
  "$(wc -c <"$site/xyz/todos")" "$todos" \
  "$(curl -sf -H 'Accept-Encoding: gzip' "http://127.0.0.1:${port[zub]}/xyz/todos" | wc -c)" \
  "$(curl -sf -H 'Accept-Encoding: gzip' "http://127.0.0.1:$nginx_port/xyz/todos" | wc -c)"

# --- load ----------------------------------------------------------------------------------------
# Prints "requests_per_second p99 requests" for one URL (then wrk's header arguments, if any).
measure() {
  local out rps p99 total
  out="$(wrk -t"$threads" -c"$connections" -d"$duration" --latency "$@")"
  rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" {print $2}' <<<"$out")"
  total="$(awk '/requests in/ {print $1}' <<<"$out")"
  echo "$rps $p99 $total"
}
# Measures one zub server: prints "requests_per_second p99 cpu_microseconds_per_answer".
measure_zub() {
  local n="$1" path="$2" before after rps p99 total
  shift 2
  before="$(cpu_ticks "${pid[$n]}")"
  read -r rps p99 total < <(measure "http://127.0.0.1:${port[$n]}$path" "$@")
  after="$(cpu_ticks "${pid[$n]}")"
  echo "$rps $p99 $(python3 -c "print('%.0f' % (($after - $before) * 1e6 / $(getconf CLK_TCK) / max(1, $total)))")"
}

echo "start mode: session leader (setsid)"
printf 'wrk: %s threads, %s connections, %s per run; nginx worker_processes auto (%s cores); load average %s\n' \
  "$threads" "$connections" "$duration" "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)"
fmt='%-6s %-16s'
header=("round" "path")
for n in "${names[@]}"; do
  fmt+=' %13s %9s %7s'
  header+=("$n req/s" "p99" "CPU us")
done
fmt+=' %13s %9s'
header+=("nginx req/s" "p99")
for n in "${names[@]}"; do
  fmt+=' %12s'
  header+=("$n/nginx")
done
fmt+='\n'
# shellcheck disable=SC2059
printf "$fmt" "${header[@]}"
paths=(/xyz/version / /xyz/todos "/xyz/todos gzip")
declare -A ratios
for ((round = 1; round <= rounds; round++)); do
  for path in "${paths[@]}"; do
    url_path="${path% gzip}"
    args=()
    [ "$url_path" != "$path" ] && args=(-H "Accept-Encoding: gzip")
    row=("$round" "$path")
    declare -A rps=()
    for n in "${names[@]}"; do
      read -r r p c < <(measure_zub "$n" "$url_path" "${args[@]}")
      rps[$n]="$r"
      row+=("$r" "$p" "$c")
    done
    read -r nr np _ < <(measure "http://127.0.0.1:$nginx_port$url_path" "${args[@]}")
    row+=("$nr" "$np")
    for n in "${names[@]}"; do
      ratio="$(python3 -c "print('%.2f' % (${rps[$n]} / $nr))")"
      ratios["$n $path"]+="$ratio "
      row+=("$ratio")
    done
    # shellcheck disable=SC2059
    printf "$fmt" "${row[@]}"
  done
done
if ((rounds > 1)); then
  printf '%-8s %-16s %8s %8s %8s\n' "server" "ratio of path" "lowest" "median" "highest"
  for n in "${names[@]}"; do
    for path in "${paths[@]}"; do
      # shellcheck disable=SC2086
      python3 -c 'import statistics, sys
r = sorted(float(x) for x in sys.argv[3:])
print("%-8s %-16s %8.2f %8.2f %8.2f" % (sys.argv[1], sys.argv[2], r[0], statistics.median(r), r[-1]))' \
        "$n" "$path" ${ratios["$n $path"]}
    done
  done
fi

printf 'load average after: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
for n in "${names[@]}"; do
  printf '%s: start to first answer %s ms (nginx %s ms); resident memory %s KiB after start, %s KiB after the load\n' \
    "$n" "${start_ms[$n]}" "$nginx_start_ms" "${rss_start[$n]}" "$(rss_kib "${pid[$n]}")"
done
