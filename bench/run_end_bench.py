#!/usr/bin/env python3
"""The stop of a loaded server and the restart after an interrupted long run, measured from outside.

    bench/run_end_bench.py ZUB FAKE_AGENT [FORMER_ZUB]

PARTS (stop,restart,new_work) picks the parts to run; ROUNDS (1) runs the new-work part that many times,
the builds alternating.

Each server (with FORMER_ZUB the former build first, then ZUB, each fresh):
  stop: RUNS (50) runs whose agent (the fake agent as `claude`) prints a message RATE (1,000) times
    a second, each counting the lines it has written in a file of its own; with SPIN (32) busy loops
    beside them. After STOP_AFTER_S (5) seconds SIGTERM; figures: the time to the server's exit and
    its status, the lines the agents had written (flushed) against those stored, records and todos
    left "running", and records whose todo disagrees (a todo "failed" beside a record "success").
  restart: one run of LINES (1,000,000) messages as fast as the agent can; once it has written them
    all the server is killed (SIGKILL, as a crash), then started again on the same data; figures:
    the time from the exec to its first answer of GET /xyz/version, and whether the record then reads
    failed with every line.
  new work: TODOS (100) todos firing every second (each run sleeping FIRE_RUN_MS, 500) and two chat
    bots on the fake open platform (build/fakes/fake_open_platform, beside FAKE_AGENT) whose reaction
    calls are answered after REACTION_MS (4,000), with NEW_WORK_SPIN (16) busy loops beside them; after
    FIRE_S (15) seconds of fires BOT_MESSAGES (110) messages to each bot, SIGTERM 1 s after the last;
    figures: the time to the exit and its status, messages acknowledged to the platform and not stored,
    records and todos left "running", records of fires that came after the signal (a record whose agent
    never started), and the batches named as not run.
Goals (checked for ZUB only; exit status 1 when one is missed): the stop stores every flushed line,
leaves nothing running and ends within 30 s with status 0; the restart answers within 1 s; the stop
with new work loses no acknowledged message, leaves nothing running, writes no record for a fire after
the signal and ends within 30 s with status 0.
"""
import datetime
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import live_server  # noqa: E402
import stored_log  # noqa: E402

RUNS = int(os.environ.get("RUNS", "50"))
RATE = int(os.environ.get("RATE", "1000"))
SPIN = int(os.environ.get("SPIN", "32"))
STOP_AFTER_S = float(os.environ.get("STOP_AFTER_S", "5"))
LINES = int(os.environ.get("LINES", "1000000"))
TODOS = int(os.environ.get("TODOS", "100"))
FIRE_RUN_MS = int(os.environ.get("FIRE_RUN_MS", "500"))
FIRE_S = float(os.environ.get("FIRE_S", "15"))
BOT_MESSAGES = int(os.environ.get("BOT_MESSAGES", "110"))
REACTION_MS = int(os.environ.get("REACTION_MS", "4000"))
NEW_WORK_SPIN = int(os.environ.get("NEW_WORK_SPIN", "16"))
PARTS = os.environ.get("PARTS", "stop,restart,new_work").split(",")
ROUNDS = int(os.environ.get("ROUNDS", "1"))
BOTS = ("cli_bench_1", "cli_bench_2")
OWNER = "ou_owner"
STOPPED = "服务已停止，任务被中断"


def progress(path):
    try:
        with open(path) as f:
            return int(f.read().strip() or 0)
    except (OSError, ValueError):
        return 0


def start(server, prompt):
    todo = json.loads(server.request("POST", "/xyz/todos", json.dumps({"title": "run", "prompt": prompt})))
    started = json.loads(server.request("POST", "/xyz/execute", json.dumps({"todo_id": todo["data"]["id"]})))
    return todo["data"]["id"], started["data"]["record_id"]


def sigterm_under_load(server, spin, before_signal):
    """With `spin` busy loops beside the server, runs before_signal() and then sends SIGTERM;
    (exit status or None, seconds to the exit, load average at the signal)."""
    spinners = [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(spin)]
    try:
        before_signal()
        load = os.getloadavg()[0]
        t0 = time.monotonic()
        server.proc.send_signal(signal.SIGTERM)
        try:
            status = server.proc.wait(timeout=120)
        except subprocess.TimeoutExpired:
            status = None
        return status, time.monotonic() - t0, load
    finally:
        for s in spinners:
            s.kill()
            s.wait()


def stop_under_load(label, exe, fake_agent, work):
    server = live_server.Server(label + "-stop", exe, fake_agent, work)
    runs = []
    for i in range(RUNS):
        p = os.path.join(server.home, "progress-%d" % i)
        runs.append(start(server, "[[fake:scenario=long;lines=100000000;rate=%d;progress_file=%s]]" % (RATE, p))
                    + (p,))
    status, took, load = sigterm_under_load(server, SPIN, lambda: time.sleep(STOP_AFTER_S))
    server.stop()
    warns, errors, named = stop_log_lines(os.path.join(work, label + "-stop.log"))
    con = sqlite3.connect(server.db_path, timeout=60)
    flushed = stored = missing = 0
    for todo_id, record_id, p in runs:
        n = progress(p)
        lines = [c for c in stored_log.contents(con, record_id) if c.startswith("line ")]
        flushed += n
        stored += len(lines)
        missing += max(0, n - len(lines))
    running_records = con.execute("SELECT COUNT(*) FROM execution_records WHERE status = 'running'").fetchone()[0]
    running_todos = con.execute("SELECT COUNT(*) FROM todos WHERE status = 'running'").fetchone()[0]
    disagree = con.execute("SELECT COUNT(*) FROM execution_records r JOIN todos t ON t.id = r.todo_id WHERE "
                           "(r.status = 'success') != (t.status = 'completed')").fetchone()[0]
    con.close()
    return {"status": status, "took": took, "load": load, "flushed": flushed, "stored": stored, "missing": missing,
            "running_records": running_records, "running_todos": running_todos, "disagree": disagree,
            "warns": warns, "errors": errors, "named": named}


def stop_log_lines(path):
    """The WARN and ERROR lines the server wrote from the signal on, and the ERROR lines among them
    that name a record left unstored."""
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    after = text[text.find("Received SIGTERM"):].splitlines()
    warns = sum(1 for line in after if " WARN " in line)
    errors = [line for line in after if " ERROR " in line]
    return warns, len(errors), sum(1 for line in errors if "Execution record " in line)


def restart_after_crash(label, exe, fake_agent, work):
    server = live_server.Server(label + "-restart", exe, fake_agent, work)
    p = os.path.join(server.home, "progress")
    todo_id, record_id = start(server, "[[fake:scenario=long;lines=%d;progress_file=%s]]" % (LINES, p))
    deadline = time.monotonic() + 1800
    while progress(p) < LINES:
        if time.monotonic() > deadline:
            sys.exit("%s: the agent did not finish" % label)
        time.sleep(0.01)
    server.stop()  # SIGKILL to the server's group, agent included
    load = os.getloadavg()[0]
    again = live_server.Server(label + "-restart", exe, fake_agent, work)
    answered = again.answered_after
    con = sqlite3.connect(again.db_path, timeout=60)
    (status,) = con.execute("SELECT status FROM execution_records WHERE id = ?", (record_id,)).fetchone()
    entries = stored_log.size_and_entries(con, record_id)[1]
    con.close()
    again.stop(grace_s=60)
    return {"answered": answered, "status": status, "entries": entries, "load": load}


class FakePlatform:
    """The fake open platform (beside the fake agent) on a free port, with its control API."""

    def __init__(self, fake_agent, work, label):
        program = os.path.join(os.path.dirname(fake_agent), "fake_open_platform")
        self.out = open(os.path.join(work, label + "-platform.log"), "w+")
        self.proc = subprocess.Popen([program, "--port", "0"], stdout=self.out, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 20
        self.port = None
        while self.port is None:
            self.out.seek(0)
            for line in self.out.read().splitlines():
                if line.startswith("plain "):
                    self.port = int(line.split()[1])
            if self.port is None:
                if time.monotonic() > deadline:
                    sys.exit("the fake open platform did not start")
                time.sleep(0.02)
        self.base_url = "http://127.0.0.1:%d" % self.port

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base_url + path, data=data, method=method)
        if data is not None:
            req.add_header("Content-Type", "application/json")
        with urllib.request.urlopen(req, timeout=60) as r:
            return json.loads(r.read() or b"null")

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.out.close()


def add_bot(con, app, quiet_period_s):
    """A bot's row on the fake platform's app `app` (its secret in the clear, read as it is), OWNER
    whitelisted, answering private chats after `quiet_period_s`."""
    cur = con.execute("INSERT INTO agent_bots (bot_type, bot_name, app_id, app_secret, domain, enabled, config, "
                      "created_at, updated_at) VALUES ('feishu', ?, ?, ?, 'feishu', 1, '{}', datetime('now'), "
                      "datetime('now'))", (app, app, "sec_" + app))
    con.execute("INSERT INTO feishu_group_whitelist (bot_id, sender_open_id, created_at) VALUES (?, ?, "
                "datetime('now'))", (cur.lastrowid, OWNER))
    con.execute("INSERT INTO feishu_response_config (bot_id, target_type, enabled, debounce_secs, created_at, "
                "updated_at) VALUES (?, 'p2p', 1, ?, datetime('now'), datetime('now'))", (cur.lastrowid, quiet_period_s))


def stop_with_new_work(label, exe, fake_agent, work):
    platform = FakePlatform(fake_agent, work, label)
    for app in BOTS:
        platform.call("POST", "/_fake/apps", {"app_id": app, "app_secret": "sec_" + app})
        platform.call("POST", "/_fake/bot", {"app_id": app, "open_id": "ou_" + app})
    platform.call("POST", "/_fake/switch", {"name": "reaction", "value": "hang"})
    platform.call("POST", "/_fake/switch", {"name": "reaction_hang_ms", "value": str(REACTION_MS)})
    env = {"ZUB_FEISHU_BASE_URL": platform.base_url, "NO_PROXY": "127.0.0.1,localhost"}

    # The bots' rows (a secret in the clear is read as it is) and the todo their messages run; the
    # server is started again to pick the bots up.
    first = live_server.Server(label + "-work", exe, fake_agent, work, env)
    echo = first.request_json("POST", "/xyz/todos", {"title": "Echo", "prompt": "Reply to: {{content}}"})
    first.request_json("PUT", "/xyz/config", {"default_response_todo_id": echo["data"]["id"]})
    con = sqlite3.connect(first.db_path, timeout=60)
    for app in BOTS:
        add_bot(con, app, 20)
    con.commit()
    con.close()
    first.stop()
    server = live_server.Server(label + "-work", exe, fake_agent, work, env)
    deadline = time.monotonic() + 60
    while platform.call("GET", "/_fake/connections")["open"] < len(BOTS):
        if time.monotonic() > deadline:
            sys.exit("%s: the bots did not connect" % label)
        time.sleep(0.05)

    def retried(method, path, body):
        # The todos already firing keep the database busy: a write the server could not make in
        # time is asked again.
        for attempt in range(10):
            try:
                return server.request_json(method, path, body)
            except urllib.error.HTTPError as e:
                if e.code != 500 or attempt == 9:
                    raise
                time.sleep(0.5)

    for i in range(TODOS):
        todo = retried("POST", "/xyz/todos", {"title": "tick %d" % i,
                                              "prompt": "[[fake:scenario=sleep;ms=%d]]" % FIRE_RUN_MS})
        retried("PUT", "/xyz/todos/%d/scheduler" % todo["data"]["id"],
                {"scheduler_enabled": True, "scheduler_config": "* * * * * *"})

    signal_at = []

    def fires_then_messages():
        time.sleep(FIRE_S)
        for i in range(BOT_MESSAGES):
            for app in BOTS:
                platform.call("POST", "/_fake/events", {"app_id": app, "text": "m%d" % i, "sender_open_id": OWNER})
        time.sleep(1)
        signal_at.append(datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%f")[:23] + "Z")

    status, took, load = sigterm_under_load(server, NEW_WORK_SPIN, fires_then_messages)
    server.stop()
    acked = len(platform.call("GET", "/_fake/log?kind=acks"))
    platform.stop()
    con = sqlite3.connect(server.db_path, timeout=60)
    (stored,) = con.execute("SELECT COUNT(*) FROM feishu_messages").fetchone()
    (running_records,) = con.execute("SELECT COUNT(*) FROM execution_records WHERE status = 'running'").fetchone()
    (running_todos,) = con.execute("SELECT COUNT(*) FROM todos WHERE status = 'running'").fetchone()
    # A fire refused by the stop: failed with the stop's reason, its agent never started.
    (unstarted,) = con.execute("SELECT COUNT(*) FROM execution_records WHERE trigger_type = 'cron' AND pid IS NULL "
                               "AND result = ?", (STOPPED,)).fetchone()
    (after_signal,) = con.execute("SELECT COUNT(*) FROM execution_records WHERE started_at > ?",
                                  signal_at).fetchone()
    (records,) = con.execute("SELECT COUNT(*) FROM execution_records").fetchone()
    con.close()
    with open(os.path.join(work, label + "-work.log"), errors="replace") as f:
        named = sum(1 for line in f if "not run: the server stopped" in line)
    return {"status": status, "took": took, "load": load, "acked": acked, "stored": stored,
            "lost": max(0, acked - stored), "running_records": running_records, "running_todos": running_todos,
            "unstarted": unstarted, "after_signal": after_signal, "records": records, "named": named}


def main():
    exe, fake_agent, former = live_server.programs_from_argv(__doc__)
    builds = live_server.builds(exe, former)
    work = tempfile.mkdtemp(prefix="zub-run-end-bench-")
    ok = True
    try:
        if "stop" in PARTS:
            print("stop: %d runs at %d lines/s, %d busy loops beside, SIGTERM after %.0f s" % (RUNS, RATE, SPIN,
                                                                                              STOP_AFTER_S))
            for label, path in builds:
                r = stop_under_load(label, path, fake_agent, work)
                print("%-6s load %.1f: exit %s after %.1f s; lines flushed %d, stored %d, missing %d; left running: "
                      "%d records, %d todos; todo/record disagreeing %d; after the signal %d WARN and %d ERROR lines "
                      "(%d naming a record)" % (
                          label, r["load"], r["status"], r["took"], r["flushed"], r["stored"], r["missing"],
                          r["running_records"], r["running_todos"], r["disagree"], r["warns"], r["errors"],
                          r["named"]), flush=True)
                if label == "after" and (r["status"] != 0 or r["took"] > 30 or r["missing"] or r["running_records"]
                                         or r["running_todos"] or r["disagree"]):
                    ok = False
        if "restart" in PARTS:
            print("restart: one run of %d lines, the server killed once the agent has written them all" % LINES)
            for label, path in builds:
                r = restart_after_crash(label, path, fake_agent, work)
                print("%-6s load %.1f: first answer %.3f s after the exec; record %s with %d entries" % (
                    label, r["load"], r["answered"], r["status"], r["entries"]), flush=True)
                if label == "after" and r["answered"] > 1.0:
                    ok = False
        if "new_work" in PARTS:
            print("new work: %d todos firing every second, %d s of fires, then %d messages to each of %d bots "
                  "(reactions answered after %d ms), SIGTERM 1 s later; %d busy loops beside" % (
                      TODOS, FIRE_S, BOT_MESSAGES, len(BOTS), REACTION_MS, NEW_WORK_SPIN))
            for n in range(ROUNDS):
                for label, path in builds:
                    r = stop_with_new_work("%s-%d" % (label, n), path, fake_agent, work)
                    print("%-6s load %.1f: exit %s after %.1f s; messages acknowledged %d, stored %d, lost %d; left "
                          "running: %d records, %d todos; records of fires after the signal never started %d (records "
                          "made after the signal %d, of %d); batches named %d" % (
                              label, r["load"], r["status"], r["took"], r["acked"], r["stored"], r["lost"],
                              r["running_records"], r["running_todos"], r["unstarted"], r["after_signal"],
                              r["records"], r["named"]), flush=True)
                    if label == "after" and (r["status"] != 0 or r["took"] > 30 or r["lost"] or r["running_records"]
                                             or r["running_todos"] or r["unstarted"]):
                        ok = False
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("goals: the stop stores every flushed line, leaves nothing running, ends within 30 s with status 0; "
          "the restart answers within 1 s; the stop with new work loses no acknowledged message, leaves nothing "
          "running and writes no record for a fire after the signal: %s" % ("met" if ok else "NOT met"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
