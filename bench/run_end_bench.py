#!/usr/bin/env python3
"""The stop of a loaded server and the restart after an interrupted long run, measured from outside.

    bench/run_end_bench.py ZUB FAKE_AGENT [FORMER_ZUB]

Each server (with FORMER_ZUB the former build first, then ZUB, each fresh):
  stop: RUNS (50) runs whose agent (the fake agent as `claude`) prints a message RATE (1,000) times
    a second, each counting the lines it has written in a file of its own; with SPIN (32) busy loops
    beside them. After STOP_AFTER_S (5) seconds SIGTERM; figures: the time to the server's exit and
    its status, the lines the agents had written (flushed) against those stored, records and todos
    left "running", and records whose todo disagrees (a todo "failed" beside a record "success").
  restart: one run of LINES (1,000,000) messages as fast as the agent can; once it has written them
    all the server is killed (SIGKILL, as a crash), then started again on the same data; figures:
    the time from the exec to its first answer of GET /xyz/version, and whether the record then reads
    failed with every line.
Goals (checked for ZUB only; exit status 1 when one is missed): the stop stores every flushed line,
leaves nothing running and ends within 30 s with status 0; the restart answers within 1 s.
"""
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import live_server  # noqa: E402
import stored_log  # noqa: E402

RUNS = int(os.environ.get("RUNS", "50"))
RATE = int(os.environ.get("RATE", "1000"))
SPIN = int(os.environ.get("SPIN", "32"))
STOP_AFTER_S = float(os.environ.get("STOP_AFTER_S", "5"))
LINES = int(os.environ.get("LINES", "1000000"))


def progress(path):
    try:
        with open(path) as f:
            return int(f.read().strip() or 0)
    except (OSError, ValueError):
        return 0


def start(server, prompt):
    todo = json.loads(server.request("POST", "/xyz/todos", json.dumps({"title": "run", "prompt": prompt})))
    started = json.loads(server.request("POST", "/xyz/execute", json.dumps({"todo_id": todo["data"]["id"]})))
    return todo["data"]["id"], started["data"]["record_id"]


def stop_under_load(label, exe, fake_agent, work):
    server = live_server.Server(label + "-stop", exe, fake_agent, work)
    runs = []
    for i in range(RUNS):
        p = os.path.join(server.home, "progress-%d" % i)
        runs.append(start(server, "[[fake:scenario=long;lines=100000000;rate=%d;progress_file=%s]]" % (RATE, p))
                    + (p,))
    spinners = [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(SPIN)]
    try:
        time.sleep(STOP_AFTER_S)
        load = os.getloadavg()[0]
        t0 = time.monotonic()
        server.proc.send_signal(signal.SIGTERM)
        try:
            status = server.proc.wait(timeout=120)
        except subprocess.TimeoutExpired:
            status = None
        took = time.monotonic() - t0
    finally:
        for s in spinners:
            s.kill()
            s.wait()
    server.stop()
    con = sqlite3.connect(server.db_path, timeout=60)
    flushed = stored = missing = 0
    for todo_id, record_id, p in runs:
        n = progress(p)
        lines = [c for c in stored_log.contents(con, record_id) if c.startswith("line ")]
        flushed += n
        stored += len(lines)
        missing += max(0, n - len(lines))
    running_records = con.execute("SELECT COUNT(*) FROM execution_records WHERE status = 'running'").fetchone()[0]
    running_todos = con.execute("SELECT COUNT(*) FROM todos WHERE status = 'running'").fetchone()[0]
    disagree = con.execute("SELECT COUNT(*) FROM execution_records r JOIN todos t ON t.id = r.todo_id WHERE "
                           "(r.status = 'success') != (t.status = 'completed')").fetchone()[0]
    con.close()
    return {"status": status, "took": took, "load": load, "flushed": flushed, "stored": stored, "missing": missing,
            "running_records": running_records, "running_todos": running_todos, "disagree": disagree}


def restart_after_crash(label, exe, fake_agent, work):
    server = live_server.Server(label + "-restart", exe, fake_agent, work)
    p = os.path.join(server.home, "progress")
    todo_id, record_id = start(server, "[[fake:scenario=long;lines=%d;progress_file=%s]]" % (LINES, p))
    deadline = time.monotonic() + 1800
    while progress(p) < LINES:
        if time.monotonic() > deadline:
            sys.exit("%s: the agent did not finish" % label)
        time.sleep(0.01)
    server.stop()  # SIGKILL to the server's group, agent included
    load = os.getloadavg()[0]
    again = live_server.Server(label + "-restart", exe, fake_agent, work)
    answered = again.answered_after
    con = sqlite3.connect(again.db_path, timeout=60)
    (status,) = con.execute("SELECT status FROM execution_records WHERE id = ?", (record_id,)).fetchone()
    entries = stored_log.size_and_entries(con, record_id)[1]
    con.close()
    again.stop(grace_s=60)
    return {"answered": answered, "status": status, "entries": entries, "load": load}


def main():
    exe, fake_agent, former = live_server.programs_from_argv(__doc__)
    builds = live_server.builds(exe, former)
    work = tempfile.mkdtemp(prefix="zub-run-end-bench-")
    ok = True
    try:
        print("stop: %d runs at %d lines/s, %d busy loops beside, SIGTERM after %.0f s" % (RUNS, RATE, SPIN,
                                                                                          STOP_AFTER_S))
        for label, path in builds:
            r = stop_under_load(label, path, fake_agent, work)
            print("%-6s load %.1f: exit %s after %.1f s; lines flushed %d, stored %d, missing %d; left running: "
                  "%d records, %d todos; todo/record disagreeing %d" % (
                      label, r["load"], r["status"], r["took"], r["flushed"], r["stored"], r["missing"],
                      r["running_records"], r["running_todos"], r["disagree"]), flush=True)
            if label == "after" and (r["status"] != 0 or r["took"] > 30 or r["missing"] or r["running_records"]
                                     or r["running_todos"] or r["disagree"]):
                ok = False
        print("restart: one run of %d lines, the server killed once the agent has written them all" % LINES)
        for label, path in builds:
            r = restart_after_crash(label, path, fake_agent, work)
            print("%-6s load %.1f: first answer %.3f s after the exec; record %s with %d entries" % (
                label, r["load"], r["answered"], r["status"], r["entries"]), flush=True)
            if label == "after" and r["answered"] > 1.0:
                ok = False
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("goals: the stop stores every flushed line, leaves nothing running, ends within 30 s with status 0; "
          "the restart answers within 1 s: %s" % ("met" if ok else "NOT met"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
