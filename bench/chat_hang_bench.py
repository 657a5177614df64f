#!/usr/bin/env python3
"""Pushed results beside a bot whose platform hangs every call, over TLS.

    bench/chat_hang_bench.py ZUB FAKE_AGENT [FORMER_ZUB]

Each server (with FORMER_ZUB the former build first, then ZUB) starts fresh on a TLS stand-in of
the open platform of its own (the fake_open_platform beside FAKE_AGENT, with a certificate
authority made here and trusted through ZUB_EXTRA_CA_FILE, as bench/chat_tls_bench.py does), gets
two bots, G and H, through the registration API, each pushing results ("result_only") to a
private chat of its own, with a quiet period of 1 s for private chats, and a default todo; then it
is started again, so both bots connect. The platform then holds every call of H (its token, its
reactions, its texts: the stand-in's hang_app switch) for HANG_S (600) s, H receives H_MESSAGES
(10) messages, each in a chat of its own, and once their runs have ended G receives G_MESSAGES
(30), SPACING_S (0.2) s apart. Every run's result goes to both bots' chats; G's chat is the one
measured. Figures: for each run, in the order the runs ended (as seen in the database, sampled
every 50 ms), the seconds from its end to its result's text reaching G's chat at the platform (the
k-th text there is the k-th run's: texts keep their events' order; 0.00 s when the text came
before the sampling saw the run's end) — median, p90 and max of G's own runs, and how many of all the runs' results reached G's chat within WAIT_S (80) s of the last
run's end; the server's CPU (user + system) per platform call over that time; the load (1-minute
average) before and after. SPIN (0) processes spinning on the CPU beside the server give the load
when set.
Goal (checked for ZUB only; exit status 1 when missed): every one of G's results reaches G's chat
within 2 s of its run's end.

With HISTORY=1 it measures instead the chat-history poller beside H. G polls G_CHATS (3) group
chats and H H_CHATS (5), added through the history-chats API, each bot with a quiet period of 1 s
for groups; once both bots are up (their tokens known) the platform holds every call of H for
HANG_S s, and each chat's history gets one new message from the owner. The poller's next round
comes a minute after the server's start. Figures: the seconds from that round's first list-messages
call (either bot's) to the end of the run of each of G's polled messages (median and max), how
many of G's ran within WAIT_S (300 here) s of that call, and the server's CPU per platform call
over that time. Goal (checked for ZUB only): every one of G's polled messages has run within 5 s of
the round's first call.
"""
import os
import sqlite3
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import chat_tls_bench  # noqa: E402
import live_server  # noqa: E402

H_MESSAGES = int(os.environ.get("H_MESSAGES", "10"))
G_MESSAGES = int(os.environ.get("G_MESSAGES", "30"))
SPACING_S = float(os.environ.get("SPACING_S", "0.2"))
HANG_S = int(os.environ.get("HANG_S", "600"))
HISTORY = os.environ.get("HISTORY", "") not in ("", "0")
WAIT_S = float(os.environ.get("WAIT_S", "300" if HISTORY else "80"))
SPIN = int(os.environ.get("SPIN", "0"))
G_CHATS = int(os.environ.get("G_CHATS", "3"))
H_CHATS = int(os.environ.get("H_CHATS", "5"))
GOAL_S = 2.0
HISTORY_GOAL_S = 5.0
APPS = {"G": "cli_hang_bench_g", "H": "cli_hang_bench_h"}


def prepare(server, platform):
    """Registers G and H, each pushing results to a private chat of its own; the default todo."""
    platform.set("poll_pending", "0")
    for name, app in APPS.items():
        platform.set("poll_app", app)
        begin = server.request_json("POST", "/xyz/agent-bots/feishu/begin")["data"]
        poll = server.request_json("POST", "/xyz/agent-bots/feishu/poll",
                                   {"device_code": begin["device_code"], "interval": 1, "expire_in": 30})["data"]
        server.request_json("PUT", "/xyz/agent-bots/feishu/push",
                            {"bot_id": poll["bot_id"], "p2p_response_enabled": True, "p2p_debounce_secs": 1,
                             "push_level": "result_only", "p2p_receive_id": "ou_push_" + name})
    todo = server.request_json("POST", "/xyz/todos", {"title": "Answer", "prompt": "{{content}}"})["data"]
    server.request_json("PUT", "/xyz/config", {"default_response_todo_id": todo["id"]})


def ended_runs(db_path):
    """The ids of the runs that have ended."""
    try:
        db = sqlite3.connect("file:%s?mode=ro" % db_path, uri=True, timeout=30)
        try:
            return {row[0] for row in db.execute(
                "SELECT id FROM execution_records WHERE status NOT IN ('running', 'pending')")}
        finally:
            db.close()
    except sqlite3.Error:
        return set()


def arrivals(platform):
    """The monotonic seconds at which each text reached G's chat, in order."""
    return [s["t_ms"] / 1000.0 for s in platform.get("/_fake/log?kind=sent") if s.get("receive_id") == "ou_push_G"]


def measure(label, exe, fake_agent, platform_exe, work, cert):
    platform = chat_tls_bench.Platform(platform_exe, os.path.join(work, label + "-platform.log"), cert)
    env = {"ZUB_FEISHU_BASE_URL": platform.api_url, "ZUB_FEISHU_ACCOUNTS_URL": platform.api_url,
           "NO_PROXY": "127.0.0.1,localhost", "ZUB_FAKE_SCENARIO": "scenario=ok", "ZUB_EXTRA_CA_FILE": cert[0]}
    server = live_server.Server(label, exe, fake_agent, work, env)
    prepare(server, platform)
    server.stop(grace_s=30)
    server = live_server.Server(label, exe, fake_agent, work, env)
    platform.wait_bots(2, label)
    time.sleep(1)
    pid = server.proc.pid
    load_before = os.getloadavg()[0]
    platform.set("hang_app", APPS["H"])
    platform.set("hang_app_ms", str(HANG_S * 1000))
    calls_before = len(platform.get("/_fake/log?kind=requests"))
    cpu_before = chat_tls_bench.cpu_s(pid)

    ends = {}  # run id -> monotonic seconds its end was first seen

    def sample_ends():
        now = time.monotonic()
        for run in ended_runs(server.db_path):
            ends.setdefault(run, now)

    for i in range(H_MESSAGES):
        platform.post("/_fake/events", {"app_id": APPS["H"], "text": "h%d" % i, "chat_id": "oc_h%d" % i,
                                        "sender_open_id": "ou_owner"})
    deadline = time.monotonic() + 120
    while len(ends) < H_MESSAGES and time.monotonic() < deadline:
        sample_ends()
        time.sleep(0.05)
    h_runs = set(ends)
    next_send = time.monotonic()
    sent = 0
    total = H_MESSAGES + G_MESSAGES
    deadline = time.monotonic() + 300
    while len(ends) < total and time.monotonic() < deadline:
        if sent < G_MESSAGES and time.monotonic() >= next_send:
            platform.post("/_fake/events", {"app_id": APPS["G"], "text": "g%d" % sent, "chat_id": "oc_g%d" % sent,
                                            "sender_open_id": "ou_owner"})
            sent += 1
            next_send += SPACING_S
        sample_ends()
        time.sleep(0.05)
    last_end = max(ends.values()) if ends else time.monotonic()
    while time.monotonic() < last_end + WAIT_S and len(arrivals(platform)) < len(ends):
        time.sleep(0.5)
    arrived = arrivals(platform)
    cpu = chat_tls_bench.cpu_s(pid) - cpu_before
    calls = len(platform.get("/_fake/log?kind=requests")) - calls_before
    order = sorted(ends.items(), key=lambda item: item[1])
    g_delays, g_missing = [], 0
    for k, (run, end) in enumerate(order):
        if run in h_runs:
            continue
        if k < len(arrived):
            g_delays.append(max(0.0, arrived[k] - end))
        else:
            g_missing += 1
    load_after = os.getloadavg()[0]
    server.stop(grace_s=30)
    platform.stop()
    return {"runs": len(ends), "h_runs": len(h_runs), "arrived": len(arrived), "g_delays": g_delays,
            "g_missing": g_missing, "cpu_ms_per_call": 1000 * cpu / max(1, calls), "calls": calls,
            "load_before": load_before, "load_after": load_after}


def prepare_history(server, platform):
    """G and H as prepare() makes them, each also polling group chats of its own with a quiet
    period of 1 s for groups."""
    prepare(server, platform)
    bots = {b["app_id"]: b["id"] for b in server.request_json("GET", "/xyz/agent-bots")["data"]}
    chats = {}
    for name, count in (("G", G_CHATS), ("H", H_CHATS)):
        bot = bots[APPS[name]]
        server.request_json("PUT", "/xyz/agent-bots/feishu/push", {"bot_id": bot, "group_debounce_secs": 1})
        chats[name] = ["oc_hist_%s%d" % (name.lower(), i) for i in range(count)]
        for chat in chats[name]:
            server.request_json("POST", "/xyz/feishu/history-chats", {"bot_id": bot, "chat_id": chat})
    return chats


def polled_runs_ended(db_path, message_ids):
    """The polled messages among `message_ids` whose run has ended."""
    marks = ",".join("?" * len(message_ids))
    try:
        db = sqlite3.connect("file:%s?mode=ro" % db_path, uri=True, timeout=30)
        try:
            return {row[0] for row in db.execute(
                "SELECT m.message_id FROM feishu_messages m JOIN execution_records r ON m.execution_record_id = r.id "
                "WHERE r.status NOT IN ('running', 'pending') AND m.message_id IN (%s)" % marks, message_ids)}
        finally:
            db.close()
    except sqlite3.Error:
        return set()


def measure_history(label, exe, fake_agent, platform_exe, work, cert):
    platform = chat_tls_bench.Platform(platform_exe, os.path.join(work, label + "-platform.log"), cert)
    env = {"ZUB_FEISHU_BASE_URL": platform.api_url, "ZUB_FEISHU_ACCOUNTS_URL": platform.api_url,
           "NO_PROXY": "127.0.0.1,localhost", "ZUB_FAKE_SCENARIO": "scenario=ok", "ZUB_EXTRA_CA_FILE": cert[0]}
    server = live_server.Server(label, exe, fake_agent, work, env)
    chats = prepare_history(server, platform)
    server.stop(grace_s=30)
    server = live_server.Server(label, exe, fake_agent, work, env)
    started = time.monotonic()
    platform.wait_bots(2, label)
    time.sleep(1)
    pid = server.proc.pid
    load_before = os.getloadavg()[0]
    platform.set("hang_app", APPS["H"])
    platform.set("hang_app_ms", str(HANG_S * 1000))
    now_ms = int(time.time() * 1000)
    g_ids = []
    for name in ("G", "H"):
        for chat in chats[name]:
            message_id = "om_%s" % chat
            if name == "G":
                g_ids.append(message_id)
            platform.post("/_fake/history", {"chat_id": chat, "items": [{
                "message_id": message_id, "msg_type": "text", "chat_id": chat, "chat_type": "group",
                "create_time": str(now_ms), "sender": {"id": "ou_owner", "id_type": "open_id", "sender_type": "user"},
                "body": {"content": '{"text":"polled %s"}' % chat}}]})
    calls_before = len(platform.get("/_fake/log?kind=requests"))
    cpu_before = chat_tls_bench.cpu_s(pid)

    def round_began():
        """When the next round's first list-messages call came (held or not): the first one made half
        a minute or more after the start, so the start's own round is left out."""
        times = [e["t_ms"] / 1000.0 for e in platform.get("/_fake/log?kind=requests")
                 if e.get("target", "").startswith("/open-apis/im/v1/messages?")
                 and e["t_ms"] / 1000.0 >= started + 30]
        return min(times) if times else None

    ends = {}
    began = None
    deadline = started + 120  # the round comes a minute after the start
    while time.monotonic() < deadline and len(ends) < len(g_ids):
        if began is None:
            began = round_began()
            if began is not None:
                deadline = began + WAIT_S
        now = time.monotonic()
        for message_id in polled_runs_ended(server.db_path, g_ids):
            ends.setdefault(message_id, now)
        time.sleep(0.05)
    cpu = chat_tls_bench.cpu_s(pid) - cpu_before
    calls = len(platform.get("/_fake/log?kind=requests")) - calls_before
    load_after = os.getloadavg()[0]
    server.stop(grace_s=30)
    platform.stop()
    delays = sorted(max(0.0, end - began) for end in ends.values()) if began else []
    return {"delays": delays, "missing": len(g_ids) - len(delays), "began_after_start": (began or 0) - started,
            "cpu_ms_per_call": 1000 * cpu / max(1, calls), "calls": calls, "load_before": load_before,
            "load_after": load_after}


def history_main(exe, fake_agent, former, platform_exe, work, cert):
    print("chat hang, history: bots G and H over TLS, H's every call held %d s; G polls %d group chats, H %d, "
          "one new message in each; %d spinning processes beside; load %.1f"
          % (HANG_S, G_CHATS, H_CHATS, SPIN, os.getloadavg()[0]), flush=True)
    failed = False
    for label, program in live_server.builds(exe, former):
        r = measure_history(label, program, fake_agent, platform_exe, work, cert)
        d = r["delays"]
        spread = "median %.2f s, max %.2f s" % (statistics.median(d), d[-1]) if d else "none ran"
        met = r["missing"] == 0 and bool(d) and d[-1] <= HISTORY_GOAL_S
        print("%-6s G's polled messages run after the round's first call (%.1f s after the start): %s; %d of %d "
              "not run within %d s; %d platform calls, server CPU %.2f ms a call; load %.1f before, %.1f after%s"
              % (label, r["began_after_start"], spread, r["missing"], G_CHATS, WAIT_S, r["calls"],
                 r["cpu_ms_per_call"], r["load_before"], r["load_after"],
                 ("; goal (every one within %.0f s): %s" % (HISTORY_GOAL_S, "met" if met else "NOT met"))
                 if label == "after" else ""), flush=True)
        if label == "after" and not met:
            failed = True
    return failed


def results_main(exe, fake_agent, former, platform_exe, work, cert):
    print("chat hang: bots G and H over TLS, H's every call held %d s; %d runs of H, then %d of G %.1f s apart; "
          "every result pushed to both bots' chats; %d spinning processes beside; load %.1f"
          % (HANG_S, H_MESSAGES, G_MESSAGES, SPACING_S, SPIN, os.getloadavg()[0]), flush=True)
    failed = False
    for label, program in live_server.builds(exe, former):
        r = measure(label, program, fake_agent, platform_exe, work, cert)
        d = sorted(r["g_delays"])
        fmt = lambda v: "%.2f s" % v  # noqa: E731
        spread = ("median %s, p90 %s, max %s" % (fmt(statistics.median(d)), fmt(d[int(0.9 * (len(d) - 1))]),
                                                 fmt(d[-1])) if d else "none arrived")
        met = r["g_missing"] == 0 and len(d) == G_MESSAGES and d[-1] <= GOAL_S
        print("%-6s G's results after their runs' end: %s; %d of G's %d not arrived within %d s; "
              "%d of all %d results at G's chat; %d platform calls, server CPU %.2f ms a call; load %.1f before, "
              "%.1f after%s"
              % (label, spread, r["g_missing"], G_MESSAGES, WAIT_S, r["arrived"], r["runs"], r["calls"],
                 r["cpu_ms_per_call"], r["load_before"], r["load_after"],
                 ("; goal (every one within %.0f s): %s" % (GOAL_S, "met" if met else "NOT met"))
                 if label == "after" else ""), flush=True)
        if label == "after" and not met:
            failed = True
    return failed


def main():
    exe, fake_agent, former = live_server.programs_from_argv(__doc__)
    platform_exe = os.path.join(os.path.dirname(fake_agent), "fake_open_platform")
    live_server.tell_start_mode()
    spinners = live_server.start_spinners(SPIN)
    work = tempfile.mkdtemp(prefix="zub-chat-hang-")
    try:
        cert = chat_tls_bench.make_authority(work)
        run = history_main if HISTORY else results_main
        failed = run(exe, fake_agent, former, platform_exe, work, cert)
    finally:
        live_server.stop_spinners(spinners)
        live_server.drop_work(work)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
