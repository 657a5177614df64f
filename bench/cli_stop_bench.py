#!/usr/bin/env python3
"""What `zub todo stop` costs the command-line client beside a large finished record of the todo.

    bench/cli_stop_bench.py ZUB FAKE_AGENT [FORMER_ZUB]

A server of ZUB runs one todo whose agent (the fake agent as `claude`) prints LINES (default
1000000) messages of about 336 bytes, as record_read_bench.py makes its record. Then, for each
build (the former first, when given), a server of that build over a copy of that data (started as
BENCH_START_MODE says: setsid by default, or shell) and that build's client, in turn:
  - a run going: the todo's prompt set to an agent that sleeps, a new run of the todo started, then
    `zub todo stop TODO` (ROUNDS times, default 3, a new run each time);
  - none going: `zub todo stop TODO` with only finished records (ROUNDS times);
  - unknown todo: `zub todo stop 999999`;
  - server away: `zub --server http://127.0.0.1:CLOSED todo stop TODO`.
Each client runs under /usr/bin/time: its wall time, user and system CPU and peak resident size
(GNU time's %M, the client's own pages only); beside it the server's CPU during the command, and
whether what the client printed (standard output, standard error, exit status) is byte for byte the
former build's. SPINNERS (default 0) busy processes run beside from the first server on. Goal (ZUB
only; exit status 1 when missed): each stop beside the record within 1 s and under 50 MB, with the
former's answers in every case (when a former build is given).
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import live_server  # noqa: E402
import memory_bench  # noqa: E402
import record_read_bench  # noqa: E402

MB = 1024 * 1024
LINES = int(os.environ.get("LINES", "1000000"))
ROUNDS = int(os.environ.get("ROUNDS", "3"))
SPINNERS = int(os.environ.get("SPINNERS", "0"))
GOAL_S = 1.0
GOAL_MB = 50.0
TIME = "/usr/bin/time"


def cpu_s(pid):
    """The CPU time (user and system) the process has used so far, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run_client(argv, server):
    """One client run: (wall s, user s, system s, peak MB, server CPU ms, (status, stdout, stderr))."""
    server_cpu = cpu_s(server.proc.pid) if server else 0.0
    t0 = time.monotonic()
    proc = subprocess.run([TIME, "-q", "-f", "\n%U %S %M"] + argv, capture_output=True, timeout=600)
    wall = time.monotonic() - t0
    server_cpu = (cpu_s(server.proc.pid) - server_cpu) * 1000 if server else 0.0
    # GNU time writes a newline, its figures and a newline after what the client wrote.
    err, _, figures = proc.stderr[:-1].rpartition(b"\n")
    user, system, peak_kb = figures.split()
    answer = (proc.returncode, proc.stdout, err)
    return wall, float(user), float(system), int(peak_kb) / 1024, server_cpu, answer


def wait_until(predicate, what, timeout_s=120):
    deadline = time.monotonic() + timeout_s
    while not predicate():
        if time.monotonic() > deadline:
            sys.exit("timed out waiting for " + what)
        time.sleep(0.05)


def measure(label, exe, fake_agent, work, data, todo):
    """The runs of one build: {case: [run_client results]}."""
    shutil.copytree(data, os.path.join(work, label, ".zub"))
    server = memory_bench.Server(label, exe, fake_agent, work)
    url = "http://127.0.0.1:%d" % server.port
    client = [exe, "--server", url]
    cases = {"a run going": [], "none going": [], "unknown todo": [], "server away": []}
    try:
        server.request_json("PUT", "/xyz/todos/%d" % todo, {"prompt": "[[fake:scenario=sleep;ms=600000]]"})

        def running():
            return server.request_json("GET", "/xyz/todos/%d" % todo)["data"]["status"] == "running"

        for _ in range(ROUNDS):
            server.request_json("POST", "/xyz/execute", {"todo_id": todo})
            wait_until(running, "the new run")
            cases["a run going"].append(run_client(client + ["todo", "stop", str(todo)], server))
            wait_until(lambda: not running(), "the stopped run's end")
        for _ in range(ROUNDS):
            cases["none going"].append(run_client(client + ["todo", "stop", str(todo)], server))
        cases["unknown todo"].append(run_client(client + ["todo", "stop", "999999"], server))
    finally:
        server.stop()
    closed = "http://127.0.0.1:%d" % CLOSED_PORT
    cases["server away"].append(run_client([exe, "--server", closed, "todo", "stop", str(todo)], None))
    return cases


CLOSED_PORT = live_server.free_port()  # nothing listens there: one port for both builds


def main():
    exe, fake_agent, former = live_server.programs_from_argv(__doc__)
    if not os.path.exists(TIME):
        sys.exit(TIME + " (GNU time) is needed")
    spinners = [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(SPINNERS)]
    work = tempfile.mkdtemp(prefix="zub-cli-stop-bench-")
    ok = True
    try:
        print("machine load (1 min) at start: %.1f; %d spinning processes beside" % (os.getloadavg()[0], SPINNERS))
        todo, record, log_mb, home = record_read_bench.make_record(exe, fake_agent, work, LINES)
        data = os.path.join(work, "data")
        shutil.copytree(os.path.join(home, ".zub"), data)
        shutil.rmtree(home, ignore_errors=True)
        print("record %d of todo %d: %d lines, log %.1f MB" % (record, todo, LINES, log_mb), flush=True)
        results = {}
        for label, program in live_server.builds(exe, former):
            results[label] = measure(label, program, fake_agent, work, data, todo)
            shutil.rmtree(os.path.join(work, label), ignore_errors=True)
        print("per case, median of its rounds: wall s (max), user s, system s, client peak MB (max), server CPU "
              "ms, exit statuses; load %.1f" % os.getloadavg()[0])
        for case in results["after"]:
            for label in results:
                rows = results[label][case]
                wall = statistics.median(r[0] for r in rows)
                peak = max(r[3] for r in rows)
                line = "  %-13s %-6s %6.3f (%6.3f) %6.2f %6.2f %7.1f %8.0f  %s" % (
                    case, label, wall, max(r[0] for r in rows), statistics.median(r[1] for r in rows),
                    statistics.median(r[2] for r in rows), peak, statistics.median(r[4] for r in rows),
                    ",".join(str(r[5][0]) for r in rows))
                if label == "after":
                    missed = []
                    if former:
                        before = [r[5] for r in results["before"][case]]
                        if any(r[5] != b for r, b in zip(rows, before)):
                            missed.append("answers differ from the former's")
                        else:
                            line += "  answers: the former's"
                    if case in ("a run going", "none going"):
                        if max(r[0] for r in rows) > GOAL_S:
                            missed.append("a stop over %.1f s" % GOAL_S)
                        if peak > GOAL_MB:
                            missed.append("peak over %.0f MB" % GOAL_MB)
                    if missed:
                        ok = False
                        line += "  MISSED: " + ", ".join(missed)
                print(line, flush=True)
        print("answers of the after build: " + "; ".join(
            "%s: %d %r" % (case, rows[0][5][0], (rows[0][5][1] or rows[0][5][2])[:120].decode(errors="replace"))
            for case, rows in results["after"].items()))
    finally:
        for s in spinners:
            s.kill()
            s.wait()
        live_server.drop_work(work)
    print("machine load (1 min) at the end: %.1f" % os.getloadavg()[0])
    print("goal: `zub todo stop` beside a %d-line record within %.0f s and under %.0f MB, its answers and exit "
          "statuses the former build's: %s" % (LINES, GOAL_S, GOAL_MB, "met" if ok else "NOT met"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
