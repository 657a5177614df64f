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
    record's status leaving "running" in the database file (polled every 2 ms).
Goals (checked for ZUB only; exit status 1 when one is missed): peak at most log + 50 MB at every
size; finish within 0.5 s at 100,000 lines.
"""
import json
import os
import shutil
import sqlite3
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import live_server  # noqa: E402
import memory_bench  # noqa: E402

MB = 1024 * 1024
SIZES = [int(s) for s in os.environ.get("SIZES", "10000,100000,1000000").split(",") if s]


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
    # The run's work is over once its todo is finished too (after the record, and after the log
    # is stored in the record's row).
    todo_id = todo["data"]["id"]
    while con.execute("SELECT status FROM todos WHERE id = ?", (todo_id,)).fetchone()[0] in ("running", "pending"):
        if time.monotonic() > deadline:
            sys.exit("%s: the todo was not finished" % server.label)
        time.sleep(0.002)
    peak = server.peak()
    log_bytes = con.execute("SELECT length(CAST(logs AS BLOB)) FROM execution_records WHERE id = ?",
                            (record_id,)).fetchone()[0]
    entries = con.execute("SELECT json_array_length(logs) FROM execution_records WHERE id = ?",
                          (record_id,)).fetchone()[0]
    con.close()
    os.remove(record_file)
    return {"before": before, "peak": peak, "finish": finish, "log": log_bytes / MB, "status": status,
            "entries": entries}


def main():
    exe, fake_agent, former = live_server.programs_from_argv(__doc__)
    builds = live_server.builds(exe, former)
    ok = True
    print("%-9s | %-52s" % ("lines", " | ".join("%s: log MB, peak over idle MB (x log), finish s" % b for b, _ in builds)))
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
                row += " | %7.1f %8.1f (x%4.1f) %6.2f s" % (r["log"], cost, cost / r["log"] if r["log"] else 0, r["finish"])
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
            print(row, flush=True)
        finally:
            shutil.rmtree(work, ignore_errors=True)
    print("goals: peak over idle <= log + 50 MB at every size, finish <= 0.5 s at 100,000 lines: %s"
          % ("met" if ok else "NOT met"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
