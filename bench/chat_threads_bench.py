#!/usr/bin/env python3
"""Threads per chat bot, idle and busy.

    bench/chat_threads_bench.py ZUB FAKE_AGENT [FORMER_ZUB ...]

Each server (the former builds first, in the order given, then ZUB; each fresh, on a stand-in of
the open platform of its own: the fake_open_platform beside FAKE_AGENT) is started once without
bots (its own threads: the baseline), gets BOTS (50) bots through the registration API, a default
todo and a quiet period of 1 s for private chats, and is started again with the platform answering
each reaction call after REACTION_MS (4,000) ms. Idle: the threads IDLE_S (5) s after every bot
connected. Busy: every bot receives ROUNDS (4) rounds of one message in each of CHATS (3) chats,
ROUND_GAP_S (0.7) s apart, so that reactions hang while batches fall due in every chat; the
threads are sampled every 50 ms until every message ran (at most 120 s). Figures: the threads of
the process (total, and above the baseline per bot) and those named as a bot's own ("bot-..."; a
build whose threads carry no names shows none), at most while busy; the messages stored and run.
With RESTARTS (0) set, then every bot is started again RESTARTS times through the settings route
(all asked for at once), and the figures are how long the requests took, how soon every restart
was done (at most RESTART_WAIT_S, 120 s, after the last request), the bots' answering threads
("bot-answer") then, and the descriptors before the restarts and KEEP_S (32) s after them (the
kept outbound connections closed meanwhile); "before" is counted KEEP_S after one first restart
of each bot, so the pools a restart uses first (database connections, a blocking thread's
reactor) are open in both counts.
Goal (checked for ZUB only; exit status 1 when missed): at most 3 threads of a bot's own per bot,
idle and busy, and every message run; with RESTARTS, every restart done, every bot with its
answering thread, and at most two descriptors (a database connection) more than before them.
"""
import collections
import os
import shutil
import sys
import tempfile
import threading
import time

os.environ.setdefault("BOTS", "50")
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import live_server  # noqa: E402
from chat_burst_bench import count  # noqa: E402
from chat_flood_bench import BOTS, Platform, app_id, prepare  # noqa: E402

REACTION_MS = int(os.environ.get("REACTION_MS", "4000"))
IDLE_S = float(os.environ.get("IDLE_S", "5"))
ROUNDS = int(os.environ.get("ROUNDS", "4"))
CHATS = int(os.environ.get("CHATS", "3"))
ROUND_GAP_S = float(os.environ.get("ROUND_GAP_S", "0.7"))
RESTARTS = int(os.environ.get("RESTARTS", "0"))
RESTART_WAIT_S = float(os.environ.get("RESTART_WAIT_S", "120"))
KEEP_S = float(os.environ.get("KEEP_S", "32"))


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def restart_all(server, ids, work, label):
    """Restarts every bot RESTARTS times at once; the figures of the restarts."""
    log_path = os.path.join(work, label + ".log")

    def starts():
        with open(log_path, errors="replace") as f:
            return f.read().count("feishu listener started for bot")

    for bot in ids:
        server.request_json("PUT", "/xyz/agent-bots/%d/config" % bot, {"config": "{}"})
    time.sleep(KEEP_S)
    before_fds = descriptors(server.proc.pid)
    before = starts()
    t0 = time.monotonic()
    for _ in range(RESTARTS):
        for bot in ids:
            server.request_json("PUT", "/xyz/agent-bots/%d/config" % bot, {"config": "{}"})
    asked_s = time.monotonic() - t0
    deadline = time.monotonic() + RESTART_WAIT_S
    while starts() < before + RESTARTS * len(ids) and time.monotonic() < deadline:
        time.sleep(0.2)
    done = starts() - before
    done_s = time.monotonic() - t0
    answering = names(server.proc.pid)["bot-answer"]
    time.sleep(KEEP_S)
    return {"asked_s": asked_s, "done": done, "done_s": done_s, "answering": answering, "fds_before": before_fds,
            "fds_after": descriptors(server.proc.pid)}


def names(pid):
    """The threads of the process by name, with their counts."""
    counted = collections.Counter()
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, task)) as f:
                counted[f.read().strip()] += 1
        except OSError:
            continue
    return counted


def threads(pid):
    """(all threads of the process, those named "bot-...")."""
    counted = names(pid)
    return sum(counted.values()), sum(n for name, n in counted.items() if name.startswith("bot-"))


def wait_connected(platform, before, t0, limit_s=120):
    while platform.get("/_fake/connections")["total"] - before < BOTS:
        if time.monotonic() - t0 > limit_s:
            return False
        time.sleep(0.05)
    return True


def measure(label, exe, fake_agent, platform_exe, work):
    platform = Platform(platform_exe, os.path.join(work, label + "-platform.log"))
    env = {"ZUB_FEISHU_BASE_URL": platform.url, "ZUB_FEISHU_ACCOUNTS_URL": platform.url,
           "NO_PROXY": "127.0.0.1,localhost", "ZUB_FAKE_SCENARIO": "scenario=ok"}
    server = live_server.Server(label, exe, fake_agent, work, env)
    server.request_json("GET", "/xyz/todos")
    time.sleep(IDLE_S)
    baseline = threads(server.proc.pid)[0]
    ids = prepare(server, platform, 1)
    server.stop(grace_s=30)
    platform.set("reaction", "hang")
    platform.set("reaction_hang_ms", str(REACTION_MS))

    before = platform.get("/_fake/connections")["total"]
    t0 = time.monotonic()
    server = live_server.Server(label, exe, fake_agent, work, env)
    connected = wait_connected(platform, before, t0)
    time.sleep(IDLE_S)
    idle_names = names(server.proc.pid)
    idle_total, idle_own = threads(server.proc.pid)

    peak = [0, 0, collections.Counter()]
    sampling = True

    def sample():
        while sampling:
            counted = names(server.proc.pid)
            total = sum(counted.values())
            own = sum(n for name, n in counted.items() if name.startswith("bot-"))
            if total > peak[0]:
                peak[0], peak[2] = total, counted
            peak[1] = max(peak[1], own)
            time.sleep(0.05)

    sampler = threading.Thread(target=sample)
    sampler.start()
    load_before = os.getloadavg()[0]
    sent = 0
    for r in range(ROUNDS):
        for b in range(BOTS):
            for c in range(CHATS):
                platform.post("/_fake/events", {"app_id": app_id(b), "text": "round %d chat %d" % (r, c),
                                                "chat_id": "oc_threads_%d" % c, "sender_open_id": "ou_owner"})
                sent += 1
        time.sleep(ROUND_GAP_S)
    deadline = time.monotonic() + 120
    ran = 0
    while time.monotonic() < deadline:
        ran = count(server.db_path, "SELECT COUNT(*) FROM feishu_messages WHERE chat_id LIKE 'oc_threads_%' "
                                    "AND processed = 1")
        if ran >= sent:
            break
        time.sleep(0.5)
    time.sleep(1)
    sampling = False
    sampler.join()
    stored = count(server.db_path, "SELECT COUNT(*) FROM feishu_messages WHERE chat_id LIKE 'oc_threads_%'")
    restarts = restart_all(server, ids, work, label) if RESTARTS else None
    load_max = os.getloadavg()[0]
    server.stop(grace_s=30)
    platform.stop()
    return {"restarts": restarts, "label": label, "connected": connected, "baseline": baseline,
            "idle_total": idle_total,
            "idle_own": idle_own, "busy_total": peak[0], "busy_own": peak[1], "sent": sent, "stored": stored,
            "ran": ran, "load_before": load_before, "load_max": load_max,
            "grown": ", ".join("%s +%d" % (name, n - idle_names[name]) for name, n in sorted(peak[2].items())
                               if n > idle_names[name])}


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    exe, fake_agent = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    formers = [os.path.abspath(p) for p in sys.argv[3:] if p]
    platform_exe = os.path.join(os.path.dirname(fake_agent), "fake_open_platform")
    live_server.tell_start_mode()
    print("chat threads: %d bots, reactions answered after %d ms, %d rounds of a message in each of %d chats per "
          "bot, %.1f s apart, quiet period 1 s; load %.1f"
          % (BOTS, REACTION_MS, ROUNDS, CHATS, ROUND_GAP_S, os.getloadavg()[0]), flush=True)
    work = tempfile.mkdtemp(prefix="zub-chat-threads-")
    os.environ["ZUB_FAKE_RECORD"] = ""
    failed = False
    builds = [("former%d" % (i + 1) if len(formers) > 1 else "before", p) for i, p in enumerate(formers)]
    builds.append(("after", exe))
    try:
        for label, program in builds:
            r = measure(label, program, fake_agent, platform_exe, work)
            per_bot = lambda total: (total - r["baseline"]) / BOTS  # noqa: E731
            print("%-8s %s: baseline %d threads; idle %d threads (%.2f per bot above it), %d named bot-*; busy at "
                  "most %d threads (%.2f per bot), %d named bot-* (%.2f per bot); %d messages sent, %d stored, %d "
                  "ran; all connected: %s; threads at the busy peak beyond idle: %s; load %.1f before, %.1f after"
                  % (label, program, r["baseline"], r["idle_total"], per_bot(r["idle_total"]), r["idle_own"],
                     r["busy_total"], per_bot(r["busy_total"]), r["busy_own"], r["busy_own"] / BOTS, r["sent"],
                     r["stored"], r["ran"], r["connected"], r["grown"] or "none", r["load_before"], r["load_max"]),
                  flush=True)
            if label == "after" and (r["idle_own"] > 3 * BOTS or r["busy_own"] > 3 * BOTS or r["ran"] < r["sent"] or
                                     not r["connected"]):
                failed = True
            x = r["restarts"]
            if x:
                print("%-8s %d restarts of each bot: asked for in %.1f s, %d of %d done %.1f s after the first; %d of "
                      "%d bots with their answering thread then; descriptors %d before the restarts, %d %.0f s after"
                      % (label, RESTARTS, x["asked_s"], x["done"], RESTARTS * BOTS, x["done_s"], x["answering"], BOTS,
                         x["fds_before"], x["fds_after"], KEEP_S), flush=True)
                if label == "after" and (x["done"] < RESTARTS * BOTS or x["answering"] < BOTS or
                                         x["fds_after"] > x["fds_before"] + 2):
                    failed = True
    finally:
        shutil.rmtree(work, ignore_errors=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
