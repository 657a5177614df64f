#!/usr/bin/env python3
"""What reading a finished run's record costs the server, measured from outside.

    bench/record_read_bench.py ZUB FAKE_AGENT [FORMER_ZUB]

For each size in SIZES (default 100000,1000000 lines of about 330 bytes each), one `zub server
start` of ZUB runs one todo whose agent (the fake agent as `claude`) prints that many messages,
waits for the move of its log to end and stops; its data folder is then copied for each build
measured (FORMER_ZUB first when given), so that every server reads the same record. Steps, each
on every server in turn (ROUNDS times, alternated):
  - one:       GET /xyz/execution-records/{id}
  - one gzip:  the same with Accept-Encoding: gzip (as the web page asks)
  - runs:      GET /xyz/execution-records?todo_id=... (the todo's list of runs)
  - four:      four clients GET the record at once
For each step: the peak resident size while it ran (VmHWM, reset before it) minus the resident
size at rest before it; the time to the first byte and to the last byte of the answer (the
slowest client's for "four"); the server's CPU time for the step (user and system), which a busy
machine changes less than the times. The client reads each answer as it comes and keeps none of it.
Goal (checked for ZUB only; exit status 1 when missed): each reader costs at most the log's size
+ 50 MB (four readers: 4 x that).

SPINNERS=N (default 0) keeps N busy loops running beside the steps, started from this script: with
BENCH_START_MODE=shell the servers share their CPU group, as a server started from a shell does
(pin the script to a few cores with taskset to load them). The times then tell how long the web
page waits for a chatty run's record on a busy machine.
"""
import http.client
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import live_server  # noqa: E402
import memory_bench  # noqa: E402
import stored_log  # noqa: E402

MB = 1024 * 1024
SIZES = [int(s) for s in os.environ.get("SIZES", "100000,1000000").split(",") if s]
ROUNDS = int(os.environ.get("ROUNDS", "2"))
SPINNERS = int(os.environ.get("SPINNERS", "0"))


def make_record(exe, fake_agent, work, lines):
    """Runs one todo of `lines` messages on a server of its own; (todo id, record id, log MB, home)."""
    memory_bench.LINES = lines
    script = memory_bench.script_file(work)
    server = memory_bench.Server("maker", exe, fake_agent, work)
    try:
        prompt = "[[fake:scenario=script;file=%s]]" % script
        todo = server.request_json("POST", "/xyz/todos", {"title": "long run", "prompt": prompt})["data"]["id"]
        record = server.request_json("POST", "/xyz/execute", {"todo_id": todo})["data"]["record_id"]
        con = sqlite3.connect(server.db_path, timeout=30)
        deadline = time.monotonic() + 1800
        last, steady = None, 0
        while steady < 6:  # finished, and its pieces unchanged for 3 s (the move has ended)
            if time.monotonic() > deadline:
                sys.exit("the run did not end")
            time.sleep(0.5)
            status = con.execute("SELECT status FROM execution_records WHERE id = ?", (record,)).fetchone()[0]
            pieces = con.execute("SELECT COUNT(*), COALESCE(SUM(bytes), 0) FROM execution_log_chunks "
                                 "WHERE record_id = ?", (record,)).fetchone()
            steady = steady + 1 if status != "running" and pieces == last else 0
            last = pieces
        log_bytes, entries = stored_log.size_and_entries(con, record)
        con.close()
        if entries < lines:
            sys.exit("the record holds %d of %d entries" % (entries, lines))
    finally:
        server.stop()
    return todo, record, log_bytes / MB, server.home


def fetch(port, path, gzip=False):
    """(seconds to the first byte, seconds to the last, body bytes) of one GET, the body dropped."""
    t0 = time.monotonic()
    con = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    con.request("GET", path, headers={"Accept-Encoding": "gzip"} if gzip else {})
    r = con.getresponse()
    size = len(r.read1(1 << 16))  # whatever has come
    first = time.monotonic() - t0
    while True:
        piece = r.read(1 << 20)
        if not piece:
            break
        size += len(piece)
    con.close()
    if r.status != 200:
        sys.exit("GET %s answered %d" % (path, r.status))
    return first, time.monotonic() - t0, size


def cpu_s(pid):
    """The CPU time (user and system) the process has used so far, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def step(server, work):
    before = memory_bench.settle(server)
    server.reset_peak()
    cpu = cpu_s(server.proc.pid)
    first, last = work(server.port)
    return {"cost": server.peak() - before, "first": first, "last": last, "cpu": cpu_s(server.proc.pid) - cpu}


def readers(n, path):
    def work(port):
        results, errors = [], []

        def one():
            try:
                results.append(fetch(port, path))
            except Exception as e:  # noqa: BLE001
                errors.append(e)
        threads = [threading.Thread(target=one) for _ in range(n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if errors:
            sys.exit("a reader failed: %s" % errors[0])
        return max(r[0] for r in results), max(r[1] for r in results)
    return work


def single(path, gzip=False):
    def work(port):
        first, last, _ = fetch(port, path, gzip)
        return first, last
    return work


def main():
    exe, fake_agent, former = live_server.programs_from_argv(__doc__)
    builds = live_server.builds(exe, former)
    ok = True
    print("machine load (1 min) at start: %.1f" % os.getloadavg()[0])
    for lines in SIZES:
        work = tempfile.mkdtemp(prefix="zub-record-read-bench-")
        try:
            todo, record, log_mb, home = make_record(exe, fake_agent, work, lines)
            servers = []
            for label, path in builds:
                shutil.copytree(os.path.join(home, ".zub"), os.path.join(work, label, ".zub"))
                servers.append(memory_bench.Server(label, path, None, work))
            steps = [("one", single("/xyz/execution-records/%d" % record), 1),
                     ("one gzip", single("/xyz/execution-records/%d" % record, gzip=True), 1),
                     ("runs", single("/xyz/execution-records?todo_id=%d" % todo), 1),
                     ("four", readers(4, "/xyz/execution-records/%d" % record), 4)]
            spinners = [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(SPINNERS)]
            print("%d lines, log %.1f MB, load %.1f, %d busy loops beside (%s); per step: peak over idle MB, first byte s, "
                  "last byte s, server CPU s" % (lines, log_mb, os.getloadavg()[0], SPINNERS,
                                                 live_server.START_MODES[live_server.START_MODE]))
            for name, fn, n in steps:
                row = "  %-9s" % name
                for _ in range(ROUNDS):
                    for s in servers:
                        r = step(s, fn)
                        row += " | %s %7.1f %6.2f %6.2f %6.2f" % (s.label, r["cost"], r["first"], r["last"], r["cpu"])
                        if s.label == "after" and r["cost"] > n * (log_mb + 50):
                            ok = False
                            row += " MISSED"
                print(row, flush=True)
            for p in spinners:
                p.kill()
                p.wait()
            for s in servers:
                s.stop()
        finally:
            shutil.rmtree(work, ignore_errors=True)
    print("machine load (1 min) at the end: %.1f" % os.getloadavg()[0])
    print("goal: each reader costs at most the log's size + 50 MB: %s" % ("met" if ok else "NOT met"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
