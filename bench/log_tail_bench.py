#!/usr/bin/env python3
"""What a record's last entries cost the server against its whole log, measured from outside.

    bench/log_tail_bench.py ZUB FAKE_AGENT [FORMER_ZUB]

One record of LINES (default 100000) messages of about 336 bytes is made by a run of the fake
agent (as in record_read_bench.py), in each form its log is kept in:
  - live:    the run still going (its agent sleeps after its last line): the pieces as written;
             measured on the server that runs it (this build only)
  - folded:  the run ended and the fold done (pieces of 128 KiB to 4 MiB)
  - old row: the folded log moved whole into the record's row by hand, as an older build kept it
             (no marks of where its entries begin: the text is scanned)
  - row:     ROW_LINES (default 50000) short messages (about 75 bytes), a log small enough for the
             fold to move it into the row, with its marks
For each: GET /xyz/execution-records/{id}?log_tail=TAIL (default 5000) against the same without
log_tail, on this build and (given FORMER_ZUB, for the finished forms, on a copy of the same data
folder) on the former build, which knows no log_tail and answers the whole record. Each read is
repeated (REPS_TAIL, default 40; REPS_WHOLE, default 4) and the server's CPU time (user and system,
from /proc) is divided by the reads; also the answer's size and the last byte's time.
Goal (checked for ZUB only; exit status 1 when missed): a tail costs at most 1/5 of a whole read's
server CPU in the live and folded forms.
"""
import os
import shutil
import sqlite3
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import live_server  # noqa: E402
import memory_bench  # noqa: E402
import record_read_bench as rrb  # noqa: E402

LINES = int(os.environ.get("LINES", "100000"))
ROW_LINES = int(os.environ.get("ROW_LINES", "50000"))
TAIL = int(os.environ.get("TAIL", "5000"))
REPS_TAIL = int(os.environ.get("REPS_TAIL", "40"))
REPS_WHOLE = int(os.environ.get("REPS_WHOLE", "4"))
GOAL_RATIO = float(os.environ.get("GOAL_RATIO", "0.2"))


def run_record(exe, fake_agent, work, label, lines, filler, sleep_after):
    """A server of its own (left running) with one run of `lines` messages; with `sleep_after` the
    agent then sleeps, so the record stays live. (server, record id, log MB)."""
    memory_bench.LINES = lines
    script = memory_bench.script_file(work, filler)
    if sleep_after:
        with open(script) as f:
            text = f.read().splitlines()
        text.insert(len(text) - 1, "sleep 3600000")
        with open(script, "w") as f:
            f.write("\n".join(text) + "\n")
    server = memory_bench.Server(label, exe, fake_agent, work)
    prompt = "[[fake:scenario=script;file=%s]]" % script
    todo = server.request_json("POST", "/xyz/todos", {"title": "tail", "prompt": prompt})["data"]["id"]
    record = server.request_json("POST", "/xyz/execute", {"todo_id": todo})["data"]["record_id"]
    con = sqlite3.connect(server.db_path, timeout=30)
    deadline = time.monotonic() + 1800
    last, steady = None, 0
    while steady < 6:  # every line stored (live), or finished and its pieces unchanged for 3 s
        if time.monotonic() > deadline:
            sys.exit("the run did not end")
        time.sleep(0.5)
        status = con.execute("SELECT status FROM execution_records WHERE id = ?", (record,)).fetchone()[0]
        pieces = con.execute("SELECT COUNT(*), COALESCE(SUM(bytes), 0) FROM execution_log_chunks WHERE record_id = ?",
                             (record,)).fetchone()
        row = con.execute("SELECT length(logs) FROM execution_records WHERE id = ?", (record,)).fetchone()[0]
        now = (pieces, row)
        done = (status == "running") if sleep_after else (status != "running")
        steady = steady + 1 if done and now == last else 0
        last = now
    log_bytes, entries = rrb.stored_log.size_and_entries(con, record)
    con.close()
    if entries < lines:
        sys.exit("the record holds %d of %d entries" % (entries, lines))
    return server, record, log_bytes / (1024 * 1024)


def to_old_row(db_path, record):
    """Moves the record's joined log into its row, as an older build kept it, and drops its marks."""
    con = sqlite3.connect(db_path, timeout=30)
    parts = [r[0] for r in con.execute("SELECT entries FROM execution_log_chunks WHERE record_id = ? ORDER BY id",
                                       (record,)) if r[0]]
    con.execute("UPDATE execution_records SET logs = ? WHERE id = ?", ("[" + ",".join(parts) + "]", record))
    con.execute("DELETE FROM execution_log_chunks WHERE record_id = ?", (record,))
    if con.execute("SELECT 1 FROM sqlite_master WHERE name = 'execution_log_marks'").fetchone():
        con.execute("DELETE FROM execution_log_marks WHERE record_id = ?", (record,))
    con.commit()
    con.close()


def measure(server, path, reps):
    """(server CPU ms per read, answer kB, last byte s of the slowest read)."""
    rrb.fetch(server.port, path)  # warm
    cpu = rrb.cpu_s(server.proc.pid)
    size, slowest = 0, 0.0
    for _ in range(reps):
        _, last, size = rrb.fetch(server.port, path)
        slowest = max(slowest, last)
    return (rrb.cpu_s(server.proc.pid) - cpu) * 1000 / reps, size / 1024, slowest


def row_line(form, label, server, record):
    base = "/xyz/execution-records/%d" % record
    whole = measure(server, base, REPS_WHOLE)
    tail = measure(server, base + "?log_tail=%d" % TAIL, REPS_TAIL)
    print("  %-8s %-6s whole: %8.1f ms CPU %9.0f kB %6.2f s | log_tail=%d: %7.2f ms CPU %7.0f kB %6.3f s | %.3f"
          % (form, label, whole[0], whole[1], whole[2], TAIL, tail[0], tail[1], tail[2],
             tail[0] / whole[0] if whole[0] else 0), flush=True)
    return whole[0], tail[0]


def main():
    exe, fake_agent, former = live_server.programs_from_argv(__doc__)
    live_server.tell_start_mode()
    print("machine load (1 min) at start: %.1f; per read: server CPU, answer size, slowest last byte; "
          "last column: tail CPU / whole CPU" % os.getloadavg()[0])
    ok = True
    work = tempfile.mkdtemp(prefix="zub-log-tail-bench-")
    servers = []
    try:
        # Live: measured on the server running it.
        live, record, mb = run_record(exe, fake_agent, os.path.join(work, "live"), "maker", LINES, "x" * 254, True)
        servers.append(live)
        print("%d lines, log %.1f MB" % (LINES, mb))
        w, t = row_line("live", "after", live, record)
        ok = ok and t <= GOAL_RATIO * w
        live.stop()
        servers.remove(live)

        for form, lines, filler in (("folded", LINES, "x" * 254), ("old row", LINES, "x" * 254),
                                    ("row", ROW_LINES, "")):
            sub = os.path.join(work, form.replace(" ", "_"))
            os.makedirs(sub)
            maker, record, mb = run_record(exe, fake_agent, sub, "maker", lines, filler, False)
            maker.stop()
            if form == "old row":
                to_old_row(maker.db_path, record)
            print("%s: %d lines, log %.1f MB" % (form, lines, mb))
            for label, path in live_server.builds(exe, former):
                shutil.copytree(os.path.join(maker.home, ".zub"), os.path.join(sub, label, ".zub"))
                server = memory_bench.Server(label, path, None, sub)
                servers.append(server)
                w, t = row_line(form, label, server, record)
                if label == "after" and form == "folded":
                    ok = ok and t <= GOAL_RATIO * w
                server.stop()
                servers.remove(server)
    finally:
        for s in servers:
            s.stop()
        shutil.rmtree(work, ignore_errors=True)
    print("machine load (1 min) at the end: %.1f" % os.getloadavg()[0])
    print("goal: a tail of %d costs at most %.2f of a whole read's CPU (live and folded): %s"
          % (TAIL, GOAL_RATIO, "met" if ok else "NOT met"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
