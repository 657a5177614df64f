#!/usr/bin/env python3
"""API writes beside many streaming runs, measured from outside.

    bench/write_load_bench.py ZUB FAKE_AGENT [FORMER_ZUB]

Each server (with FORMER_ZUB the former build first, then ZUB, each fresh) starts RUNS (50)
executions at once whose agent (the fake agent as `claude`) prints LINES (40,000) messages of
about 330 bytes at RATE (2,000) a second each. While they stream, WRITERS (8) threads create
todos one after another (POST /xyz/todos) until every run has ended. Figures: the number of
writes and of failed ones (any answer but 200, with how many said "database is locked"), the
latency of the writes (p50, p99, max), and whether every run was stored whole (status success
and all of its entries).
Goals (checked for ZUB only; exit status 1 when one is missed): no write fails, p99 under 1 s,
every run complete.
"""
import json
import os
import shutil
import sqlite3
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import live_server  # noqa: E402
import memory_bench  # noqa: E402
import stored_log  # noqa: E402

RUNS = int(os.environ.get("RUNS", "50"))
LINES = int(os.environ.get("LINES", "40000"))
RATE = int(os.environ.get("RATE", "2000"))
WRITERS = int(os.environ.get("WRITERS", "8"))


def script_file(work):
    # Messages in steps of ten, each step followed by a pause that keeps the pace near RATE.
    path = os.path.join(work, "script.txt")
    filler = "x" * 254
    pause_ms = max(1, int(10 * 1000 / RATE))
    with open(path, "w") as f:
        for i in range(1, LINES + 1):
            f.write('1 {"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"line %d %s"}]},'
                    '"session_id":"bench-session"}\n' % (i, filler))
            if i % 10 == 0:
                f.write("sleep %d\n" % pause_ms)
        f.write('1 {"type":"result","subtype":"success","is_error":false,"result":"done",'
                '"usage":{"input_tokens":1,"output_tokens":1}}\n')
    return path


def load(server, script):
    todo_ids = []
    prompt = "[[fake:scenario=script;file=%s]]" % script
    for i in range(RUNS):
        todo = json.loads(server.request("POST", "/xyz/todos", json.dumps({"title": "run %d" % i, "prompt": prompt})))
        todo_ids.append(todo["data"]["id"])
    records = []
    for todo_id in todo_ids:
        started = json.loads(server.request("POST", "/xyz/execute", json.dumps({"todo_id": todo_id})))
        records.append(started["data"]["record_id"])

    done = threading.Event()
    results = []
    lock = threading.Lock()

    def writer(w):
        i = 0
        while not done.is_set():
            r = live_server.post_todo(server.port, "write %d" % (w * 1000000 + i))
            i += 1
            with lock:
                results.append(r)

    threads = [threading.Thread(target=writer, args=(w,)) for w in range(WRITERS)]
    for t in threads:
        t.start()
    con = sqlite3.connect(server.db_path, timeout=60)
    deadline = time.monotonic() + 1800
    while True:
        running = con.execute("SELECT COUNT(*) FROM execution_records WHERE status = 'running'").fetchone()[0]
        if running == 0:
            break
        if time.monotonic() > deadline:
            done.set()
            sys.exit("%s: the runs did not end" % server.label)
        time.sleep(0.2)
    done.set()
    for t in threads:
        t.join()
    complete = 0
    for rid in records:
        (status,) = con.execute("SELECT status FROM execution_records WHERE id = ?", (rid,)).fetchone()
        entries = stored_log.size_and_entries(con, rid)[1]
        if status == "success" and entries >= LINES:
            complete += 1
    con.close()
    lat = sorted(r[0] for r in results)
    failed = [r for r in results if r[1] != 200]
    locked = sum(1 for r in failed if "database is locked" in r[2])

    def pct(p):
        return lat[min(len(lat) - 1, int(p * len(lat)))] if lat else 0.0
    return {"writes": len(results), "failed": len(failed), "locked": locked, "p50": pct(0.5), "p99": pct(0.99),
            "max": lat[-1] if lat else 0.0, "complete": complete}


def main():
    exe, fake_agent, former = live_server.programs_from_argv(__doc__)
    builds = live_server.builds(exe, former)
    work = tempfile.mkdtemp(prefix="zub-write-load-bench-")
    ok = True
    try:
        script = script_file(work)
        print("%d runs of %d lines at %d/s, %d writer threads; machine load (1 min) %.1f"
              % (RUNS, LINES, RATE, WRITERS, os.getloadavg()[0]))
        for label, path in builds:
            server = memory_bench.Server(label, path, fake_agent, work)
            try:
                r = load(server, script)
            finally:
                server.stop()
            print("%-6s writes %6d, failed %5d (%4.2f %%, %d 'database is locked'), p50 %.3f s, p99 %.3f s, "
                  "max %.3f s; runs complete %d of %d"
                  % (label, r["writes"], r["failed"], 100.0 * r["failed"] / max(r["writes"], 1), r["locked"],
                     r["p50"], r["p99"], r["max"], r["complete"], RUNS), flush=True)
            if label == "after" and (r["failed"] or r["p99"] >= 1.0 or r["complete"] != RUNS):
                ok = False
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("goals: no write fails, p99 < 1 s, every run complete: %s" % ("met" if ok else "NOT met"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
