#!/usr/bin/env python3
"""A stop as a chat burst is split into many executions, and the start after it, measured from outside.

    bench/stop_split_bench.py ZUB FAKE_AGENT [FORMER_ZUB]

Each server (with FORMER_ZUB the former build first, then ZUB, each fresh) has one bot on the fake open
platform (build/fakes/fake_open_platform, beside FAKE_AGENT) with a quiet period of 1 s. MESSAGES (120)
messages of KIB (60) KiB each go to the bot in one burst, which the server splits into one execution per
message; SIGTERM as soon as the split is logged, with SPIN (0) busy loops beside. Figures: the time to the
exit and its status, the executions started after the signal (and of those, more than 0.5 s after it),
records left running, the messages that ran or were named as not run. Then the server is started again on
the same data and given WAIT_S (20) seconds: the messages of the burst run then (each once: a message
marked processed twice shows as a run too many), and those still unprocessed.
Goals (checked for ZUB only; exit status 1 when one is missed): no execution starts more than 0.5 s after
the signal, nothing is left running, the exit status is 0, and after the restart every message of the
burst has run exactly once.
"""
import datetime
import os
import re
import shutil
import sqlite3
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import live_server  # noqa: E402
from run_end_bench import OWNER, FakePlatform, add_bot, sigterm_under_load  # noqa: E402

MESSAGES = int(os.environ.get("MESSAGES", "120"))
KIB = int(os.environ.get("KIB", "60"))
SPIN = int(os.environ.get("SPIN", "0"))
WAIT_S = float(os.environ.get("WAIT_S", "20"))
APP = "cli_split"


def utc_ms():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%f")[:23] + "Z"


def log_text(work, label):
    with open(os.path.join(work, label + ".log"), errors="replace") as f:
        return f.read()


def split_then_restart(label, exe, fake_agent, work):
    platform = FakePlatform(fake_agent, work, label)
    platform.call("POST", "/_fake/apps", {"app_id": APP, "app_secret": "sec_" + APP})
    platform.call("POST", "/_fake/bot", {"app_id": APP, "open_id": "ou_" + APP})
    env = {"ZUB_FEISHU_BASE_URL": platform.base_url, "NO_PROXY": "127.0.0.1,localhost"}

    # The bot's row and the todo its messages run; the server is started again to pick the bot up.
    first = live_server.Server(label + "-setup", exe, fake_agent, work, env)
    echo = first.request_json("POST", "/xyz/todos", {"title": "Echo", "prompt": "Reply to: {{content}}"})
    first.request_json("PUT", "/xyz/config", {"default_response_todo_id": echo["data"]["id"]})
    con = sqlite3.connect(first.db_path, timeout=60)
    add_bot(con, APP, 1)
    con.commit()
    con.close()
    first.stop()

    def connected(server):
        deadline = time.monotonic() + 60
        while platform.call("GET", "/_fake/connections")["open"] < 1:
            if time.monotonic() > deadline:
                sys.exit("%s: the bot did not connect" % label)
            time.sleep(0.05)

    server = live_server.Server(label + "-split", exe, fake_agent, work, env, home=label + "-setup")
    connected(server)
    signal_at = []

    def burst_until_split():
        for i in range(MESSAGES):
            text = "m%d:" % i + chr(ord("a") + i % 26) * (KIB * 1024)
            platform.call("POST", "/_fake/events", {"app_id": APP, "text": text, "sender_open_id": OWNER})
        deadline = time.monotonic() + 120
        while "batch split into" not in log_text(work, label + "-split"):
            if time.monotonic() > deadline:
                sys.exit("%s: the batch was not split" % label)
            time.sleep(0.002)
        signal_at.append(utc_ms())

    status, took, load = sigterm_under_load(server, SPIN, burst_until_split)
    server.stop()
    con = sqlite3.connect(server.db_path, timeout=60)
    (after,) = con.execute("SELECT COUNT(*) FROM execution_records WHERE started_at > ?", signal_at).fetchone()
    (late,) = con.execute("SELECT COUNT(*) FROM execution_records WHERE julianday(started_at) > julianday(?) + "
                          "0.5 / 86400.0", signal_at).fetchone()
    (running,) = con.execute("SELECT COUNT(*) FROM execution_records WHERE status = 'running'").fetchone()
    (ran,) = con.execute("SELECT COUNT(*) FROM feishu_messages WHERE processed = 1").fetchone()
    (stored,) = con.execute("SELECT COUNT(*) FROM feishu_messages").fetchone()
    (records_before,) = con.execute("SELECT COUNT(*) FROM execution_records").fetchone()
    con.close()
    named = sum(int(m) for m in re.findall(r"\[debounce\] (\d+) message\(s\) of bot \d+ in chat \S+ not run",
                                           log_text(work, label + "-split")))

    # The start after it: what the stop left is run (or not), once.
    again = live_server.Server(label + "-restart", exe, fake_agent, work, env, home=label + "-setup")
    connected(again)
    time.sleep(WAIT_S)
    again.stop(grace_s=30)
    platform.stop()
    con = sqlite3.connect(again.db_path, timeout=60)
    (unprocessed,) = con.execute("SELECT COUNT(*) FROM feishu_messages WHERE processed = 0").fetchone()
    (records_after,) = con.execute("SELECT COUNT(*) FROM execution_records").fetchone()
    con.close()
    return {"status": status, "took": took, "load": load, "after": after, "late": late, "running": running,
            "stored": stored, "ran": ran, "named": named, "resumed_runs": records_after - records_before,
            "unprocessed": unprocessed}


def main():
    exe, fake_agent, former = live_server.programs_from_argv(__doc__)
    builds = live_server.builds(exe, former)
    work = tempfile.mkdtemp(prefix="zub-stop-split-bench-")
    ok = True
    print("%d messages of %d KiB in one burst, SIGTERM as the split is logged, %d busy loops beside; servers "
          "started as session leaders" % (MESSAGES, KIB, SPIN))
    try:
        for label, path in builds:
            r = split_then_restart(label, path, fake_agent, work)
            print("%-6s load %.1f: exit %s after %.1f s; runs started after the signal %d (more than 0.5 s after "
                  "%d); left running %d; of %d stored messages %d ran, %d named as not run; after the restart "
                  "%d runs, %d messages still unprocessed" % (
                      label, r["load"], r["status"], r["took"], r["after"], r["late"], r["running"], r["stored"],
                      r["ran"], r["named"], r["resumed_runs"], r["unprocessed"]), flush=True)
            if label == "after" and (r["late"] or r["running"] or r["status"] != 0 or r["unprocessed"]
                                     or r["ran"] + r["resumed_runs"] != MESSAGES):
                ok = False
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("goals: no run starts more than 0.5 s after the signal, nothing left running, exit 0, every message "
          "of the burst run once after the restart: %s" % ("met" if ok else "NOT met"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
