#!/usr/bin/env python3
"""A burst of chat messages while the platform is slow to answer reactions, and a kill -9 after it.

    bench/chat_burst_bench.py ZUB FAKE_AGENT [FORMER_ZUB]

Each server (with FORMER_ZUB the former build first, then ZUB, each fresh, on a stand-in of the
open platform of its own: the fake_open_platform beside FAKE_AGENT) gets BOTS (5) bots through the
registration API, a default todo and a quiet period of QUIET_S (60) s for private chats; then it is
started again, so every bot connects, and the platform answers each reaction call after
REACTION_MS (4,000) ms. The first bot receives BURST (2,000) messages of BURST_KB (1) KiB at
once (the platform writes them as fast as it can). Figures: how long the bots took to connect after the start (the other bots'
start delay), the stored rows over time from the first message, how long after the last
acknowledgement every message was stored, and, the server killed with SIGKILL KILL_AFTER_S (3) s
after the last acknowledgement, how many acknowledged messages were stored; then the server is
started again and the figures are how many of the burst's messages ran (each once: the runs'
merged texts) within RESTART_S (90) s, and the load (1-minute average).
Goal (checked for ZUB only; exit status 1 when missed): every acknowledged message stored within
2 s of the last acknowledgement, all of them stored after the kill, and each run once after the
restart.
"""
import json
import os
import sqlite3
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import live_server  # noqa: E402
from chat_flood_bench import Platform, app_id, prepare  # noqa: E402

BOTS = int(os.environ.get("BOTS", "5"))
BURST = int(os.environ.get("BURST", "2000"))
BURST_KB = int(os.environ.get("BURST_KB", "1"))
REACTION_MS = int(os.environ.get("REACTION_MS", "4000"))
KILL_AFTER_S = float(os.environ.get("KILL_AFTER_S", "3"))
RESTART_S = float(os.environ.get("RESTART_S", "90"))
QUIET_S = int(os.environ.get("QUIET_S", "60"))


def count(db_path, sql):
    db = sqlite3.connect("file:%s?mode=ro" % db_path, uri=True, timeout=30)
    try:
        return db.execute(sql).fetchone()[0]
    finally:
        db.close()


def connect(label, exe, fake_agent, work, env, platform):
    """A server started on the label's home; the seconds until all bots connected (None: not in 60 s)."""
    before = platform.get("/_fake/connections")["total"]
    server = live_server.Server(label, exe, fake_agent, work, env)
    t0 = time.monotonic()
    while platform.get("/_fake/connections")["total"] - before < BOTS:
        if time.monotonic() - t0 > 60:
            return server, None
        time.sleep(0.02)
    return server, time.monotonic() - t0


def measure(label, exe, fake_agent, platform_exe, work):
    platform = Platform(platform_exe, os.path.join(work, label + "-platform.log"))
    env = {"ZUB_FEISHU_BASE_URL": platform.url, "ZUB_FEISHU_ACCOUNTS_URL": platform.url,
           "NO_PROXY": "127.0.0.1,localhost", "ZUB_FAKE_SCENARIO": "scenario=ok"}
    server = live_server.Server(label, exe, fake_agent, work, env)
    prepare(server, platform, QUIET_S)
    server.stop(grace_s=30)
    platform.set("reaction", "hang")
    platform.set("reaction_hang_ms", str(REACTION_MS))
    server, connect_s = connect(label, exe, fake_agent, work, env, platform)
    load_before = os.getloadavg()[0]
    db_path = server.db_path
    live = "SELECT COUNT(*) FROM feishu_messages WHERE chat_id = 'oc_burst'"

    acks_before = len(platform.get("/_fake/log?kind=acks"))
    samples = []  # (seconds from the first message, rows stored)

    def send():  # the whole burst in one go: the platform writes the frames as fast as it can
        platform.post("/_fake/events", {"app_id": app_id(0), "text": "b" * (BURST_KB * 1024), "chat_id": "oc_burst",
                                        "sender_open_id": "ou_owner", "repeat": BURST})

    t0 = time.monotonic()
    sender = threading.Thread(target=send)
    sender.start()
    while sender.is_alive():
        samples.append((time.monotonic() - t0, count(db_path, live)))
        time.sleep(0.1)
    sender.join()
    deadline = time.monotonic() + 60
    while (platform.get("/_fake/wait?kind=acks&count=%d&timeout_ms=100" % (acks_before + BURST))["count"] <
           acks_before + BURST and time.monotonic() < deadline):
        samples.append((time.monotonic() - t0, count(db_path, live)))
    last_ack = time.monotonic()
    acked = len(platform.get("/_fake/log?kind=acks")) - acks_before
    stored_all_s = None
    while time.monotonic() - last_ack < KILL_AFTER_S:
        stored = count(db_path, live)
        samples.append((time.monotonic() - t0, stored))
        if stored >= BURST and stored_all_s is None:
            stored_all_s = time.monotonic() - last_ack
        time.sleep(0.05)
    os.killpg(server.proc.pid, 9)
    server.proc.wait()
    stored_at_kill = count(db_path, live)
    if stored_all_s is None and stored_at_kill >= BURST:
        stored_all_s = KILL_AFTER_S
    load_max = os.getloadavg()[0]

    # The restart: every stored message runs once, as one batch (its quiet period), with the
    # reactions answered at once now.
    platform.set("reaction", "")
    with sqlite3.connect(db_path, timeout=30) as db:
        db.execute("UPDATE feishu_response_config SET debounce_secs = 1")
    server, reconnect_s = connect(label, exe, fake_agent, work, env, platform)
    deadline = time.monotonic() + RESTART_S
    ran = 0
    texts = []
    while time.monotonic() < deadline:
        ran = count(db_path, "SELECT COUNT(*) FROM feishu_messages WHERE chat_id = 'oc_burst' AND processed = 1")
        if ran >= stored_at_kill:
            break
        time.sleep(0.5)
    time.sleep(2)
    runs_file = os.path.join(work, label, "runs.jsonl")
    if os.path.exists(runs_file):
        with open(runs_file) as f:
            for line in f:
                try:
                    prompt = json.loads(line)["argv"][-1]
                except (ValueError, KeyError, IndexError):
                    continue
                texts += [t.split(":", 1)[0] for t in prompt.split("\n---\n")]
    server.stop(grace_s=30)
    platform.stop()
    curve = ", ".join("%.1f s %d" % s for s in samples[:: max(1, len(samples) // 8)])
    return {"label": label, "connect_s": connect_s, "reconnect_s": reconnect_s, "acked": acked,
            "stored_all_s": stored_all_s, "stored_at_kill": stored_at_kill, "ran": ran,
            "ran_once": len(texts) == len(set(texts)) and len(texts) > 0, "runs_texts": len(texts),
            "curve": curve, "load_before": load_before, "load_max": load_max}


def main():
    exe, fake_agent, former = live_server.programs_from_argv(__doc__)
    platform_exe = os.path.join(os.path.dirname(fake_agent), "fake_open_platform")
    print("chat burst: %d bots, %d messages of %d KiB to one at once, reactions answered after %d ms, "
          "SIGKILL %.0f s after the last acknowledgement; load %.1f"
          % (BOTS, BURST, BURST_KB, REACTION_MS, KILL_AFTER_S, os.getloadavg()[0]), flush=True)
    work = tempfile.mkdtemp(prefix="zub-chat-burst-")
    os.environ["ZUB_FAKE_RECORD"] = ""
    failed = False
    try:
        for label, program in live_server.builds(exe, former):
            os.environ["ZUB_FAKE_RECORD"] = os.path.join(work, label, "runs.jsonl")
            r = measure(label, program, fake_agent, platform_exe, work)
            stored_s = "%.2f s" % r["stored_all_s"] if r["stored_all_s"] is not None else "not within %.0f s" % KILL_AFTER_S
            print("%-6s bots connected %.2f s after the start (%.2f s at the restart); %d acknowledged, all stored %s "
                  "after the last acknowledgement; stored at the kill %d (%d lost); after the restart %d of them ran "
                  "(%d texts in the runs, each once: %s); stored rows over time: %s; load %.1f before, %.1f after"
                  % (label, r["connect_s"] or -1, r["reconnect_s"] or -1, r["acked"], stored_s, r["stored_at_kill"],
                     r["acked"] - r["stored_at_kill"], r["ran"], r["runs_texts"], r["ran_once"], r["curve"],
                     r["load_before"], r["load_max"]), flush=True)
            if label == "after" and (r["stored_all_s"] is None or r["stored_all_s"] > 2 or
                                     r["stored_at_kill"] < r["acked"] or r["ran"] < r["stored_at_kill"] or
                                     not r["ran_once"]):
                failed = True
    finally:
        live_server.drop_work(work)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
