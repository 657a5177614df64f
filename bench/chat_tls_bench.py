#!/usr/bin/env python3
"""A burst of chat messages to one bot over TLS and over plain HTTP: how soon the first answer
starts and how much of the server's CPU each platform call costs.

    bench/chat_tls_bench.py ZUB FAKE_AGENT [FORMER_ZUB]

Each server (with FORMER_ZUB the former build first, then ZUB), once per scheme (plain http://, then
https:// to a stand-in with a certificate authority of its own, made with openssl here and trusted
through ZUB_EXTRA_CA_FILE), starts fresh on a stand-in of the open platform of its own (the
fake_open_platform beside FAKE_AGENT), gets one bot through the registration API, a default todo
and a quiet period of QUIET_S (1) s for private chats; then it is started again, so the bot
connects, and the bot receives BURST (500) messages of one chat at once. The platform answers every
call at once. Figures: seconds from the last message's acknowledgement to the first agent run's
start (its record line, the answer's start); platform calls made until
every message is answered and the calls stop (or DEADLINE_S, 240 s); the server's CPU (user +
system, the whole process, from /proc) over that time per platform call, and that of the
outbound client thread (`zub-outbound`) per call; the load (1-minute average) before and after.
SPIN (0) processes spinning on the CPU beside the server give the load when set.
Goal (checked for ZUB over TLS; exit status 1 when missed): the first run starts within 5 s of the
last acknowledgement, and the server's CPU per platform call is at most 5 ms.

With PEERS (a comma list of the behaviours below, or "all") it measures instead, over TLS, a
platform front that ends its connections: after each answer it sends a TLS close_notify and keeps
the TCP connection open (notify), ends the TCP connection (fin), sends both (notify_fin), ends it
after 1 to 4 answers (fin_1_4), or cuts every ninth answer half-way with a TCP reset (reset); keep
is the platform keeping its connections. For each, a fresh server with one bot that pushes its
results (level result_only, to the owner) gets MESSAGES (200) messages of 1 KiB in CHATS (20) chats
at once. Figures: reactions lost (a message the platform got no reaction call for), doubled (more
than one), added and never removed; results (Finished pushes) lost and doubled against the runs;
how many of these losses the server named in a WARN line ("got no answer", with the message or the
receiver); platform calls and the connections they took; the server's CPU per platform call.
Goal (checked for ZUB; exit status 1 when missed): for every behaviour no loss that is not named,
nothing doubled, and, but for the answers the platform cut, at most 4 named losses (a few per
1,000 calls).
"""
import glob
import os
import re
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import chat_flood_bench  # noqa: E402
import live_server  # noqa: E402

BURST = int(os.environ.get("BURST", "500"))
QUIET_S = int(os.environ.get("QUIET_S", "1"))
DEADLINE_S = float(os.environ.get("DEADLINE_S", "240"))
SPIN = int(os.environ.get("SPIN", "0"))
MESSAGES = int(os.environ.get("MESSAGES", "200"))
CHATS = int(os.environ.get("CHATS", "20"))
BEHAVIOURS = {  # name: (what the platform does after an answer, its switches)
    "keep": ("keeps the connection", {}),
    "notify": ("TLS close_notify with the answer, TCP kept open", {"close_after_reply": "1", "close_how": "notify"}),
    "fin": ("FIN after every answer", {"close_after_reply": "1"}),
    "notify_fin": ("close_notify and FIN together", {"close_after_reply": "1", "close_how": "notify_fin"}),
    "fin_1_4": ("FIN after 1-4 answers", {"close_after_reply": "1-4"}),
    "reset": ("RST half-way through every 9th answer", {"reset_mid_reply": "9"}),
}
PEERS = os.environ.get("PEERS", "")
PEERS = list(BEHAVIOURS) if PEERS == "all" else [p for p in PEERS.split(",") if p]
APP = "cli_tls_bench"
TICK = os.sysconf("SC_CLK_TCK")


class Platform(chat_flood_bench.Platform):
    """The fake open platform on free loopback ports: plain, and TLS with `cert` when given."""

    def __init__(self, exe, log_path, cert=None):
        self.log = open(log_path, "ab")
        argv = [exe, "--port", "0"]
        if cert:
            argv += ["--tls-port", "0", "--cert", cert[0], "--key", cert[1]]
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=self.log)
        ports = {}
        for _ in range(2 if cert else 1):
            kind, port = self.proc.stdout.readline().decode().split()
            ports[kind] = port
        self.url = "http://127.0.0.1:%s" % ports["plain"]
        self.api_url = "https://localhost:%s" % ports["tls"] if cert else self.url


def make_authority(work):
    """A self-signed authority that is also the stand-in's certificate for localhost."""
    cert, key = os.path.join(work, "ca.pem"), os.path.join(work, "ca.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def cpu_s(pid, thread_name=None):
    """User + system CPU seconds of the process, or of its threads named `thread_name`."""
    paths = ["/proc/%d/stat" % pid]
    if thread_name:
        paths = []
        for task in glob.glob("/proc/%d/task/*" % pid):
            try:
                with open(task + "/comm") as f:
                    if f.read().strip() == thread_name:
                        paths.append(task + "/stat")
            except OSError:
                pass
    total = 0
    for p in paths:
        try:
            with open(p) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except (OSError, IndexError):
            pass
    return total / TICK


def answered(db_path, chats="chat_id = 'oc_tls'"):
    db = sqlite3.connect("file:%s?mode=ro" % db_path, uri=True, timeout=30)
    try:
        return db.execute("SELECT COUNT(*) FROM feishu_messages WHERE %s AND processed = 1" % chats).fetchone()[0]
    except sqlite3.Error:
        return 0
    finally:
        db.close()


def prepare(server, platform, push=False):
    """One bot answering private chats; with `push`, pushing its results to the owner."""
    platform.set("poll_pending", "0")
    platform.set("poll_app", APP)
    begin = server.request_json("POST", "/xyz/agent-bots/feishu/begin")["data"]
    poll = server.request_json("POST", "/xyz/agent-bots/feishu/poll",
                               {"device_code": begin["device_code"], "interval": 1, "expire_in": 30})["data"]
    settings = {"bot_id": poll["bot_id"], "p2p_response_enabled": True, "p2p_debounce_secs": QUIET_S}
    if push:
        settings.update({"push_level": "result_only", "p2p_receive_id": "ou_owner", "receive_id_type": "open_id"})
    server.request_json("PUT", "/xyz/agent-bots/feishu/push", settings)
    todo = server.request_json("POST", "/xyz/todos", {"title": "Answer", "prompt": "{{content}}"})["data"]
    server.request_json("PUT", "/xyz/config", {"default_response_todo_id": todo["id"]})


def measure(label, scheme, exe, fake_agent, platform_exe, work, cert):
    name = "%s-%s" % (label, scheme)
    platform = Platform(platform_exe, os.path.join(work, name + "-platform.log"), cert if scheme == "tls" else None)
    env = {"ZUB_FEISHU_BASE_URL": platform.api_url, "ZUB_FEISHU_ACCOUNTS_URL": platform.api_url,
           "NO_PROXY": "127.0.0.1,localhost", "ZUB_FAKE_SCENARIO": "scenario=ok"}
    if scheme == "tls":
        env["ZUB_EXTRA_CA_FILE"] = cert[0]
    runs_file = os.path.join(work, name, "runs.jsonl")
    env["ZUB_FAKE_RECORD"] = runs_file
    server = live_server.Server(name, exe, fake_agent, work, env)
    prepare(server, platform)
    server.stop(grace_s=30)
    before = platform.get("/_fake/connections")["total"]
    server = live_server.Server(name, exe, fake_agent, work, env)
    t0 = time.monotonic()
    while platform.get("/_fake/connections")["total"] == before:
        if time.monotonic() - t0 > 60:
            sys.exit("%s: the bot did not connect" % name)
        time.sleep(0.02)
    time.sleep(1)  # the bot's start-up calls are over
    if os.path.exists(runs_file):
        os.remove(runs_file)
    pid = server.proc.pid
    load_before = os.getloadavg()[0]
    calls_before = len(platform.get("/_fake/log?kind=requests"))
    acks_before = len(platform.get("/_fake/log?kind=acks"))
    cpu_before, outbound_before = cpu_s(pid), cpu_s(pid, "zub-outbound")

    platform.post("/_fake/events", {"app_id": APP, "text": "m", "chat_id": "oc_tls", "sender_open_id": "ou_owner",
                                    "repeat": BURST})
    while platform.get("/_fake/wait?kind=acks&count=%d&timeout_ms=200" % (acks_before + BURST))["count"] < \
            acks_before + BURST:
        if time.monotonic() - t0 > DEADLINE_S:
            break
    last_ack_s = platform.get("/_fake/log?kind=acks")[-1]["t_ms"] / 1000.0  # the same clock as time.monotonic
    first_run_s = None
    deadline = time.monotonic() + DEADLINE_S
    last_calls, quiet_since = -1, time.monotonic()
    while time.monotonic() < deadline:
        if first_run_s is None and os.path.exists(runs_file) and os.path.getsize(runs_file) > 0:
            first_run_s = time.monotonic() - last_ack_s
        calls = len(platform.get("/_fake/log?kind=requests"))
        if calls != last_calls:
            last_calls, quiet_since = calls, time.monotonic()
        elif first_run_s is not None and time.monotonic() - quiet_since > 2 and answered(server.db_path) >= BURST:
            break
        time.sleep(0.02 if first_run_s is None else 0.2)
    cpu, outbound = cpu_s(pid) - cpu_before, cpu_s(pid, "zub-outbound") - outbound_before
    calls = len(platform.get("/_fake/log?kind=requests")) - calls_before
    done = answered(server.db_path)
    connections = len(platform.get("/_fake/log?kind=http_connections")) if label == "after" else None
    server.stop(grace_s=30)
    platform.stop()
    return {"first_run_s": first_run_s, "calls": calls, "answered": done,
            "cpu_ms_per_call": 1000 * cpu / max(1, calls), "outbound_ms_per_call": 1000 * outbound / max(1, calls),
            "cpu_s": cpu, "load_before": load_before, "load_after": os.getloadavg()[0], "connections": connections}


def started_bot(name, exe, fake_agent, platform, work, cert, runs_file):
    """A server with the bot of prepare(push=True), started again so the bot is connected."""
    env = {"ZUB_FEISHU_BASE_URL": platform.api_url, "ZUB_FEISHU_ACCOUNTS_URL": platform.api_url,
           "NO_PROXY": "127.0.0.1,localhost", "ZUB_FAKE_SCENARIO": "scenario=ok", "ZUB_EXTRA_CA_FILE": cert[0],
           "ZUB_FAKE_RECORD": runs_file}
    server = live_server.Server(name, exe, fake_agent, work, env)
    prepare(server, platform, push=True)
    server.stop(grace_s=30)
    before = platform.get("/_fake/connections")["total"]
    server = live_server.Server(name, exe, fake_agent, work, env)
    t0 = time.monotonic()
    while platform.get("/_fake/connections")["total"] == before:
        if time.monotonic() - t0 > 60:
            sys.exit("%s: the bot did not connect" % name)
        time.sleep(0.02)
    time.sleep(1)  # the bot's start-up calls are over
    return server


def measure_closing(label, behaviour, exe, fake_agent, platform_exe, work, cert):
    """MESSAGES messages in CHATS chats to one bot whose platform ends connections as `behaviour` says:
    what was lost (named or not) and doubled, calls, connections and the server's CPU per call."""
    name = "%s-%s" % (label, behaviour)
    platform = Platform(platform_exe, os.path.join(work, name + "-platform.log"), cert)
    runs_file = os.path.join(work, name, "runs.jsonl")
    server = started_bot(name, exe, fake_agent, platform, work, cert, runs_file)
    if os.path.exists(runs_file):
        os.remove(runs_file)
    log_path = os.path.join(work, name + ".log")
    log_from = os.path.getsize(log_path)
    for switch, value in BEHAVIOURS[behaviour][1].items():
        platform.set(switch, value)
    marks = {kind: len(platform.get("/_fake/log?kind=" + kind))
             for kind in ("requests", "http_connections", "reactions", "reaction_deletes", "sent", "resets")}
    pid = server.proc.pid
    load_before = os.getloadavg()[0]
    cpu_before = cpu_s(pid)
    ids = []
    for c in range(CHATS):
        ids += platform.post("/_fake/events", {"app_id": APP, "text": "x" * 1024, "chat_id": "oc_c%d" % c,
                                               "sender_open_id": "ou_owner", "chat_type": "p2p",
                                               "repeat": MESSAGES // CHATS})["event_message_ids"]
    deadline = time.monotonic() + DEADLINE_S
    last_calls, quiet_since = -1, time.monotonic()
    while time.monotonic() < deadline:
        calls = len(platform.get("/_fake/log?kind=requests"))
        if calls != last_calls:
            last_calls, quiet_since = calls, time.monotonic()
        elif time.monotonic() - quiet_since > 3 and answered(server.db_path, "chat_id LIKE 'oc_c%'") >= len(ids):
            break
        time.sleep(0.2)
    cpu = cpu_s(pid) - cpu_before

    def since(kind):
        return platform.get("/_fake/log?kind=" + kind)[marks[kind]:]
    calls = len(since("requests"))
    ours = set(ids)
    added = {}
    for r in since("reactions"):
        if r["message_id"] in ours:
            added.setdefault(r["message_id"], []).append(r["reaction_id"])
    removed = {d["reaction_id"] for d in since("reaction_deletes") if d["known"]}
    left = {m for m, rs in added.items() for r in rs if r not in removed}
    sent = [t for t in since("sent") if t["receive_id"] == "ou_owner"]
    runs = 0
    if os.path.exists(runs_file):
        with open(runs_file) as f:
            runs = sum(1 for _ in f)
    with open(log_path, "rb") as f:
        f.seek(log_from)
        warned = [line for line in f.read().decode(errors="replace").splitlines() if "got no answer" in line]
    named_reactions = set(re.findall(r"reaction \S+ on message (\S+) got no answer", "\n".join(warned)))
    named_removals = set(re.findall(r"from message (\S+) got no answer", "\n".join(warned)))
    named_results = sum(1 for line in warned if "text to open_id ou_owner got no answer" in line)
    lost = [m for m in ids if m not in added]
    connections = len(since("http_connections"))
    cut = len(since("resets"))
    server.stop(grace_s=30)
    platform.stop()
    return {"lost": len(lost), "lost_named": sum(1 for m in lost if m in named_reactions),
            "doubled": sum(1 for rs in added.values() if len(rs) > 1),
            "left": len(left), "left_named": sum(1 for m in left if m in named_reactions | named_removals),
            "runs": runs, "results": len(sent), "results_named": named_results,
            "named": len(warned), "calls": calls, "connections": connections, "cut": cut,
            "cpu_ms_per_call": 1000 * cpu / max(1, calls), "load_before": load_before,
            "load_after": os.getloadavg()[0]}


def closing_main(exe, fake_agent, former, platform_exe, work, cert):
    """The PEERS behaviours, each build side by side; True when the goal is met."""
    met = True
    for behaviour in PEERS:
        if behaviour not in BEHAVIOURS:
            sys.exit("PEERS: unknown behaviour %s (known: %s)" % (behaviour, ", ".join(BEHAVIOURS)))
        print("-- the platform %s (%s)" % (BEHAVIOURS[behaviour][0], behaviour), flush=True)
        for label, program in live_server.builds(exe, former):
            r = measure_closing(label, behaviour, program, fake_agent, platform_exe, work, cert)
            results_lost = max(0, r["runs"] - r["results"])
            results_doubled = max(0, r["results"] - r["runs"])
            print("%-6s reactions: %d of %d lost (%d named), %d doubled, %d added and never removed (%d named); "
                  "results: %d of %d lost (%d named), %d doubled; %d WARN lines naming a call; %d platform calls "
                  "on %d new connections%s; server CPU %.2f ms a call; load %.1f before, %.1f after"
                  % (label, r["lost"], MESSAGES, r["lost_named"], r["doubled"], r["left"], r["left_named"],
                     results_lost, r["runs"], min(results_lost, r["results_named"]), results_doubled, r["named"],
                     r["calls"], r["connections"], ", %d answers cut" % r["cut"] if r["cut"] else "",
                     r["cpu_ms_per_call"], r["load_before"], r["load_after"]), flush=True)
            if label != "after":
                continue
            unnamed = (r["lost"] - r["lost_named"]) + (r["left"] - r["left_named"]) + \
                max(0, results_lost - r["results_named"])
            ok = unnamed == 0 and r["doubled"] == 0 and results_doubled == 0 and r["named"] <= r["cut"] + 4
            print("       goal (no unnamed loss, nothing doubled, at most 4 named losses beside the cut answers): %s"
                  % ("met" if ok else "NOT met"), flush=True)
            met = met and ok
    return met


def main():
    exe, fake_agent, former = live_server.programs_from_argv(__doc__)
    platform_exe = os.path.join(os.path.dirname(fake_agent), "fake_open_platform")
    spinners = live_server.start_spinners(SPIN)
    if PEERS:
        print("chat TLS, platform fronts that end connections: one bot, %d messages of 1 KiB in %d chats at once, "
              "quiet period %d s, results pushed; %d spinning processes beside; load %.1f"
              % (MESSAGES, CHATS, QUIET_S, SPIN, os.getloadavg()[0]), flush=True)
    else:
        print("chat TLS: one bot, %d messages of one chat at once, quiet period %d s, the platform answering at once; "
              "%d spinning processes beside; load %.1f" % (BURST, QUIET_S, SPIN, os.getloadavg()[0]), flush=True)
    work = tempfile.mkdtemp(prefix="zub-chat-tls-")
    failed = False
    try:
        cert = make_authority(work)
        if PEERS:
            sys.exit(0 if closing_main(exe, fake_agent, former, platform_exe, work, cert) else 1)
        for label, program in live_server.builds(exe, former):
            for scheme in ("plain", "tls"):
                r = measure(label, scheme, program, fake_agent, platform_exe, work, cert)
                fmt = lambda v: "%.2f s" % v if v is not None else "none"  # noqa: E731
                print("%-6s %-5s first run %s after the last acknowledgement; %d of %d answered; "
                      "%d platform calls%s; server CPU %.2f s, %.2f ms a call (zub-outbound %.2f ms a call); "
                      "load %.1f before, %.1f after"
                      % (label, scheme, fmt(r["first_run_s"]), r["answered"], BURST,
                         r["calls"], " on %d connections" % r["connections"] if r["connections"] is not None else "",
                         r["cpu_s"], r["cpu_ms_per_call"], r["outbound_ms_per_call"], r["load_before"],
                         r["load_after"]), flush=True)
                if label == "after" and scheme == "tls" and (
                        r["first_run_s"] is None or r["first_run_s"] > 5 or r["cpu_ms_per_call"] > 5):
                    failed = True
    finally:
        live_server.stop_spinners(spinners)
        live_server.drop_work(work)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
