#!/usr/bin/env python3
"""The dashboard over a wide window, measured from outside: GET /xyz/dashboard-stats?hours=720
with 10,000 / 50,000 / 100,000 / 200,000 records in the window.

    bench/dashboard_bench.py ZUB [FORMER_ZUB]

Each size is a database of 100 todos (two tags) and its records, every one started within the
window (spread over the last 700 hours), in two orders: ids in the order of the start times (as
a server writes them) and ids unrelated to the start times (records written in any order). Each
database is copied under the HOME of each server (with FORMER_ZUB the former build beside this
one, both running, their requests alternated) and read ROUNDS (15) times after two warm-up
reads. Figures per build: the median answer time, and the server's CPU time per answer (all
answers' CPU time over their number) in microseconds per record. The answers of the two builds
must be the same.
Goal (checked for ZUB only; exit status 1 when it is missed): the CPU time per record at 50,000
to 200,000 records at most 1.3x the time per record at 10,000, in both orders.
"""
import json
import os
import random
import shutil
import sqlite3
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import live_server  # noqa: E402

SIZES = [int(n) for n in os.environ.get("SIZES", "10000,50000,100000,200000").split(",")]
ROUNDS = int(os.environ.get("ROUNDS", "15"))
GOAL_RATIO = 1.3
ORDERS = ("in start order", "ids unrelated to start")
PATH = "/xyz/dashboard-stats?hours=720"


def cpu_ms(pid):
    """The CPU time (user and system) the process has used, in milliseconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000.0 / os.sysconf("SC_CLK_TCK")


def schema_file(exe, work):
    """An empty database as this build creates it (its server started once and stopped)."""
    server = live_server.Server("schema", exe, None, work)
    server.stop(grace_s=20)
    path = os.path.join(work, "schema.db")
    con = sqlite3.connect(server.db_path)
    con.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    con.close()
    shutil.copy(server.db_path, path)
    return path


def fixture(schema, work, n, shuffled):
    path = os.path.join(work, "records-%d-%s.db" % (n, "shuffled" if shuffled else "ordered"))
    shutil.copy(schema, path)
    con = sqlite3.connect(path)
    con.executescript(
        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 100) "
        "INSERT INTO todos (id, title, status, executor) SELECT i, 'todo ' || i, 'completed', 'claudecode' FROM k;"
        "INSERT INTO tags (id, name, color) VALUES (1, 'work', '#111'), (2, 'home', '#222');"
        "INSERT INTO todo_tags (todo_id, tag_id) SELECT id, 1 + id % 2 FROM todos;")
    span_s = 700 * 3600
    order = list(range(n))
    if shuffled:
        random.Random(n).shuffle(order)
    rows = []
    for i in order:
        usage = ('{"input_tokens":%d,"output_tokens":200,"cache_read_input_tokens":50,'
                 '"cache_creation_input_tokens":5,"total_cost_usd":0.01,"duration_ms":%d}' % (1000 + i % 977, 3000 + i % 101))
        ago = "-%d seconds" % (span_s * (n - 1 - i) // n)
        rows.append((1 + i % 100, "failed" if i % 5 == 0 else "success", usage, "claudecode" if i % 3 else "codex",
                     "model-a" if i % 2 else "model-b", ago, "manual" if i % 4 else "cron"))
    con.executemany(
        "INSERT INTO execution_records (todo_id, status, logs, result, usage, executor, model, started_at, "
        "finished_at, trigger_type) VALUES (?1, ?2, '[]', 'done', ?3, ?4, ?5, "
        "strftime('%Y-%m-%dT%H:%M:%fZ', 'now', ?6), strftime('%Y-%m-%dT%H:%M:%fZ', 'now', ?6), ?7)", rows)
    con.commit()
    con.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    con.close()
    return path


def serve(label, exe, work, db):
    home = os.path.join(work, label)
    shutil.rmtree(home, ignore_errors=True)
    os.makedirs(os.path.join(home, ".zub"))
    shutil.copy(db, os.path.join(home, ".zub", "data.db"))
    return live_server.Server(label, exe, None, work)


def measure(servers, n):
    """Per server: (median answer ms, CPU microseconds per record, the last answer)."""
    answers = {}
    for s in servers:
        for _ in range(2):
            answers[s.label] = s.request("GET", PATH)
    times = {s.label: [] for s in servers}
    cpu = {s.label: 0.0 for s in servers}
    for _ in range(ROUNDS):
        for s in servers:
            c0 = cpu_ms(s.proc.pid)
            t0 = time.monotonic()
            answers[s.label] = s.request("GET", PATH)
            times[s.label].append((time.monotonic() - t0) * 1000)
            cpu[s.label] += cpu_ms(s.proc.pid) - c0
    out = {}
    for s in servers:
        t = sorted(times[s.label])
        out[s.label] = (t[len(t) // 2], cpu[s.label] / ROUNDS * 1000 / n, answers[s.label])
    return out


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    exe = os.path.abspath(sys.argv[1])
    former = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 and sys.argv[2] else None
    work = tempfile.mkdtemp(prefix="zub-dashboard-bench-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    try:
        schema = schema_file(exe, work)
        print("load %s; GET %s, %d answers per build, alternated" % (os.getloadavg(), PATH, ROUNDS))
        per_record = {}
        for shuffled, order in enumerate(ORDERS):
            print(order)
            for n in SIZES:
                db = fixture(schema, work, n, bool(shuffled))
                servers = [serve(label, path, work, db) for label, path in live_server.builds(exe, former)]
                try:
                    got = measure(servers, n)
                finally:
                    for s in servers:
                        s.stop(grace_s=20)
                os.remove(db)
                line = "  %7d records:" % n
                for label, (ms, us, _) in got.items():
                    line += "  %s %8.1f ms, %5.2f us cpu per record" % (label, ms, us)
                answers = {json.loads(a)["data"]["total_executions"] for _, _, a in got.values()}
                same = len({a for _, _, a in got.values()}) == 1
                print(line + ("" if same else "   ANSWERS DIFFER"))
                if not same or answers != {n}:
                    sys.exit("the answers differ between the builds or miss records: %s" % answers)
                per_record[(order, n)] = got["after"][1]
        met = True
        for order in ORDERS:
            base = per_record[(order, SIZES[0])]
            worst = max(per_record[(order, n)] for n in SIZES)
            ok = worst <= GOAL_RATIO * base
            met = met and ok
            print("goal, %s: cpu per record at most %.1fx that at %d records: %.2fx, %s" %
                  (order, GOAL_RATIO, SIZES[0], worst / base, "met" if ok else "MISSED"))
        print("load %s" % (os.getloadavg(),))
        return 0 if met else 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
