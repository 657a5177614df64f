#!/usr/bin/env python3
"""Three bots at a bound of two running executions: how long the others wait while one bot has
many parts to run.

    bench/chat_turns_bench.py ZUB FAKE_AGENT [FORMER_ZUB]

Each server (with FORMER_ZUB the former build first, then ZUB, each fresh, on a stand-in of the
open platform of its own: the fake_open_platform beside FAKE_AGENT) gets three bots, A, B and C,
through the registration API, a default todo whose prompt is the message, a quiet period of
QUIET_S (1) s for private chats and `max_running_executions: 2`; then it is started again, so every
bot connects. Bot A receives A_MESSAGES (8) messages at once, each in a chat of its own, whose
agents take A_MS (6,000) ms; ONE_S (1) s later B and C receive one message each, whose agents end
at once. Figures: for B's and C's message, the seconds from its quiet period's end (its arrival +
QUIET_S) to its run's start (its record, sampled every 50 ms), and how many of A's parts started in
that time; the seconds until all of A's parts have started; the load (1-minute average). SPIN (0)
processes spinning on the CPU beside the server give the load when set.
Goal (checked for ZUB only; exit status 1 when missed): B's and C's parts take the first room that
frees after they fell due, before A's (which has parts running): none of A's parts starts while
either waits. Shown beside it: whether each started within its quiet period + 2 s, which needs room
to free within those 2 s (with ONE_S=1 A's first two runs hold both places for A_MS; with ONE_S=5
they end 1 s after B and C fell due); QUIET_GOAL=1 makes that part of the goal.
"""
import os
import sqlite3
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
os.environ["BOTS"] = "3"
import chat_flood_bench  # noqa: E402
import live_server  # noqa: E402

A_MESSAGES = int(os.environ.get("A_MESSAGES", "8"))
A_MS = int(os.environ.get("A_MS", "6000"))
QUIET_S = int(os.environ.get("QUIET_S", "1"))
ONE_S = float(os.environ.get("ONE_S", "1"))
SPIN = int(os.environ.get("SPIN", "0"))
QUIET_GOAL = os.environ.get("QUIET_GOAL", "") not in ("", "0")


def starts(db_path):
    """The chat each started run answers, by run id."""
    try:
        db = sqlite3.connect("file:%s?mode=ro" % db_path, uri=True, timeout=30)
        try:
            return dict(db.execute("SELECT execution_record_id, MIN(chat_id) FROM feishu_messages "
                                   "WHERE execution_record_id IS NOT NULL GROUP BY execution_record_id"))
        finally:
            db.close()
    except sqlite3.Error:
        return {}


def measure(label, exe, fake_agent, platform_exe, work):
    platform = chat_flood_bench.Platform(platform_exe, os.path.join(work, label + "-platform.log"))
    env = {"ZUB_FEISHU_BASE_URL": platform.url, "ZUB_FEISHU_ACCOUNTS_URL": platform.url,
           "NO_PROXY": "127.0.0.1,localhost", "ZUB_FAKE_SCENARIO": "scenario=ok"}
    server = live_server.Server(label, exe, fake_agent, work, env)
    chat_flood_bench.prepare(server, platform, QUIET_S)
    server.stop(grace_s=30)
    with open(os.path.join(server.home, ".zub", "config.yaml"), "a") as f:
        f.write("\nmax_running_executions: 2\n")
    server = live_server.Server(label, exe, fake_agent, work, env)
    platform.wait_bots(3, label)
    time.sleep(1)
    load_before = os.getloadavg()[0]
    seen = {}  # chat -> monotonic seconds its run was first seen started

    def sample():
        now = time.monotonic()
        for _, chat in starts(server.db_path).items():
            seen.setdefault(chat, now)

    for i in range(A_MESSAGES):
        platform.post("/_fake/events", {"app_id": chat_flood_bench.app_id(0), "chat_id": "oc_a%d" % i,
                                        "text": "a%d [[fake:scenario=sleep;ms=%d]]" % (i, A_MS),
                                        "sender_open_id": "ou_owner"})
    t_a = time.monotonic()
    while time.monotonic() < t_a + ONE_S:
        sample()
        time.sleep(0.05)
    due = {}
    for b, chat in ((1, "oc_b"), (2, "oc_c")):
        platform.post("/_fake/events", {"app_id": chat_flood_bench.app_id(b), "chat_id": chat, "text": chat,
                                        "sender_open_id": "ou_owner"})
        due[chat] = time.monotonic() + QUIET_S
    deadline = time.monotonic() + 30 + A_MESSAGES * A_MS / 1000.0
    while time.monotonic() < deadline and len(seen) < A_MESSAGES + 2:
        sample()
        time.sleep(0.05)
    waits, a_meanwhile = {}, {}
    for chat in due:
        start = seen.get(chat)
        waits[chat] = None if start is None else start - due[chat]
        a_meanwhile[chat] = sum(1 for c, t in seen.items() if c.startswith("oc_a") and due[chat] < t < (start or 1e18))
    a_starts = [t for c, t in seen.items() if c.startswith("oc_a")]
    load_after = os.getloadavg()[0]
    server.stop(grace_s=30)
    platform.stop()
    return {"waits": waits, "a_meanwhile": a_meanwhile, "a_started": len(a_starts),
            "a_all_s": (max(a_starts) - t_a) if len(a_starts) == A_MESSAGES else None,
            "load_before": load_before, "load_after": load_after}


def main():
    exe, fake_agent, former = live_server.programs_from_argv(__doc__)
    platform_exe = os.path.join(os.path.dirname(fake_agent), "fake_open_platform")
    live_server.tell_start_mode()
    spinners = live_server.start_spinners(SPIN)
    print("chat turns: 3 bots, at most 2 runs at once, quiet period %d s; bot A %d messages at once (agents %d ms), "
          "%.0f s later B and C one each (agents at once); %d spinning processes beside; load %.1f"
          % (QUIET_S, A_MESSAGES, A_MS, ONE_S, SPIN, os.getloadavg()[0]), flush=True)
    work = tempfile.mkdtemp(prefix="zub-chat-turns-")
    failed = False
    try:
        for label, program in live_server.builds(exe, former):
            r = measure(label, program, fake_agent, platform_exe, work)
            parts = []
            for chat, name in (("oc_b", "B"), ("oc_c", "C")):
                w = r["waits"][chat]
                parts.append("%s %s after its quiet period (%d of A's parts started meanwhile; within quiet + 2 s: "
                             "%s)" % (name, "%.2f s" % w if w is not None else "never", r["a_meanwhile"][chat],
                                      "yes" if w is not None and w <= 2 else "no"))
            met = all(r["waits"][c] is not None and r["a_meanwhile"][c] == 0 and (not QUIET_GOAL or r["waits"][c] <= 2)
                      for c in ("oc_b", "oc_c"))
            print("%-6s %s; A's %d parts all started %s after its messages; load %.1f before, %.1f after%s"
                  % (label, "; ".join(parts), A_MESSAGES,
                     "%.1f s" % r["a_all_s"] if r["a_all_s"] is not None else "not (%d)" % r["a_started"],
                     r["load_before"], r["load_after"],
                     "; goal (turns: none of A's parts while B or C waits%s): %s"
                     % (", each within quiet + 2 s" if QUIET_GOAL else "", "met" if met else "NOT met")
                     if label == "after" else ""), flush=True)
            if label == "after" and not met:
                failed = True
    finally:
        live_server.stop_spinners(spinners)
        live_server.drop_work(work)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
