#!/usr/bin/env python3
"""Runs that start about as fast as they end, measured from outside on a running server.

    bench/run_pileup_bench.py ZUB FAKE_AGENT [FORMER_ZUB]

Each server runs under its own temporary HOME with the fake agent first on PATH as `claude`.
TODOS todos (default 100) get an every-second schedule; todo i's run sleeps 100 + i * 2900 /
TODOS ms (0.1 to 3 s). While they fire for DURATION_S seconds (default 40), IDLE_PROCS idle
processes (default 1000) sit on the machine, as on a busy host. Every second: the time of
GET /xyz/version (30 s time-out), the records still "running", the server's open descriptors
and its resident size. Then the schedules are switched off and the runs left are given
DRAIN_S seconds (default 30) to end. With FORMER_ZUB the former executable goes first, then
ZUB, and the figures are printed side by side.

Goals (checked for ZUB only; the exit status is 1 when one is missed): every GET /xyz/version
answers within 1 s; no record is left "running" after the drain; the descriptors stay below
MAX_FDS (default 1000) and no run fails for want of them.
"""
import json
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.request

TODOS = int(os.environ.get("TODOS", "100"))
DURATION_S = float(os.environ.get("DURATION_S", "40"))
DRAIN_S = float(os.environ.get("DRAIN_S", "30"))
IDLE_PROCS = int(os.environ.get("IDLE_PROCS", "1000"))
MAX_FDS = int(os.environ.get("MAX_FDS", "1000"))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def rss_mb(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


def open_fds(pid):
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return 0


class Server:
    def __init__(self, label, exe, fake_agent, work):
        self.label = label
        self.home = os.path.join(work, label)
        bin_dir = os.path.join(self.home, "bin")
        os.makedirs(bin_dir)
        os.symlink(fake_agent, os.path.join(bin_dir, "claude"))
        self.port = free_port()
        env = dict(os.environ, HOME=self.home, PATH=bin_dir + ":" + os.environ.get("PATH", ""))
        self.log = open(os.path.join(work, label + ".log"), "wb")
        self.proc = subprocess.Popen([exe, "server", "start", "--port", str(self.port)], env=env,
                                     stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + 30
        while True:
            if self.proc.poll() is not None:
                sys.exit("%s: server ended with status %d" % (label, self.proc.returncode))
            try:
                self.request("GET", "/xyz/version", timeout=2)
                break
            except OSError:
                if time.monotonic() > deadline:
                    sys.exit("%s: server did not answer" % label)
                time.sleep(0.05)
        self.db = os.path.join(self.home, ".zub", "data.db")

    def request(self, method, path, body=None, timeout=30):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return json.loads(r.read() or b"null")

    def query(self, sql):
        con = sqlite3.connect("file:%s?mode=ro" % self.db, uri=True, timeout=30)
        try:
            return con.execute(sql).fetchall()
        finally:
            con.close()

    def stop(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except OSError:
            pass
        self.proc.wait()
        self.log.close()


def timed_version(server):
    start = time.monotonic()
    try:
        server.request("GET", "/xyz/version", timeout=30)
        return time.monotonic() - start
    except Exception:  # no answer within the time-out
        return float("inf")


def measure(label, exe, fake_agent, work):
    server = Server(label, exe, fake_agent, work)
    ids = []
    for i in range(TODOS):
        ms = 100 + i * 2900 // max(TODOS - 1, 1)
        todo = server.request("POST", "/xyz/todos",
                              {"title": "pile %d" % i, "prompt": "[[fake:scenario=sleep;ms=%d]]" % ms})
        ids.append(todo["data"]["id"])
    for todo_id in ids:
        server.request("PUT", "/xyz/todos/%d/scheduler" % todo_id,
                       {"scheduler_enabled": True, "scheduler_config": "* * * * * *"})
    samples = []
    start = time.monotonic()
    while time.monotonic() - start < DURATION_S:
        tick = time.monotonic()
        latency = timed_version(server)
        running = server.query("SELECT COUNT(*) FROM execution_records WHERE status = 'running'")[0][0]
        samples.append((latency, running, open_fds(server.proc.pid), rss_mb(server.proc.pid)))
        time.sleep(max(0.0, 1.0 - (time.monotonic() - tick)))
    for todo_id in ids:
        try:
            server.request("PUT", "/xyz/todos/%d/scheduler" % todo_id, {"scheduler_enabled": False}, timeout=60)
        except Exception:
            pass
    drain_start = time.monotonic()
    left = None
    while time.monotonic() - drain_start < DRAIN_S:
        left = server.query("SELECT COUNT(*) FROM execution_records WHERE status = 'running'")[0][0]
        if left == 0:
            break
        time.sleep(0.5)
    drained_s = time.monotonic() - drain_start
    latencies = sorted(s[0] for s in samples)
    rows = server.query("SELECT status, COALESCE(result, ''), COUNT(*) FROM execution_records GROUP BY 1, 2")
    total = sum(r[2] for r in rows)
    fd_failures = sum(r[2] for r in rows if "Too many open files" in r[1])
    refused = sum(r[2] for r in rows if r[1].startswith("Too many running executions"))
    succeeded = sum(r[2] for r in rows if r[0] == "success")
    figures = {
        "version p50 (s)": latencies[len(latencies) // 2],
        "version max (s)": latencies[-1],
        "running max": max(s[1] for s in samples),
        "running at end of load": samples[-1][1],
        "running after drain": left,
        "drain (s)": drained_s,
        "fds max": max(s[2] for s in samples),
        "rss max (MB)": max(s[3] for s in samples),
        "records": total,
        "succeeded": succeeded,
        "refused at the bound": refused,
        "failed: Too many open files": fd_failures,
    }
    server.stop()
    return figures


def fmt(v):
    if isinstance(v, float):
        return "no answer" if v == float("inf") else "%.3f" % v
    return str(v)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    exe, fake_agent = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    former = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 and sys.argv[3] else None
    work = tempfile.mkdtemp(prefix="zub-pileup-")
    idle = [subprocess.Popen(["sleep", "100000"], start_new_session=True) for _ in range(IDLE_PROCS)]
    try:
        results = []
        if former:
            results.append(("before", measure("former", former, fake_agent, work)))
        results.append(("after", measure("current", exe, fake_agent, work)))
    finally:
        for p in idle:
            p.kill()
        for p in idle:
            p.wait()
    print("%d schedules every second, runs 0.1-3 s, %.0f s, %d idle processes" % (TODOS, DURATION_S, IDLE_PROCS))
    keys = list(results[0][1].keys())
    print("%-30s" % "" + "".join("%14s" % name for name, _ in results))
    for k in keys:
        print("%-30s" % k + "".join("%14s" % fmt(r[k]) for _, r in results))
    after = results[-1][1]
    missed = []
    if after["version max (s)"] > 1.0:
        missed.append("GET /xyz/version took %s s" % fmt(after["version max (s)"]))
    if after["running after drain"] != 0:
        missed.append("%s records left running" % after["running after drain"])
    if after["fds max"] >= MAX_FDS or after["failed: Too many open files"]:
        missed.append("descriptors: %d" % after["fds max"])
    shutil.rmtree(work, ignore_errors=True)
    if missed:
        print("goal missed: " + "; ".join(missed))
        sys.exit(1)


if __name__ == "__main__":
    main()
