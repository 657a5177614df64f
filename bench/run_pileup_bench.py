#!/usr/bin/env python3
"""Schedules that fire faster than their runs end, measured from outside on a running server.

    bench/run_pileup_bench.py ZUB FAKE_AGENT [FORMER_ZUB]

Each server runs under its own temporary HOME with the fake agent first on PATH as `claude`,
on a machine kept busy by SPINNERS spinning processes (default 16) beside IDLE_PROCS idle ones
(default 1000). With FORMER_ZUB the former executable goes first, then ZUB, and the figures are
printed side by side. Two phases per server:

Pile-up: TODOS todos (default 100) get an every-second schedule; todo i's run sleeps
100 + i * 2900 / TODOS ms (0.1 to 3 s). While they fire for DURATION_S seconds (default 30):
every second the time of GET /xyz/version (30 s time-out), the records still "running", the
agents that have exited and are not reaped (zombie children of the server), its descriptors and
resident size; every DURATION_S / CHANGES seconds one schedule is changed (PUT of another cron
text and back), CHANGES (default 20) in all. Then every schedule is switched off, one PUT after
the other, and the runs left are given DRAIN_S seconds (default 30) to end: runs started after
their todo's switch-off was answered, the answers and their latency, zombies.

Punctuality, on a fresh server: PUNCTUAL_TODOS todos (default 30) fire every second for
PUNCTUAL_S seconds (default 20) with runs of 0.1 s, so nothing piles up: each todo must have exactly one run per second of
the window, started within a second of its due time; the lateness (start minus due second).

PHASES (default "pileup,punctual") picks the phases; ROUNDS (default 1) runs the builds that many
times, alternating. The punctuality phase also gives the longest time in which no fire started
(the gap between two starts one after the other) and the fires the log says were dropped while an
earlier fire of the same todo waited.

Goals (checked for ZUB only; the exit status is 1 when one is missed): every GET /xyz/version
answers within 1 s; no run starts after its todo's switch-off was answered; every schedule change
answers 200, within 1 s; no exited agent is left unreaped for a second (no zombie seen in samples
a second apart); no record left "running" after the drain; descriptors below MAX_FDS (default
1000); at 30 fires a second every due fire seen once, lateness median <= 0.1 s, p99 <= 1 s.
"""
import datetime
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
from live_server import Server  # noqa: E402

TODOS = int(os.environ.get("TODOS", "100"))
DURATION_S = float(os.environ.get("DURATION_S", "30"))
DRAIN_S = float(os.environ.get("DRAIN_S", "30"))
CHANGES = int(os.environ.get("CHANGES", "20"))
IDLE_PROCS = int(os.environ.get("IDLE_PROCS", "1000"))
SPINNERS = int(os.environ.get("SPINNERS", "16"))
MAX_FDS = int(os.environ.get("MAX_FDS", "1000"))
PUNCTUAL_TODOS = int(os.environ.get("PUNCTUAL_TODOS", "30"))
PUNCTUAL_S = float(os.environ.get("PUNCTUAL_S", "20"))
PHASES = os.environ.get("PHASES", "pileup,punctual").split(",")
ROUNDS = int(os.environ.get("ROUNDS", "1"))

EVERY_SECOND = "* * * * * *"


def query(server, sql, args=()):
    con = sqlite3.connect("file:%s?mode=ro" % server.db_path, uri=True, timeout=30)
    try:
        return con.execute(sql, args).fetchall()
    finally:
        con.close()


def stamp(text):
    """A stored UTC time stamp ("2026-12-15T10:00:00.123Z") as seconds since the epoch."""
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc).timestamp()


def zombies(pid):
    """The children of `pid` that have exited and are not reaped (their pids)."""
    found = set()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                text = f.read()
        except OSError:
            continue
        fields = text[text.rfind(")") + 2:].split()
        if fields[0] == "Z" and int(fields[1]) == pid:
            found.add(int(entry))
    return found


def timed(fn):
    """(seconds, outcome): the HTTP status, or "no answer"."""
    start = time.monotonic()
    try:
        fn()
        outcome = 200
    except live_server.urllib.error.HTTPError as e:
        outcome = e.code
    except Exception:  # no answer within the time-out
        outcome = "no answer"
    return time.monotonic() - start, outcome


def set_schedule(server, todo_id, enabled, cron=EVERY_SECOND):
    body = {"scheduler_enabled": enabled}
    if enabled:
        body["scheduler_config"] = cron
    return timed(lambda: server.request_json("PUT", "/xyz/todos/%d/scheduler" % todo_id, body, timeout=60))


def make_todos(server, n, ms_of):
    ids = []
    for i in range(n):
        todo = server.request_json("POST", "/xyz/todos",
                                   {"title": "pile %d" % i, "prompt": "[[fake:scenario=sleep;ms=%d]]" % ms_of(i)})
        ids.append(todo["data"]["id"])
    return ids


def pct(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))] if values else float("nan")


def pileup(server):
    ids = make_todos(server, TODOS, lambda i: 100 + i * 2900 // max(TODOS - 1, 1))
    for todo_id in ids:
        set_schedule(server, todo_id, True)

    # Schedule changes in the pile-up, from a thread of their own.
    changes = []

    def change_schedules():
        for k in range(CHANGES):
            time.sleep(DURATION_S / (CHANGES + 1))
            todo_id = ids[(k * 37) % len(ids)]
            cron = "*/2 * * * * *" if k % 2 == 0 else EVERY_SECOND
            changes.append(set_schedule(server, todo_id, True, cron))

    changer = threading.Thread(target=change_schedules)
    changer.start()
    samples = []
    zombie_samples = []
    start = time.monotonic()
    while time.monotonic() - start < DURATION_S:
        tick = time.monotonic()
        latency, _ = timed(lambda: server.request_json("GET", "/xyz/version", timeout=30))
        running = query(server, "SELECT COUNT(*) FROM execution_records WHERE status = 'running'")[0][0]
        zombie_samples.append((time.monotonic(), zombies(server.proc.pid)))
        samples.append((latency, running, server.open_fds(), server.rss()))
        time.sleep(max(0.0, 1.0 - (time.monotonic() - tick)))
    changer.join()

    # Every schedule switched off; when each answer came (wall clock, as the records' stamps).
    switched_off = {}
    off_answers = []
    for todo_id in ids:
        off_answers.append(set_schedule(server, todo_id, False))
        switched_off[todo_id] = time.time()
    drain_start = time.monotonic()
    left = None
    while time.monotonic() - drain_start < DRAIN_S:
        zombie_samples.append((time.monotonic(), zombies(server.proc.pid)))
        left = query(server, "SELECT COUNT(*) FROM execution_records WHERE status = 'running'")[0][0]
        if left == 0:
            break
        time.sleep(0.5)
    drained_s = time.monotonic() - drain_start
    time.sleep(1.5)
    zombie_samples.append((time.monotonic(), zombies(server.proc.pid)))

    started = query(server, "SELECT todo_id, started_at FROM execution_records WHERE trigger_type = 'cron'")
    after_off = sum(1 for todo_id, at in started if todo_id in switched_off and stamp(at) > switched_off[todo_id])
    rows = query(server, "SELECT status, COALESCE(result, ''), COUNT(*) FROM execution_records GROUP BY 1, 2")
    total = sum(r[2] for r in rows)
    latencies = sorted(s[0] for s in samples)
    change_latency = [c[0] for c in changes]
    off_latency = [a[0] for a in off_answers]
    # A zombie seen in samples a second or more apart outlived its run by a second.
    seen = {}
    for at, pids in zombie_samples:
        for z in pids:
            seen.setdefault(z, [at, at])[1] = at
    lasting = sum(1 for first, last in seen.values() if last - first >= 1.0)
    return {
        "version p50 (s)": latencies[len(latencies) // 2],
        "version max (s)": latencies[-1],
        "running max": max(s[1] for s in samples),
        "running at end of load": samples[-1][1],
        "zombies max": max(len(pids) for _, pids in zombie_samples),
        "zombies left >= 1 s": lasting,
        "changes in pile-up": len(changes),
        "changes answered 200": sum(1 for c in changes if c[1] == 200),
        "change p50 (s)": pct(change_latency, 0.5),
        "change max (s)": max(change_latency),
        "switch-offs answered 200": sum(1 for a in off_answers if a[1] == 200),
        "switch-off p50 (s)": pct(off_latency, 0.5),
        "switch-off max (s)": max(off_latency),
        "runs started after switch-off": after_off,
        "running after drain": left,
        "drain (s)": drained_s,
        "fds max": max(s[2] for s in samples),
        "rss max (MB)": max(s[3] for s in samples),
        "records": total,
        "succeeded": sum(r[2] for r in rows if r[0] == "success"),
        "refused at the bound": sum(r[2] for r in rows if r[1].startswith("Too many running executions")),
        "failed: Too many open files": sum(r[2] for r in rows if "Too many open files" in r[1]),
        "refusal log lines": refusal_lines(server),
    }


def refusal_lines(server):
    with open(server.log.name, "rb") as f:
        return sum(1 for line in f if b"refused" in line and b"WARN" in line)


def punctuality(server):
    ids = make_todos(server, PUNCTUAL_TODOS, lambda i: 100)
    for todo_id in ids:
        set_schedule(server, todo_id, True)
    first_due = int(time.time()) + 2  # every job fires from here on
    time.sleep(PUNCTUAL_S)
    last_due = int(time.time()) - 2  # the seconds whose fires must have started by now
    for todo_id in ids:
        set_schedule(server, todo_id, False)
    wanted = set(ids)
    per_second = {}
    lateness = []
    starts = []
    for todo_id, at in query(server, "SELECT todo_id, started_at FROM execution_records WHERE trigger_type = 'cron'"):
        if todo_id not in wanted:
            continue
        t = stamp(at)
        due = int(t)  # a start more than a second late shows as a missing and a doubled second
        if first_due <= due <= last_due:
            per_second[(todo_id, due)] = per_second.get((todo_id, due), 0) + 1
            lateness.append(t - due)
            starts.append(t)
    starts.sort()
    gaps = [b - a for a, b in zip(starts, starts[1:])]
    expected = len(ids) * (last_due - first_due + 1)
    return {
        "fires due": expected,
        "fires seen": sum(1 for k in per_second),
        "fires doubled": sum(1 for v in per_second.values() if v > 1),
        "lateness p50 (s)": pct(lateness, 0.5),
        "lateness p99 (s)": pct(lateness, 0.99),
        "lateness max (s)": max(lateness) if lateness else float("nan"),
        "longest start gap (s)": max(gaps) if gaps else float("nan"),
        "fires dropped (log)": dropped_fires(server),
    }


def dropped_fires(server):
    """The fires the server's log says it dropped while an earlier fire of the same todo waited."""
    total = 0
    with open(server.log.name, "rb") as f:
        for line in f:
            at = line.find(b" scheduled fire(s) dropped")
            if at > 0:
                total += int(line[:at].split()[-1])
    return total


def measure(label, exe, fake_agent, work):
    figures = {}
    for phase, run in (("pileup", pileup), ("punctual", punctuality)):
        if phase not in PHASES:
            continue
        server = Server("%s-%s" % (label, phase), exe, fake_agent, work)
        try:
            figures.update(run(server))
        finally:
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
    spinners = [subprocess.Popen(["sh", "-c", "while :; do :; done"], start_new_session=True) for _ in range(SPINNERS)]
    try:
        results = []
        for round_no in range(ROUNDS):
            for label, program in live_server.builds(exe, former):
                name = label if ROUNDS == 1 else "%s-%d" % (label, round_no)
                results.append((name, measure(name, program, fake_agent, work)))
        load = os.getloadavg()[0]
    finally:
        for p in idle + spinners:
            p.kill()
        for p in idle + spinners:
            p.wait()
    print("%d schedules every second, runs 0.1-3 s, %.0f s, then all switched off; %d spinning and %d idle "
          "processes; load %.1f at the end" % (TODOS, DURATION_S, SPINNERS, IDLE_PROCS, load))
    print("then %d schedules every second, runs 0.1 s, %.0f s" % (PUNCTUAL_TODOS, PUNCTUAL_S))
    keys = list(results[0][1].keys())
    print("%-32s" % "" + "".join("%14s" % name for name, _ in results))
    for k in keys:
        print("%-32s" % k + "".join("%14s" % fmt(r[k]) for _, r in results))
    after = results[-1][1]
    missed = []
    if "pileup" in PHASES:
        if after["version max (s)"] > 1.0:
            missed.append("GET /xyz/version took %s s" % fmt(after["version max (s)"]))
        if after["runs started after switch-off"]:
            missed.append("%d runs started after the switch-off" % after["runs started after switch-off"])
        if after["changes answered 200"] != after["changes in pile-up"] or after["change max (s)"] > 1.0:
            missed.append("schedule changes: %d of %d answered 200, max %s s" % (
                after["changes answered 200"], after["changes in pile-up"], fmt(after["change max (s)"])))
        if after["switch-offs answered 200"] != TODOS:
            missed.append("switch-offs: %d of %d answered 200" % (after["switch-offs answered 200"], TODOS))
        if after["zombies left >= 1 s"]:
            missed.append("zombies left for a second: %d" % after["zombies left >= 1 s"])
        if after["running after drain"] != 0:
            missed.append("%s records left running" % after["running after drain"])
        if after["fds max"] >= MAX_FDS or after["failed: Too many open files"]:
            missed.append("descriptors: %d" % after["fds max"])
    if "punctual" in PHASES:
        if after["fires seen"] != after["fires due"] or after["fires doubled"]:
            missed.append("fires: %d of %d seen, %d doubled" % (after["fires seen"], after["fires due"],
                                                                after["fires doubled"]))
        if not after["lateness p50 (s)"] <= 0.1 or not after["lateness p99 (s)"] <= 1.0:
            missed.append("lateness p50 %s s, p99 %s s" % (fmt(after["lateness p50 (s)"]),
                                                           fmt(after["lateness p99 (s)"])))
    shutil.rmtree(work, ignore_errors=True)
    if missed:
        print("goal missed: " + "; ".join(missed))
        sys.exit(1)


if __name__ == "__main__":
    main()
