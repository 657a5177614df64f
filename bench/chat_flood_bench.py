#!/usr/bin/env python3
"""Chat bots while one of them floods, measured from outside.

    bench/chat_flood_bench.py ZUB FAKE_AGENT [FORMER_ZUB]

Each server (with FORMER_ZUB the former build first, then ZUB, each fresh, on a stand-in of the
open platform of its own: the fake_open_platform beside FAKE_AGENT) gets BOTS (5) bots through the
registration API, a default todo whose agent (the fake agent as `claude`) runs AGENT_MS (10,000)
ms, and a quiet period of 1 s for private chats; then it is started again, so every bot connects.
While WRITERS (20) threads create todos one after another (POST /xyz/todos), the first bot
receives FLOOD (5,000) messages of FLOOD_KB (73) KiB from SENDERS (4) threads, in bursts of
BURST (25) to one of CHATS (20) chats at a time, and every PROBE_S (3) s each other bot receives
one message in a chat of its own, until every flood message has run (at most SETTLE_S (180) s
after the last was sent). Figures: how long after it was sent each other bot's message
started its run (the record's start; median, p90, max), the flood's messages stored and its runs,
and the load (1-minute average: before, highest while measured).
With FLOOD_SIZES=mixed the flood's messages are of 2 KiB to 2 MiB (a fixed draw, most of them
small, about 370 MiB in all) in place of FLOOD_KB each; with REACTION_MS the platform answers each
reaction call that much later. Also shown: the flood's messages acknowledged, stored and dropped
(acknowledged and not stored; the server's ERROR lines that name a message it could not hand on
are counted), and how long after the last acknowledgement the last of them was stored.
Goal (checked for ZUB only; exit status 1 when missed): the other bots' runs start within the
quiet period + 2 s (the median; p90 and max are shown), at a load of at most 20; every
acknowledged flood message stored (at most 1 % dropped, each named).
"""
import datetime
import json
import os
import random
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import live_server  # noqa: E402

BOTS = int(os.environ.get("BOTS", "5"))
FLOOD = int(os.environ.get("FLOOD", "5000"))
FLOOD_KB = int(os.environ.get("FLOOD_KB", "73"))
SENDERS = int(os.environ.get("SENDERS", "4"))
BURST = int(os.environ.get("BURST", "25"))
CHATS = int(os.environ.get("CHATS", "20"))
PROBE_S = float(os.environ.get("PROBE_S", "3"))
WRITERS = int(os.environ.get("WRITERS", "20"))
AGENT_MS = int(os.environ.get("AGENT_MS", "10000"))
QUIET_S = 1
FLOOD_SIZES = os.environ.get("FLOOD_SIZES", "fixed")
REACTION_MS = int(os.environ.get("REACTION_MS", "0"))


def flood_sizes():
    """The byte size of each flood message."""
    if FLOOD_SIZES != "mixed":
        return [FLOOD_KB * 1024] * FLOOD
    draw = random.Random(7)
    return [int(2048 * 2 ** (10 * draw.random() ** 4.5)) for _ in range(FLOOD)]
WAIT_S = float(os.environ.get("WAIT_S", "300"))
SETTLE_S = float(os.environ.get("SETTLE_S", "180"))


class Platform:
    """The fake open platform on a free loopback port."""

    def __init__(self, exe, log_path):
        self.log = open(log_path, "ab")
        self.proc = subprocess.Popen([exe, "--port", "0"], stdout=subprocess.PIPE, stderr=self.log)
        line = self.proc.stdout.readline().decode().split()
        if len(line) != 2 or line[0] != "plain":
            sys.exit("fake platform did not start")
        self.url = "http://127.0.0.1:%s" % line[1]

    def post(self, path, body):
        req = urllib.request.Request(self.url + path, data=json.dumps(body).encode(), method="POST")
        req.add_header("Content-Type", "application/json")
        with urllib.request.urlopen(req, timeout=120) as r:
            return json.loads(r.read() or b"null")

    def get(self, path):
        with urllib.request.urlopen(self.url + path, timeout=60) as r:
            return json.loads(r.read())

    def set(self, name, value):
        self.post("/_fake/switch", {"name": name, "value": value})

    def wait_bots(self, count, label):
        """Until `count` bots have connected and asked for their own information (so each knows its
        open id); exits after 60 s."""
        t0 = time.monotonic()
        while len(self.get("/_fake/log?kind=bot_info")) < count:
            if time.monotonic() - t0 > 60:
                sys.exit("%s: the bots did not start" % label)
            time.sleep(0.05)

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.log.close()


def app_id(i):
    return "cli_bench_%d" % i


def prepare(server, platform, quiet_s=QUIET_S):
    """Registers the bots (a quiet period of `quiet_s` for private chats) and the default todo; the
    bots' ids."""
    platform.set("poll_pending", "0")
    ids = []
    for i in range(BOTS):
        platform.set("poll_app", app_id(i))
        begin = server.request_json("POST", "/xyz/agent-bots/feishu/begin")["data"]
        poll = server.request_json("POST", "/xyz/agent-bots/feishu/poll",
                                   {"device_code": begin["device_code"], "interval": 1, "expire_in": 30})["data"]
        ids.append(poll["bot_id"])
        server.request_json("PUT", "/xyz/agent-bots/feishu/push",
                            {"bot_id": poll["bot_id"], "p2p_response_enabled": True, "p2p_debounce_secs": quiet_s})
    todo = server.request_json("POST", "/xyz/todos", {"title": "Answer", "prompt": "{{content}}"})["data"]
    server.request_json("PUT", "/xyz/config", {"default_response_todo_id": todo["id"]})
    return ids


def utc_seconds(stamp):
    return datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc).timestamp()


def measure(label, exe, fake_agent, platform_exe, work):
    platform = Platform(platform_exe, os.path.join(work, label + "-platform.log"))
    env = {"ZUB_FEISHU_BASE_URL": platform.url, "ZUB_FEISHU_ACCOUNTS_URL": platform.url,
           "NO_PROXY": "127.0.0.1,localhost", "ZUB_FAKE_SCENARIO": "scenario=sleep;ms=%d" % AGENT_MS}
    server = live_server.Server(label, exe, fake_agent, work, env)
    prepare(server, platform)
    server.stop(grace_s=30)
    if REACTION_MS:
        platform.set("reaction", "hang")
        platform.set("reaction_hang_ms", str(REACTION_MS))
    server = live_server.Server(label, exe, fake_agent, work, env)  # the bots connect at the start
    deadline = time.monotonic() + 60
    while platform.get("/_fake/connections")["open"] < BOTS:
        if time.monotonic() > deadline:
            server.stop()
            platform.stop()
            sys.exit("%s: the bots did not connect" % label)
        time.sleep(0.1)
    load_before = os.getloadavg()[0]

    done = threading.Event()
    writes = [0]

    def writer(w):
        n = 0
        while not done.is_set():
            live_server.post_todo(server.port, "load %d-%d" % (w, n))
            n += 1
        writes[0] += n

    sizes = flood_sizes()
    next_message = [0]
    lock = threading.Lock()

    def sender():
        while True:
            with lock:
                first = next_message[0]
                if first >= FLOOD:
                    return
                next_message[0] = min(FLOOD, first + BURST)
            chat = "oc_flood_%d" % ((first // BURST) % CHATS)
            for n in range(first, min(FLOOD, first + BURST)):
                platform.post("/_fake/events", {"app_id": app_id(0), "text": "f" * sizes[n], "chat_id": chat,
                                                "sender_open_id": "ou_owner"})

    probes = {}  # message id -> (bot, the time it was sent)
    loads = []

    def prober():
        while not done.is_set():
            for i in range(1, BOTS):
                sent = time.time()
                r = platform.post("/_fake/events", {"app_id": app_id(i), "text": "probe", "chat_id": "oc_probe_%d" % i,
                                                    "sender_open_id": "ou_owner"})
                probes[r["event_message_id"]] = (i, sent)
            loads.append(os.getloadavg()[0])
            done.wait(PROBE_S)

    threads = [threading.Thread(target=writer, args=(w,)) for w in range(WRITERS)]
    threads.append(threading.Thread(target=prober))
    senders = [threading.Thread(target=sender) for _ in range(SENDERS)]
    t0 = time.monotonic()
    for t in threads + senders:
        t.start()
    for t in senders:
        t.join()
    flood_s = time.monotonic() - t0
    # Every frame sent so far acknowledged (the probes' included), then how long until the flood's
    # messages are all stored.
    sent_frames = FLOOD + len(probes)
    acks = platform.get("/_fake/wait?kind=acks&count=%d&timeout_ms=60000" % sent_frames)["count"] - len(probes)
    last_ack = time.monotonic()
    # The flood goes on for the server until its last batch has run: the probes and writes too.
    db = sqlite3.connect("file:%s?mode=ro" % server.db_path, uri=True, timeout=30)
    stored_s = None
    while time.monotonic() - last_ack < 60:
        if db.execute("SELECT COUNT(*) FROM feishu_messages WHERE chat_id LIKE 'oc_flood_%'").fetchone()[0] >= FLOOD:
            stored_s = time.monotonic() - last_ack
            break
        time.sleep(0.1)
    deadline = time.monotonic() + SETTLE_S
    while time.monotonic() < deadline:
        handled = db.execute("SELECT COUNT(*) FROM feishu_messages WHERE chat_id LIKE 'oc_flood_%' AND processed = 1"
                             ).fetchone()[0]
        if handled >= FLOOD:
            break
        time.sleep(1)
    flood_done_s = time.monotonic() - t0
    done.set()
    for t in threads:
        t.join()

    # Every probe's run started (or the wait is over).
    placeholders = ",".join("?" * len(probes))
    query = ("SELECT m.message_id, r.started_at FROM feishu_messages m JOIN execution_records r"
             " ON r.id = m.execution_record_id WHERE m.message_id IN (%s)" % placeholders)
    deadline = time.monotonic() + WAIT_S
    while True:
        started = dict(db.execute(query, list(probes)).fetchall())
        if len(started) == len(probes) or time.monotonic() > deadline:
            break
        time.sleep(1)
    flood_stored = db.execute("SELECT COUNT(*) FROM feishu_messages WHERE chat_id LIKE 'oc_flood_%'").fetchone()[0]
    runs = db.execute("SELECT COUNT(*) FROM execution_records").fetchone()[0]
    db.close()
    server.stop()
    platform.stop()
    with open(os.path.join(work, label + ".log"), errors="replace") as f:
        named_drops = sum("Failed to forward message" in line for line in f)

    delays = sorted(utc_seconds(started[m]) - sent for m, (_, sent) in probes.items() if m in started)
    return {"label": label, "probes": len(probes), "started": len(delays),
            "median": statistics.median(delays) if delays else float("inf"),
            "p90": delays[int(0.9 * (len(delays) - 1))] if delays else float("inf"),
            "max": delays[-1] if delays else float("inf"), "flood_s": flood_s, "flood_done_s": flood_done_s, "flood_stored": flood_stored,
            "runs": runs, "writes": writes[0], "load_before": load_before, "load_max": max(loads or [0]),
            "acks": acks, "stored_s": stored_s, "named_drops": named_drops, "flood_mib": sum(sizes) / 2**20}


def main():
    exe, fake_agent, former = live_server.programs_from_argv(__doc__)
    platform_exe = os.path.join(os.path.dirname(fake_agent), "fake_open_platform")
    sizes = "2 KiB-2 MiB (%.0f MiB)" % (sum(flood_sizes()) / 2**20) if FLOOD_SIZES == "mixed" else "%d KiB" % FLOOD_KB
    print("chat flood: %d bots, %d messages of %s to one (%d senders, bursts of %d in %d chats), a probe per "
          "other bot every %.0f s, %d API writers, agents of %d ms, reactions answered after %d ms; load %.1f"
          % (BOTS, FLOOD, sizes, SENDERS, BURST, CHATS, PROBE_S, WRITERS, AGENT_MS, REACTION_MS, os.getloadavg()[0]),
          flush=True)
    work = tempfile.mkdtemp(prefix="zub-chat-flood-")
    failed = False
    try:
        for label, program in live_server.builds(exe, former):
            r = measure(label, program, fake_agent, platform_exe, work)
            print("%-6s other bots' runs started after: median %.1f s, p90 %.1f s, max %.1f s (%d of %d probes ran);"
                  " flood sent in %.0f s and run in %.0f s, %d stored, %d runs in all, %d API writes; load %.1f before,"
                  " %.1f at most"
                  % (label, r["median"], r["p90"], r["max"], r["started"], r["probes"], r["flood_s"], r["flood_done_s"],
                     r["flood_stored"], r["runs"], r["writes"], r["load_before"], r["load_max"]), flush=True)
            print("%-6s flood: %d acknowledged, %d stored, %d dropped (%d named in ERROR lines), all stored %s after the "
                  "last acknowledgement"
                  % (label, r["acks"], r["flood_stored"], FLOOD - r["flood_stored"], r["named_drops"],
                     "%.1f s" % r["stored_s"] if r["stored_s"] is not None else "not within 60 s"), flush=True)
            if label == "after" and FLOOD - r["flood_stored"] > FLOOD // 100:
                failed = True
            if label == "after" and (r["median"] > QUIET_S + 2 or r["started"] < r["probes"]):
                if r["load_max"] <= 20:
                    failed = True
                else:
                    print("after: goal not judged, the load passed 20", flush=True)
    finally:
        live_server.drop_work(work)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
