#!/usr/bin/env python3
"""A long run's memory and finish time against its output, measured from outside.

    bench/long_run_bench.py ZUB FAKE_AGENT [FORMER_ZUB]

For each size in SIZES (default 10000,100000,1000000 lines of about 330 bytes each), a fresh
`zub server start` (and, with FORMER_ZUB, a fresh server of that build, run first) executes one
todo whose agent (the fake agent as `claude`) prints that many messages as fast as it can.
Figures per server:
  - peak: the peak resident size while the run went on (VmHWM, reset before it) minus the
    resident size at rest before it;
  - log: the byte size of the stored log;
  - finish: from the agent's exit (its process gone or a zombie, polled every 2 ms) to the
    record's status leaving "running" in the database file (polled every 2 ms);
  - todo: from the agent's exit to the todo leaving "running" (the record and its todo finish
    together, or the todo after the log is moved);
  - writes: from the run's start until END_WRITES_S (default 30) seconds after the agent's exit, a
    todo is created every 0.2 s (POST /xyz/todos); the longest of the writes made after the agent's
    exit, and how many failed (the end of the run, and the move of its log, happen meanwhile).
  The peak is read at the end of that window, so it covers the move of the log too.
Goals (checked for ZUB only; exit status 1 when one is missed): peak at most log + 50 MB at every
size; finish within 0.5 s at 100,000 lines; no write fails and none waits more than 1.5 s.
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

MB = 1024 * 1024
SIZES = [int(s) for s in os.environ.get("SIZES", "10000,100000,1000000").split(",") if s]
END_WRITES_S = float(os.environ.get("END_WRITES_S", "30"))


class Writer(threading.Thread):
    """Creates a todo every 0.2 s until stopped; keeps (start time, latency, ok) of each."""

    def __init__(self, server):
        super().__init__(daemon=True)
        self.server, self.done, self.results = server, threading.Event(), []

    def run(self):
        i = 0
        while not self.done.is_set():
            t0 = time.monotonic()
            took, code, _ = live_server.post_todo(self.server.port, "w %d" % i)
            ok = code == 200
            self.results.append((t0, took, ok))
            i += 1
            self.done.wait(max(0.0, 0.2 - (time.monotonic() - t0)))


def agent_pid(record_file, deadline):
    while time.monotonic() < deadline:
        try:
            with open(record_file) as f:
                line = f.readline()
            if line.endswith("\n"):
                return json.loads(line)["pid"]
        except (OSError, ValueError):
            pass
        time.sleep(0.002)
    sys.exit("the agent did not start")


def ended(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        return state in ("Z", "X")
    except OSError:
        return True


def one_run(server, script, record_file):
    con = sqlite3.connect(server.db_path, timeout=30)
    before = memory_bench.settle(server)
    server.reset_peak()
    prompt = "[[fake:scenario=script;file=%s]]" % script
    todo = json.loads(server.request("POST", "/xyz/todos", json.dumps({"title": "long run", "prompt": prompt})))
    started = json.loads(server.request("POST", "/xyz/execute", json.dumps({"todo_id": todo["data"]["id"]})))
    record_id = started["data"]["record_id"]
    writer = Writer(server)
    writer.start()
    deadline = time.monotonic() + 1800
    pid = agent_pid(record_file, deadline)
    while not ended(pid):
        if time.monotonic() > deadline:
            sys.exit("%s: the agent did not end" % server.label)
        time.sleep(0.002)
    agent_end = time.monotonic()
    while True:
        row = con.execute("SELECT status FROM execution_records WHERE id = ?", (record_id,)).fetchone()
        if row and row[0] != "running":
            break
        if time.monotonic() > deadline:
            sys.exit("%s: the record was not finished" % server.label)
        time.sleep(0.002)
    finish = time.monotonic() - agent_end
    status = row[0]
    todo_id = todo["data"]["id"]
    while con.execute("SELECT status FROM todos WHERE id = ?", (todo_id,)).fetchone()[0] in ("running", "pending"):
        if time.monotonic() > deadline:
            sys.exit("%s: the todo was not finished" % server.label)
        time.sleep(0.002)
    todo_done = time.monotonic() - agent_end
    # The move of the log goes on after the end: the writes and the peak take it in.
    time.sleep(max(0.0, agent_end + END_WRITES_S - time.monotonic()))
    writer.done.set()
    writer.join()
    peak = server.peak()
    log_bytes, entries = stored_log.size_and_entries(con, record_id)
    con.close()
    os.remove(record_file)
    during_end = [r for r in writer.results if r[0] >= agent_end]
    longest = max((r[1] for r in during_end), default=0.0)
    failed = sum(1 for r in during_end if not r[2])
    return {"before": before, "peak": peak, "finish": finish, "log": log_bytes / MB, "status": status,
            "entries": entries, "todo": todo_done, "longest": longest, "failed": failed, "writes": len(during_end)}


def main():
    exe, fake_agent, former = live_server.programs_from_argv(__doc__)
    builds = live_server.builds(exe, former)
    ok = True
    print("machine load (1 min) at start: %.1f" % os.getloadavg()[0])
    print("%-9s | %-52s" % ("lines", " | ".join(
        "%s: log MB, peak over idle MB (x log), record s, todo s, longest write s (failed/writes)" % b
        for b, _ in builds)))
    for lines in SIZES:
        work = tempfile.mkdtemp(prefix="zub-long-run-bench-")
        try:
            memory_bench.LINES = lines
            script = memory_bench.script_file(work)
            row = "%-9d" % lines
            for label, path in builds:
                record_file = os.path.join(work, label + "-agent.json")
                os.environ["ZUB_FAKE_RECORD"] = record_file
                server = memory_bench.Server(label, path, fake_agent, work)
                try:
                    r = one_run(server, script, record_file)
                finally:
                    server.stop()
                    os.environ.pop("ZUB_FAKE_RECORD", None)
                cost = r["peak"] - r["before"]
                row += " | %7.1f %8.1f (x%4.1f) %6.2f %6.2f %6.2f (%d/%d)" % (
                    r["log"], cost, cost / r["log"] if r["log"] else 0, r["finish"], r["todo"], r["longest"],
                    r["failed"], r["writes"])
                if r["entries"] < lines or r["status"] != "success":
                    row += " [%s, %d entries]" % (r["status"], r["entries"])
                    if label == "after":
                        ok = False
                if label == "after":
                    if cost > r["log"] + 50:
                        ok = False
                        row += "  MISSED peak > log + 50 MB"
                    if lines == 100000 and r["finish"] > 0.5:
                        ok = False
                        row += "  MISSED finish > 0.5 s"
                    if r["failed"] or r["longest"] > 1.5:
                        ok = False
                        row += "  MISSED a write failed or waited > 1.5 s"
            print(row, flush=True)
        finally:
            shutil.rmtree(work, ignore_errors=True)
    print("machine load (1 min) at the end: %.1f" % os.getloadavg()[0])
    print("goals: peak over idle <= log + 50 MB at every size, finish <= 0.5 s at 100,000 lines, no write "
          "failed or held > 1.5 s during the end: %s" % ("met" if ok else "NOT met"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
