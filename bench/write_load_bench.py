#!/usr/bin/env python3
"""API writes beside many streaming runs, measured from outside.

    bench/write_load_bench.py ZUB FAKE_AGENT [FORMER_ZUB]

Each server (with FORMER_ZUB the former build first, then ZUB, each fresh; ROUNDS (1) times,
alternating) starts RUNS (50) executions at once whose agent (the fake agent as `claude`) prints
LINES (40,000) messages of about 330 bytes at RATE (2,000) a second each. While they stream,
WRITERS (8) threads create todos one after another (POST /xyz/todos) until every run has ended.
SPINNERS (0) spinning processes keep the machine busy meanwhile (48 on 8 cores: load about 48+).
Figures: the number of writes and of failed ones (any answer but 200, with how many said
"database is locked" and how many were 5xx), the latency of the writes (p50, p99, max), and
whether every run was stored whole (status success and all of its entries), and how long after
the last agent's exit the last record ended (a record still "running" LEFT_S (60) s after it
counts as left running).
BENCH_START_MODE: "setsid" (default: each server leads a session of its own, as under a service) or
"shell" (it stays in this script's session, as when started from a shell); the output says which.
Goals (checked for ZUB only; exit status 1 when one is missed): no write fails, p99 under
P99_LIMIT seconds (1; 2 is the goal with 48 spinners), every run complete, and (with END_LIMIT_S
set) the last record finished within END_LIMIT_S seconds of the last agent's exit and no "database
is locked" in the server's log.

SCENARIO=writers measures throughput instead: WRITERS (16) processes create todos as fast as they can
for WRITE_S (60) seconds while RUNS (10) runs print RATE (2,000) lines a second each (enough lines
to last the whole time), beside SPINNERS (0) spinning processes; the figures are the number of
writes that got through (status 200) and the writes' latency (p50, p99, max), side by side with
FORMER_ZUB. With ROUNDS (2 here) the order alternates: the former build first in even rounds, this
one first in odd rounds. Goal: at least as many writes as the former build, p99 no worse.
SERVER_CPUS (say "0-3"): the server runs on those cores only (taskset), and so do the spinners.
BEFORE_PAGE_SIZE / AFTER_PAGE_SIZE (say 4096): that server's database file is made with that page
size before it starts (a file keeps its page size), to compare page sizes with one build given as
both ZUB and FORMER_ZUB.
"""
import json
import multiprocessing
import os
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

RUNS = int(os.environ.get("RUNS", "50"))
LINES = int(os.environ.get("LINES", "40000"))
RATE = int(os.environ.get("RATE", "2000"))
WRITERS = int(os.environ.get("WRITERS", "8"))
SPINNERS = int(os.environ.get("SPINNERS", "0"))
ROUNDS = int(os.environ.get("ROUNDS", "1"))
P99_LIMIT = float(os.environ.get("P99_LIMIT", "1"))
LEFT_S = float(os.environ.get("LEFT_S", "60"))
END_LIMIT_S = float(os.environ.get("END_LIMIT_S", "0"))
START_MODE = live_server.START_MODE
SCENARIO = os.environ.get("SCENARIO", "load")
WRITE_S = float(os.environ.get("WRITE_S", "60"))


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


def has_children(pid):
    """True while a process whose parent is `pid` exists that runs another program (the server's
    agents, not its own helper)."""
    own = os.readlink("/proc/%d/exe" % pid)
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:  # a process may end while it is looked at
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[1]) == pid and fields[0] != "Z" and os.readlink("/proc/%s/exe" % entry) != own:
                return True
        except OSError:
            continue
    return False


def start_runs(server, script):
    """Starts RUNS runs of the script; (their record ids, the starts refused and asked again)."""
    todo_ids = []
    prompt = "[[fake:scenario=script;file=%s]]" % script
    for i in range(RUNS):
        todo = json.loads(server.request("POST", "/xyz/todos", json.dumps({"title": "run %d" % i, "prompt": prompt})))
        todo_ids.append(todo["data"]["id"])
    records = []
    start_failures = 0
    for todo_id in todo_ids:
        for attempt in range(5):  # a start refused under load is asked again, and counted
            try:
                started = json.loads(server.request("POST", "/xyz/execute", json.dumps({"todo_id": todo_id})))
                records.append(started["data"]["record_id"])
                break
            except OSError:
                start_failures += 1
    return records, start_failures


def start_mode_text():
    return live_server.START_MODES[START_MODE]


def new_server(label, path, fake_agent, work):
    return memory_bench.Server(label, path, fake_agent, work)


def cpu_seconds(pid):
    """The process's own CPU time so far (user + system, its children not counted)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def write_until(port, w, stop_at, out):
    """One writer process: creates todos one after another until stop_at (monotonic), then sends
    back how many got through, how many did not, and each write's latency."""
    ok = failed = 0
    lat = []
    i = 0
    while time.monotonic() < stop_at:
        r = live_server.post_todo(port, "write %d" % (w * 1000000 + i))
        i += 1
        if r[1] == 200:
            ok += 1
        else:
            failed += 1
        lat.append(r[0])
    out.send((ok, failed, lat))
    out.close()


def throughput(server, script):
    """The writes that got through in WRITE_S beside the runs, those that did not, the latencies
    of all, and the server's CPU seconds meanwhile. Each writer is a process of its own: threads of
    one interpreter share its lock, and 16 of them could not ask faster than about a thousand
    writes a second, whatever the server did."""
    start_runs(server, script)
    cpu_before = cpu_seconds(server.proc.pid)
    stop_at = time.monotonic() + WRITE_S
    ctx = multiprocessing.get_context("fork")
    pipes = []
    procs = []
    for w in range(WRITERS):
        mine, theirs = ctx.Pipe(duplex=False)
        proc = ctx.Process(target=write_until, args=(server.port, w, stop_at, theirs))
        proc.start()
        theirs.close()
        pipes.append(mine)
        procs.append(proc)
    results = [p.recv() for p in pipes]
    for proc in procs:
        proc.join()
    cpu = cpu_seconds(server.proc.pid) - cpu_before
    lat = sorted(x for r in results for x in r[2])
    return sum(r[0] for r in results), sum(r[1] for r in results), lat, cpu


def percentile(lat, p):
    return lat[min(len(lat) - 1, int(p * len(lat)))] if lat else 0.0


def main_writers(builds, fake_agent, work):
    script = script_file(work)
    cpus = live_server.cpus_text()
    spinners = [subprocess.Popen((["taskset", "-c", cpus] if cpus else []) + ["sh", "-c", "while :; do :; done"],
                                 start_new_session=True) for _ in range(SPINNERS)]
    print("%d writer processes as fast as they can for %.0f s beside %d runs printing %d lines/s, %d spinning processes; "
          "server: %s, cores %s; page sizes: before %s, after %s; machine load (1 min) %.1f"
          % (WRITERS, WRITE_S, RUNS, RATE, SPINNERS, start_mode_text(), cpus or "all",
             os.environ.get("BEFORE_PAGE_SIZE") or "its own", os.environ.get("AFTER_PAGE_SIZE") or "its own",
             os.getloadavg()[0]))
    got = {}
    p99s = {}
    try:
        for round_no in range(ROUNDS):
            order = builds if round_no % 2 == 0 else list(reversed(builds))
            for label, path in order:
                server = new_server("%s-%d" % (label, round_no), path, fake_agent, work)
                try:
                    ok_writes, failed, lat, cpu = throughput(server, script)
                finally:
                    server.stop()
                got.setdefault(label, []).append(ok_writes)
                p99s.setdefault(label, []).append(percentile(lat, 0.99))
                print("%-6s round %d: writes through %6d in %.0f s (%.0f/s), failed %d; p50 %.3f s, p99 %.3f s, "
                      "max %.3f s; server CPU %.1f s (%.0f us per write through, the runs' lines included); load %.1f"
                      % (label, round_no, ok_writes, WRITE_S, ok_writes / WRITE_S, failed, percentile(lat, 0.5),
                         percentile(lat, 0.99), lat[-1] if lat else 0.0, cpu, 1e6 * cpu / max(ok_writes, 1),
                         os.getloadavg()[0]), flush=True)
    finally:
        for p in spinners:
            p.kill()
        for p in spinners:
            p.wait()
    if "before" not in got:
        return True
    ok = sum(got["after"]) >= sum(got["before"]) and max(p99s["after"]) <= max(p99s["before"])
    print("goal: at least as many writes as the former build, p99 no worse: %s (writes %d against %d; worst p99 %.3f "
          "against %.3f s)" % ("met" if ok else "NOT met", sum(got["after"]), sum(got["before"]), max(p99s["after"]),
                               max(p99s["before"])))
    return ok


def load(server, script):
    records, start_failures = start_runs(server, script)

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
    agents_gone_since = None
    left_running = 0
    while True:
        running = con.execute("SELECT COUNT(*) FROM execution_records WHERE status = 'running'").fetchone()[0]
        if running == 0:
            break
        # A record still "running" LEFT_S after the server's last agent ended is taken as never
        # ended: counted. Until then the server may still be storing what the agents printed.
        if has_children(server.proc.pid):
            agents_gone_since = None
        elif agents_gone_since is None:
            agents_gone_since = time.monotonic()
        elif time.monotonic() - agents_gone_since > LEFT_S:
            left_running = running
            break
        if time.monotonic() > deadline:
            done.set()
            sys.exit("%s: the runs did not end" % server.label)
        time.sleep(0.2)
    ended_after = time.monotonic() - agents_gone_since if agents_gone_since is not None else 0.0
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
    server_errors = sum(1 for r in failed if 500 <= r[1] <= 599)

    def pct(p):
        return lat[min(len(lat) - 1, int(p * len(lat)))] if lat else 0.0
    return {"writes": len(results), "failed": len(failed) + start_failures, "locked": locked, "5xx": server_errors,
            "start failures": start_failures, "left running": left_running, "ended after": ended_after,
            "p50": pct(0.5), "p99": pct(0.99),
            "max": lat[-1] if lat else 0.0, "complete": complete}


def main():
    exe, fake_agent, former = live_server.programs_from_argv(__doc__)
    builds = live_server.builds(exe, former)
    work = tempfile.mkdtemp(prefix="zub-write-load-bench-")
    if SCENARIO == "writers":
        global LINES, RUNS, WRITERS
        LINES = int(os.environ.get("LINES", str(int(RATE * (WRITE_S + 30)))))
        RUNS = int(os.environ.get("RUNS", "10"))
        WRITERS = int(os.environ.get("WRITERS", "16"))
        global ROUNDS
        ROUNDS = int(os.environ.get("ROUNDS", "2"))
        try:
            return 0 if main_writers(builds, fake_agent, work) else 1
        finally:
            live_server.drop_work(work)
    ok = True
    spinners = [subprocess.Popen(["sh", "-c", "while :; do :; done"], start_new_session=True)
                for _ in range(SPINNERS)]
    try:
        script = script_file(work)
        print("%d runs of %d lines at %d/s, %d writer threads, %d spinning processes; server: %s; "
              "machine load (1 min) %.1f" % (RUNS, LINES, RATE, WRITERS, SPINNERS, start_mode_text(), os.getloadavg()[0]))
        for round_no in range(ROUNDS):
            for label, path in builds:
                server = new_server("%s-%d" % (label, round_no), path, fake_agent, work)
                log_path = os.path.join(work, server.label + ".log")
                log_start = os.path.getsize(log_path) if os.path.exists(log_path) else 0
                try:
                    r = load(server, script)
                finally:
                    server.stop()
                with open(log_path, "rb") as f:  # this server's own lines about its own writes
                    f.seek(log_start)
                    locked_lines = f.read().count(b"database is locked")
                print("%-6s writes %6d, failed %5d (%4.2f %%, %d 'database is locked', %d 5xx, %d failed starts), "
                      "p50 %.3f s, p99 %.3f s, max %.3f s; runs complete %d of %d, %d left running, the last record ended "
                      "%.1f s after the last agent; 'database is locked' in its log %d times; load %.1f"
                      % (label, r["writes"], r["failed"], 100.0 * r["failed"] / max(r["writes"], 1), r["locked"],
                         r["5xx"], r["start failures"], r["p50"], r["p99"], r["max"], r["complete"], RUNS, r["left running"],
                         r["ended after"], locked_lines, os.getloadavg()[0]), flush=True)
                if label == "after" and (r["failed"] or r["p99"] > P99_LIMIT or r["complete"] != RUNS):
                    ok = False
                if label == "after" and END_LIMIT_S and locked_lines:
                    ok = False
                if label == "after" and END_LIMIT_S and r["ended after"] > END_LIMIT_S:
                    ok = False
    finally:
        for p in spinners:
            p.kill()
        for p in spinners:
            p.wait()
        live_server.drop_work(work)
    print("goals: no write fails, p99 <= %g s, every run complete%s: %s" % (
        P99_LIMIT, ", last record within %g s of the last agent" % END_LIMIT_S if END_LIMIT_S else "",
        "met" if ok else "NOT met"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
