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
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import live_server  # noqa: E402
from live_server import Server  # noqa: E402

TODOS = int(os.environ.get("TODOS", "100"))
DURATION_S = float(os.environ.get("DURATION_S", "40"))
DRAIN_S = float(os.environ.get("DRAIN_S", "30"))
IDLE_PROCS = int(os.environ.get("IDLE_PROCS", "1000"))
MAX_FDS = int(os.environ.get("MAX_FDS", "1000"))


def query(server, sql):
    con = sqlite3.connect("file:%s?mode=ro" % server.db_path, uri=True, timeout=30)
    try:
        return con.execute(sql).fetchall()
    finally:
        con.close()


def timed_version(server):
    start = time.monotonic()
    try:
        server.request_json("GET", "/xyz/version", timeout=30)
        return time.monotonic() - start
    except Exception:  # no answer within the time-out
        return float("inf")


def measure(label, exe, fake_agent, work):
    server = Server(label, exe, fake_agent, work)
    ids = []
    for i in range(TODOS):
        ms = 100 + i * 2900 // max(TODOS - 1, 1)
        todo = server.request_json("POST", "/xyz/todos",
                                   {"title": "pile %d" % i, "prompt": "[[fake:scenario=sleep;ms=%d]]" % ms})
        ids.append(todo["data"]["id"])
    for todo_id in ids:
        server.request_json("PUT", "/xyz/todos/%d/scheduler" % todo_id,
                            {"scheduler_enabled": True, "scheduler_config": "* * * * * *"})
    samples = []
    start = time.monotonic()
    while time.monotonic() - start < DURATION_S:
        tick = time.monotonic()
        latency = timed_version(server)
        running = query(server, "SELECT COUNT(*) FROM execution_records WHERE status = 'running'")[0][0]
        samples.append((latency, running, server.open_fds(), server.rss()))
        time.sleep(max(0.0, 1.0 - (time.monotonic() - tick)))
    for todo_id in ids:
        try:
            server.request_json("PUT", "/xyz/todos/%d/scheduler" % todo_id, {"scheduler_enabled": False},
                                timeout=60)
        except Exception:
            pass
    drain_start = time.monotonic()
    left = None
    while time.monotonic() - drain_start < DRAIN_S:
        left = query(server, "SELECT COUNT(*) FROM execution_records WHERE status = 'running'")[0][0]
        if left == 0:
            break
        time.sleep(0.5)
    drained_s = time.monotonic() - drain_start
    latencies = sorted(s[0] for s in samples)
    rows = query(server, "SELECT status, COALESCE(result, ''), COUNT(*) FROM execution_records GROUP BY 1, 2")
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
    exe, fake_agent, former = live_server.programs_from_argv(__doc__)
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
