#!/usr/bin/env python3
"""GET /xyz/todos at several list sizes beside nginx serving the same bytes, and the list read
by many clients while todos are written, measured from outside.

    bench/todo_list_bench.py ZUB [FORMER_ZUB]

Each server runs under its own temporary HOME; with FORMER_ZUB both are measured in the same
rounds, one after the other. Needs wrk and nginx (`bash scripts/setup bench`).

  list     For each size in SIZES (100 1,000 10,000 todos of about 380 bytes in the list, two tags
           each, written straight into each server's database file): wrk (THREADS 2 x CONNECTIONS
           32, DURATION 5 s) on GET /xyz/todos, plain and with "Accept-Encoding: gzip", on each
           server and on nginx serving the very same bytes as static files (the plain list, and
           zub's own gzip stream of it through gzip_static), ROUNDS (2) times. Figures: answers
           a second, p99, zub's CPU per answer, and the ratio to nginx.
  others   At 1,000 todos, the gzip list under wrk while a tag (a table the list does not show)
           is created or deleted every 10 ms: answers a second, and the ratio to nginx's best
           gzip round of the list at 1,000 todos (when 1,000 is among SIZES).
  readers  At READERS_TODOS (10,000): READERS (32) wrk connections reading the list for
           READERS_S (10) s, while one client creates a todo every 10 ms (POST /xyz/todos, each
           after the last one's answer) and another asks GET /xyz/version every 10 ms; first the
           same writes and requests without the readers, so that the machine's own share of the
           figures shows. Figures: the writes made, their slowest and p99, GET /xyz/version's p99
           and slowest, lists answered a second.

Goals (checked for ZUB only; exit status 1 when one is missed): at 1,000 todos the list at least
0.5x nginx, plain and gzip, in every round; beside the readers every write within 1 s and GET
/xyz/version p99 within 50 ms. The load average is printed before and after.
"""
import gzip
import json
import os
import random
import re
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import live_server  # noqa: E402

SIZES = [int(n) for n in os.environ.get("SIZES", "100 1000 10000").split()]
THREADS = int(os.environ.get("THREADS", "2"))
CONNECTIONS = int(os.environ.get("CONNECTIONS", "32"))
DURATION = os.environ.get("DURATION", "5s")
ROUNDS = int(os.environ.get("ROUNDS", "2"))
READERS = int(os.environ.get("READERS", "32"))
READERS_TODOS = int(os.environ.get("READERS_TODOS", "10000"))
READERS_S = float(os.environ.get("READERS_S", "10"))
GOAL_SIZE = 1000


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def seed(server, count):
    """Makes the server's database hold exactly `count` todos, written straight into its file."""
    rng = random.Random(count)
    con = sqlite3.connect(server.db_path, timeout=30)
    con.execute("PRAGMA foreign_keys = ON")
    con.execute("DELETE FROM todos")
    if not con.execute("SELECT COUNT(*) FROM tags").fetchone()[0]:
        con.executemany("INSERT INTO tags (name, color) VALUES (?, '#1890ff')", [("work",), ("home",), ("later",)])
    tags = [r[0] for r in con.execute("SELECT id FROM tags ORDER BY id")]
    now = "2026-01-01T00:00:00.000Z"
    for i in range(count):
        prompt = "Look through the build logs of nightly job %d and note what broke, %s." % (
            i, "".join(rng.choice("abcdefghij") for _ in range(4)))
        cur = con.execute("INSERT INTO todos (title, prompt, status, created_at, updated_at, executor, workspace) "
                          "VALUES (?, ?, 'pending', ?, ?, 'claudecode', ?)",
                          ("Nightly check %d: 日志" % i, prompt, now, now,
                           "/home/dev/project-%d" % i if i % 4 == 0 else None))
        con.executemany("INSERT INTO todo_tags (todo_id, tag_id) VALUES (?, ?)",
                        [(cur.lastrowid, tags[i % 3]), (cur.lastrowid, tags[(i + 1) % 3])])
    con.commit()
    con.close()
    # A write through the API too: a former build's kept list knew only of its own writes.
    tag = server.request_json("POST", "/xyz/tags", {"name": "nudge", "color": "#000000"}, timeout=600)["data"]["id"]
    server.request("DELETE", "/xyz/tags/%d" % tag)


def settle(server, limit_s=300):
    """Waits until the server has done what the last load left it (its CPU time still for a
    moment), so that the next measurement does not share the machine with it."""
    deadline = time.monotonic() + limit_s
    last = cpu_seconds(server.proc.pid)
    while time.monotonic() < deadline:
        time.sleep(0.5)
        now = cpu_seconds(server.proc.pid)
        if now - last < 0.05:
            return
        last = now


def fetch(port, path, gzip_wanted=False):
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path))
    if gzip_wanted:
        req.add_header("Accept-Encoding", "gzip")
    with urllib.request.urlopen(req, timeout=120) as r:
        return r.read(), r.headers.get("Content-Encoding")


class Nginx:
    """nginx on a free loopback port serving `site` (gzip_static: FILE.gz for a client that takes gzip)."""

    def __init__(self, work, site):
        self.port = live_server.free_port()
        conf_dir = os.path.join(work, "nginx")
        os.makedirs(os.path.join(conf_dir, "logs"), exist_ok=True)
        conf = os.path.join(conf_dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write("""worker_processes auto;
pid %(d)s/nginx.pid;
error_log %(d)s/logs/error.log error;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path %(d)s/body;
  proxy_temp_path %(d)s/proxy;
  fastcgi_temp_path %(d)s/fastcgi;
  uwsgi_temp_path %(d)s/uwsgi;
  scgi_temp_path %(d)s/scgi;
  keepalive_requests 1000000;
  gzip off;
  gzip_static on;
  server {
    listen 127.0.0.1:%(p)d;
    root %(s)s;
    location = /xyz/todos { default_type application/json; }
  }
}
""" % {"d": conf_dir, "p": self.port, "s": site})
        self.proc = subprocess.Popen(["nginx", "-p", conf_dir, "-c", conf, "-g", "daemon off;"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        deadline = time.monotonic() + 20
        while True:
            try:
                fetch(self.port, "/xyz/todos")
                return
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    sys.exit("nginx did not start")
                time.sleep(0.05)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def seconds(text):
    value, unit = re.match(r"([\d.]+)(\w+)", text).groups()
    return float(value) * {"us": 1e-6, "ms": 1e-3, "s": 1.0, "m": 60.0}[unit]


def wrk(port, path, gzip_wanted, connections=CONNECTIONS, duration=DURATION):
    """(answers a second, p99 in ms, answers) of wrk on one URL."""
    args = ["wrk", "-t%d" % THREADS, "-c%d" % connections, "-d%s" % duration, "--latency", "--timeout", "10s",
            "http://127.0.0.1:%d%s" % (port, path)]
    if gzip_wanted:
        args[1:1] = ["-H", "Accept-Encoding: gzip"]
    out = subprocess.run(args, capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p99 = seconds(re.search(r"^\s+99%\s+(\S+)", out, re.M).group(1)) * 1000
    total = int(re.search(r"(\d+) requests in", out).group(1))
    return rps, p99, total


def measure_server(server, path, gzip_wanted):
    before = cpu_seconds(server.proc.pid)
    rps, p99, total = wrk(server.port, path, gzip_wanted)
    cpu_us = (cpu_seconds(server.proc.pid) - before) * 1e6 / max(total, 1)
    settle(server)
    return rps, p99, cpu_us


def list_rounds(servers, work):
    """Prints the list figures; gives the ratios of ZUB to nginx at GOAL_SIZE, and nginx's answers
    a second with gzip at GOAL_SIZE (its best round)."""
    goal_ratios = []
    nginx_gzip = 0.0
    for size in SIZES:
        for s in servers:
            seed(s, size)
        site = os.path.join(work, "site-%d" % size)
        os.makedirs(os.path.join(site, "xyz"), exist_ok=True)
        plain, _ = fetch(servers[-1].port, "/xyz/todos")
        zipped, encoding = fetch(servers[-1].port, "/xyz/todos", True)
        if encoding != "gzip" or gzip.decompress(zipped) != plain:
            sys.exit("zub's gzip answer is not the gzip stream of its list")
        for s in servers[:-1]:
            if fetch(s.port, "/xyz/todos")[0] != plain:
                sys.exit("%s lists other bytes than zub" % s.label)
        with open(os.path.join(site, "xyz", "todos"), "wb") as f:
            f.write(plain)
        with open(os.path.join(site, "xyz", "todos.gz"), "wb") as f:
            f.write(zipped)
        os.chmod(work, 0o755)
        nginx = Nginx(work, site)
        if fetch(nginx.port, "/xyz/todos", True) != (zipped, "gzip"):
            sys.exit("nginx does not serve zub's gzip stream")
        print("\n%d todos: %d bytes, gzip %d bytes; load average %s" % (size, len(plain), len(zipped), load_average()))
        print("%-5s %-6s %-8s %12s %9s %8s %8s" % ("round", "form", "server", "answers/s", "p99 ms", "CPU us", "/nginx"))
        try:
            for r in range(1, ROUNDS + 1):
                for form in ("plain", "gzip"):
                    figures = {}
                    for s in servers:
                        figures[s.label] = measure_server(s, "/xyz/todos", form == "gzip")
                    n_rps, n_p99, _ = wrk(nginx.port, "/xyz/todos", form == "gzip")
                    if size == GOAL_SIZE and form == "gzip":
                        nginx_gzip = max(nginx_gzip, n_rps)
                    for s in servers:
                        rps, p99, cpu_us = figures[s.label]
                        ratio = rps / n_rps
                        if s is servers[-1] and size == GOAL_SIZE:
                            goal_ratios.append(ratio)
                        print("%-5d %-6s %-8s %12.0f %9.2f %8.0f %8.2f" % (r, form, s.label, rps, p99, cpu_us, ratio))
                    print("%-5d %-6s %-8s %12.0f %9.2f" % (r, form, "nginx", n_rps, n_p99))
        finally:
            nginx.stop()
    return goal_ratios, nginx_gzip


def percentile(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))] if values else float("nan")


def paced(stop, interval_s, call, out):
    """Calls `call` every `interval_s` (each after the last one's answer) until `stop` is set,
    appending (seconds taken, ok) to `out`."""
    next_at = time.monotonic()
    while not stop.is_set():
        t0 = time.monotonic()
        try:
            call()
            ok = True
        except OSError:
            ok = False
        out.append((time.monotonic() - t0, ok))
        next_at += interval_s
        time.sleep(max(0.0, next_at - time.monotonic()))


def other_writes_round(server):
    """wrk on the gzip list at GOAL_SIZE while a tag (a table the list does not show) is created
    or deleted every 10 ms; gives (answers a second, p99 ms, writes made)."""
    seed(server, GOAL_SIZE)
    fetch(server.port, "/xyz/todos", True)
    stop = threading.Event()
    writes = []
    made = []

    def write():
        if made:
            server.request("DELETE", "/xyz/tags/%d" % made.pop(), timeout=60)
        else:
            made.append(server.request_json("POST", "/xyz/tags", {"name": "other table", "color": "#000000"},
                                            timeout=60)["data"]["id"])

    writer = threading.Thread(target=paced, args=(stop, 0.01, write, writes))
    writer.start()
    rps, p99, _ = wrk(server.port, "/xyz/todos", True)
    stop.set()
    writer.join()
    settle(server)
    return rps, p99, len(writes)


def readers_round(server, readers=True):
    """The writes and GET /xyz/version beside READERS readers of the list (or none, for the
    figures of the machine's load alone)."""
    seed(server, READERS_TODOS)
    fetch(server.port, "/xyz/todos")
    stop = threading.Event()
    writes, versions = [], []
    n = [0]

    def write():
        n[0] += 1
        req = urllib.request.Request("http://127.0.0.1:%d/xyz/todos" % server.port, method="POST",
                                     data=json.dumps({"title": "written %d" % n[0], "prompt": "p"}).encode())
        req.add_header("Content-Type", "application/json")
        with urllib.request.urlopen(req, timeout=60) as r:
            if json.loads(r.read()).get("code") != 0:
                raise OSError("refused")

    def version():
        fetch(server.port, "/xyz/version")

    threads = [threading.Thread(target=paced, args=(stop, 0.01, write, writes)),
               threading.Thread(target=paced, args=(stop, 0.01, version, versions))]
    before = cpu_seconds(server.proc.pid)
    for t in threads:
        t.start()
    if readers:
        rps, p99, _ = wrk(server.port, "/xyz/todos", False, connections=READERS, duration="%gs" % READERS_S)
    else:
        rps, p99 = 0.0, 0.0
        time.sleep(READERS_S)
    stop.set()
    for t in threads:
        t.join()
    cpu = cpu_seconds(server.proc.pid) - before
    settle(server)
    w = [d for d, _ in writes]
    v = [d for d, _ in versions]
    return {"writes": len(w), "failed": sum(1 for _, ok in writes if not ok), "write_p99": percentile(w, 0.99),
            "write_max": max(w), "version_p99": percentile(v, 0.99), "version_max": max(v), "lists_s": rps,
            "list_p99_ms": p99, "cpu_s": cpu}


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    for tool in ("wrk", "nginx"):
        if not shutil.which(tool):
            sys.exit("todo_list_bench: %s is missing (bash scripts/setup bench)" % tool)
    exe = os.path.abspath(sys.argv[1])
    former = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 and sys.argv[2] else None
    work = tempfile.mkdtemp(prefix="zub-list-bench-")
    servers = []
    missed = []
    try:
        for label, path in live_server.builds(exe, former):
            servers.append(live_server.Server(label, path, None, work))
        print("load average %s; %d cores" % (load_average(), os.cpu_count()))
        ratios, nginx_gzip = list_rounds(servers, work)
        if ratios and min(ratios) < 0.5:
            missed.append("list at %d todos %.2fx nginx in its worst round" % (GOAL_SIZE, min(ratios)))

        print("\n%d todos with gzip while a tag is created or deleted every 10 ms; load average %s"
              % (GOAL_SIZE, load_average()))
        print("%-8s %12s %9s %7s %8s" % ("server", "answers/s", "p99 ms", "writes", "/nginx"))
        for s in servers:
            rps, p99, n = other_writes_round(s)
            ratio = rps / nginx_gzip if nginx_gzip else float("nan")
            print("%-8s %12.0f %9.2f %7d %8.2f" % (s.label, rps, p99, n, ratio))

        print("\n%d readers of %d todos for %g s, a write and a GET /xyz/version every 10 ms; load average %s"
              % (READERS, READERS_TODOS, READERS_S, load_average()))
        print("%-8s %7s %7s %10s %10s %11s %11s %8s %10s %7s" % (
            "server", "writes", "failed", "write p99", "write max", "version p99", "version max", "lists/s",
            "list p99", "CPU s"))
        for s in servers:
            for readers in (False, True):
                f = readers_round(s, readers)
                print("%-8s %7d %7d %9.3fs %9.3fs %10.1fms %10.1fms %8.1f %8.0fms %7.1f%s" % (
                    s.label, f["writes"], f["failed"], f["write_p99"], f["write_max"], f["version_p99"] * 1000,
                    f["version_max"] * 1000, f["lists_s"], f["list_p99_ms"], f["cpu_s"],
                    "" if readers else "  (no readers: the machine's load alone)"))
            if s is servers[-1]:
                if f["failed"] or f["write_max"] > 1.0:
                    missed.append("writes beside the readers: %d failed, slowest %.3f s" % (f["failed"], f["write_max"]))
                if f["version_p99"] > 0.05:
                    missed.append("GET /xyz/version p99 %.1f ms beside the readers" % (f["version_p99"] * 1000))
        print("\nload average after: %s" % load_average())
    finally:
        for s in servers:
            s.stop()
        shutil.rmtree(work, ignore_errors=True)
    if missed:
        print("goals missed: " + "; ".join(missed))
        sys.exit(1)
    print("goals met: list at %d todos >= 0.5x nginx (plain and gzip); beside the readers writes <= 1 s, "
          "GET /xyz/version p99 <= 50 ms" % GOAL_SIZE)


if __name__ == "__main__":
    main()
