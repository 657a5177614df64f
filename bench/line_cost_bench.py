#!/usr/bin/env python3
"""What one line of an agent's output costs the server, in CPU, measured from outside.

    bench/line_cost_bench.py ZUB FAKE_AGENT [FORMER_ZUB]

For each size in SIZES (default 20000,300000 lines), a fresh `zub server start` (with FORMER_ZUB the former build's first) runs one todo whose agent (the fake agent as
`claude`) prints that many messages as fast as it can. The server's own CPU (utime + stime of
/proc/PID/stat; the agent is a child and not counted) is read before the run and again once the
record is finished and the server has been idle for IDLE_S (1) s, so the end of the run and the
move of its log (the fold) are included. Figures: CPU seconds, entries stored, microseconds of CPU
per stored entry, and the run's wall time. Beside them, bench/plain_ingest.py reads the same
agent's output from a pipe, parses each line with json.loads and stores it in SQLite in batches of
500: its own CPU per line.
LINE_BYTES: the length of each line the agent prints. Unset, each line is about 380 bytes (about
336 bytes of stored entry) of one letter; set (say 2048), the text is realistic output of about
that length: source code with quotes, line breaks, indentation and some Chinese, escaped as the
agent prints it.
BENCH_START_MODE: "setsid" (default: the server leads a session of its own, as under a service) or
"shell" (it stays in this script's session, as when started from a shell).
Goal (checked for ZUB only; exit status 1 when missed): at most GOAL_US (3; 0: none) us per stored
entry at the largest size, every entry stored; with GOAL_RATIO (say 1.1) and FORMER_ZUB also at
most that many times the former build's figure at the largest size.
"""
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dashboard_bench  # noqa: E402
import live_server  # noqa: E402
import memory_bench  # noqa: E402
import stored_log  # noqa: E402

SIZES = [int(s) for s in os.environ.get("SIZES", "20000,300000").split(",") if s]
IDLE_S = float(os.environ.get("IDLE_S", "1"))
GOAL_US = float(os.environ.get("GOAL_US", "3"))
GOAL_RATIO = float(os.environ.get("GOAL_RATIO", "0"))
START_MODE = live_server.START_MODE
LINE_BYTES = int(os.environ.get("LINE_BYTES", "0"))
# A stretch of what an agent prints while it works: code with quotes, indentation and a comment.
REALISTIC = ('def handle(request):\n    """Answer one request."""\n    body = request.json()\n'
             '    if "todo_id" not in body:\n        return {"error": "缺少 todo_id", "status": 400}\n'
             '    return {"ok": True, "path": request.path}  # 处理完成\n')


def filler():
    """The text after "line N " of each printed line, escaped for a JSON string."""
    if not LINE_BYTES:
        return "x" * 254
    # The rest of a printed line (its JSON around the text, "line N ") is about 130 bytes.
    escaped = json.dumps(REALISTIC * (LINE_BYTES // len(REALISTIC) + 1), ensure_ascii=False)[1:-1]
    text = escaped.encode()[:max(LINE_BYTES - 130, 1)].decode("utf-8", "ignore")
    return text[:-1] if text.endswith("\\") and not text.endswith("\\\\") else text


def plain(fake_agent, script, work):
    """(CPU seconds, entries stored) of the plain script over the agent's output."""
    db = os.path.join(work, "plain.db")
    env = dict(os.environ, ZUB_FAKE_SCENARIO="scenario=script;file=%s" % script)
    agent = subprocess.Popen([fake_agent, "--fake-format=claude"], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)
    out = subprocess.run([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "plain_ingest.py"),
                          db], stdin=agent.stdout, capture_output=True, check=True)
    agent.stdout.close()
    agent.wait()
    os.remove(db)
    r = json.loads(out.stdout)
    return r["cpu_s"], r["stored"]


def idle_cpu(pid):
    """The process's CPU seconds once it has used none for IDLE_S."""
    last = dashboard_bench.cpu_ms(pid)
    while True:
        time.sleep(IDLE_S)
        now = dashboard_bench.cpu_ms(pid)
        if now - last < 10:  # a clock tick or so
            return now / 1000.0
        last = now


def one_run(server, script):
    con = sqlite3.connect(server.db_path, timeout=60)
    prompt = "[[fake:scenario=script;file=%s]]" % script
    todo = json.loads(server.request("POST", "/xyz/todos", json.dumps({"title": "line cost", "prompt": prompt})))
    cpu0 = idle_cpu(server.proc.pid)
    t0 = time.monotonic()
    started = json.loads(server.request("POST", "/xyz/execute", json.dumps({"todo_id": todo["data"]["id"]})))
    record_id = started["data"]["record_id"]
    deadline = t0 + 1800
    while con.execute("SELECT status FROM execution_records WHERE id = ?", (record_id,)).fetchone()[0] == "running":
        if time.monotonic() > deadline:
            sys.exit("%s: the record was not finished" % server.label)
        time.sleep(0.01)
    wall = time.monotonic() - t0
    cpu = idle_cpu(server.proc.pid) - cpu0
    entries = stored_log.size_and_entries(con, record_id)[1]
    con.close()
    return cpu, entries, wall


def main():
    exe, fake_agent, former = live_server.programs_from_argv(__doc__)
    builds = live_server.builds(exe, former)
    ok = True
    print("server: %s; machine load (1 min) at start %.1f; lines of %s" % (
        live_server.START_MODES[START_MODE], os.getloadavg()[0],
        "about %d bytes (realistic text)" % LINE_BYTES if LINE_BYTES else "about 380 bytes (one letter)"))
    for lines in SIZES:
        work = tempfile.mkdtemp(prefix="zub-line-cost-bench-")
        try:
            memory_bench.LINES = lines
            script = memory_bench.script_file(work, filler())
            cpu, stored = plain(fake_agent, script, work)
            print("%7d lines  plain script: %6.2f s cpu, %7d stored, %5.2f us/line" % (
                lines, cpu, stored, cpu * 1e6 / max(stored, 1)), flush=True)
            former_us = None
            for label, path in builds:
                server = live_server.Server(label, path, fake_agent, work)
                try:
                    cpu, entries, wall = one_run(server, script)
                finally:
                    server.stop(grace_s=20)
                us = cpu * 1e6 / max(entries, 1)
                row = "%7d lines  %-6s: %6.2f s cpu, %7d stored, %5.2f us/line, run %.1f s; load %.1f" % (
                    lines, label, cpu, entries, us, wall, os.getloadavg()[0])
                if label == "before":
                    former_us = us
                if label == "after":
                    if entries < lines:
                        ok = False
                        row += "  MISSED: not every line stored"
                    if lines == max(SIZES) and GOAL_US and us > GOAL_US:
                        ok = False
                        row += "  MISSED: over %g us/line" % GOAL_US
                    if lines == max(SIZES) and GOAL_RATIO and former_us and us > GOAL_RATIO * former_us:
                        ok = False
                        row += "  MISSED: over %g x the former build's" % GOAL_RATIO
                print(row, flush=True)
        finally:
            shutil.rmtree(work, ignore_errors=True)
    bounds = (["%g us" % GOAL_US] if GOAL_US else []) + (["%g x the former build's" % GOAL_RATIO] if GOAL_RATIO else [])
    print("goal: at most %s of server CPU per stored line at %d lines, every line stored: %s" % (
        " and ".join(bounds) or "any amount", max(SIZES), "met" if ok else "NOT met"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
