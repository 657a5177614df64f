#!/usr/bin/env python3
"""What the command-line client costs to read a large record, beside curl reading the same answer.

    bench/cli_read_bench.py ZUB FAKE_AGENT [FORMER_ZUB]

One `zub server start` of ZUB runs one todo whose agent (the fake agent as `claude`) prints LINES
(default 200000) messages of about 330 bytes and waits for the move of its log to end (as
record_read_bench.py does); then, on a server of ZUB over that data (started in a session of its
own), each client reads GET /xyz/execution-records/{id} ROUNDS times (default 3), in turn:
  - curl:    curl -s -o FILE (the answer as it came);
  - before:  FORMER_ZUB -o raw todo execution get ID > FILE (when given);
  - after:   ZUB -o raw todo execution get ID > FILE.
For each: the wall time, the client's user and system CPU, its peak resident size (VmHWM), and
whether what it printed is the record of curl's answer. A client still reading after TIMEOUT_S
(default 120) seconds is killed. Goal (checked for ZUB only; exit status 1 when missed): the
median time at most five times curl's (or 10 s where that is less), the peak at most the
answer's size + 50 MB, the record printed.
"""
import json
import os
import shutil
import signal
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
LINES = int(os.environ.get("LINES", "200000"))
ROUNDS = int(os.environ.get("ROUNDS", "3"))
TIMEOUT_S = float(os.environ.get("TIMEOUT_S", "120"))


def run_client(argv, out_path):
    """(wall s, user s, system s, peak MB, exit status or None when killed) of one client run. The
    peak is the client's VmHWM as last sampled (every 5 ms): ru_maxrss would count this script's
    own pages from before the client's exec."""
    t0 = time.monotonic()
    with open(out_path, "wb") as out:
        proc = subprocess.Popen(argv, stdout=out, stderr=subprocess.DEVNULL)
    status = None
    peak_kb = 0
    while True:
        try:
            peak_kb = live_server.status_kb(proc.pid, "VmHWM") or peak_kb
        except OSError:
            pass
        pid, st, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid:
            status = os.waitstatus_to_exitcode(st)
            break
        if time.monotonic() - t0 > TIMEOUT_S:
            proc.send_signal(signal.SIGKILL)
            pid, st, usage = os.wait4(proc.pid, 0)
            break
        time.sleep(0.005)
    proc.returncode = status if status is not None else -9
    return time.monotonic() - t0, usage.ru_utime, usage.ru_stime, peak_kb / 1024, status


def main():
    exe, fake_agent, former = live_server.programs_from_argv(__doc__)
    curl = shutil.which("curl")
    if not curl:
        sys.exit("curl is needed")
    print("machine load (1 min) at start: %.1f" % os.getloadavg()[0])
    work = tempfile.mkdtemp(prefix="zub-cli-read-bench-")
    ok = True
    try:
        _, record, log_mb, home = record_read_bench.make_record(exe, fake_agent, work, LINES)
        shutil.copytree(os.path.join(home, ".zub"), os.path.join(work, "server", ".zub"))
        server = memory_bench.Server("server", exe, None, work)
        try:
            url = "http://127.0.0.1:%d" % server.port
            path = "/xyz/execution-records/%d" % record
            clients = [("curl", [curl, "-s", "-o", os.path.join(work, "curl.out"), url + path], None)]
            if former:
                clients.append(("before", [former, "--server", url, "-o", "raw", "todo", "execution", "get",
                                           str(record)], os.path.join(work, "before.out")))
            clients.append(("after", [exe, "--server", url, "-o", "raw", "todo", "execution", "get", str(record)],
                            os.path.join(work, "after.out")))
            results = {label: [] for label, _, _ in clients}
            for _ in range(ROUNDS):
                for label, argv, out in clients:
                    results[label].append(run_client(argv, out or os.devnull))
            answer_bytes = os.path.getsize(os.path.join(work, "curl.out"))
            with open(os.path.join(work, "curl.out"), "rb") as f:
                expected = json.loads(f.read())["data"]
            answer_mb = answer_bytes / MB
            print("%d lines, log %.1f MB, answer %.1f MB (chunked), load %.1f; server started with setsid "
                  "(a session of its own); per client, median of %d: wall s, user s, system s, peak MB, status"
                  % (LINES, log_mb, answer_mb, os.getloadavg()[0], ROUNDS))
            curl_s = statistics.median(r[0] for r in results["curl"])
            for label, argv, out in clients:
                rows = results[label]
                wall = statistics.median(r[0] for r in rows)
                user = statistics.median(r[1] for r in rows)
                system = statistics.median(r[2] for r in rows)
                peak = max(r[3] for r in rows)
                statuses = ",".join("killed" if r[4] is None else str(r[4]) for r in rows)
                line = "  %-7s %7.2f %6.2f %6.2f %7.1f  %s" % (label, wall, user, system, peak, statuses)
                if out:
                    try:
                        with open(out, "rb") as f:
                            same = json.loads(f.read()) == expected
                    except ValueError:
                        same = False
                    line += "  record printed: %s" % ("same" if same else "NOT the same")
                    if label == "after":
                        limit_s = min(5 * curl_s, 10.0)
                        missed = []
                        if wall > limit_s:
                            missed.append("time over %.2f s" % limit_s)
                        if peak > answer_mb + 50:
                            missed.append("peak over %.1f MB" % (answer_mb + 50))
                        if not same or any(r[4] != 0 for r in rows):
                            missed.append("record not printed")
                        if missed:
                            ok = False
                            line += "  MISSED: " + ", ".join(missed)
                print(line, flush=True)
        finally:
            server.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("machine load (1 min) at the end: %.1f" % os.getloadavg()[0])
    print("goal: the CLI reads the record in at most 5x curl's time (10 s at most), its peak at most the answer "
          "+ 50 MB, the record printed: %s" % ("met" if ok else "NOT met"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
