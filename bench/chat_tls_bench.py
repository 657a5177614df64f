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
"""
import glob
import multiprocessing
import os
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


def answered(db_path):
    db = sqlite3.connect("file:%s?mode=ro" % db_path, uri=True, timeout=30)
    try:
        return db.execute("SELECT COUNT(*) FROM feishu_messages WHERE chat_id = 'oc_tls' AND processed = 1"
                          ).fetchone()[0]
    except sqlite3.Error:
        return 0
    finally:
        db.close()


def prepare(server, platform):
    platform.set("poll_pending", "0")
    platform.set("poll_app", APP)
    begin = server.request_json("POST", "/xyz/agent-bots/feishu/begin")["data"]
    poll = server.request_json("POST", "/xyz/agent-bots/feishu/poll",
                               {"device_code": begin["device_code"], "interval": 1, "expire_in": 30})["data"]
    server.request_json("PUT", "/xyz/agent-bots/feishu/push",
                        {"bot_id": poll["bot_id"], "p2p_response_enabled": True, "p2p_debounce_secs": QUIET_S})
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


def spin():
    while True:
        pass


def main():
    exe, fake_agent, former = live_server.programs_from_argv(__doc__)
    platform_exe = os.path.join(os.path.dirname(fake_agent), "fake_open_platform")
    spinners = [multiprocessing.Process(target=spin, daemon=True) for _ in range(SPIN)]
    for s in spinners:
        s.start()
    print("chat TLS: one bot, %d messages of one chat at once, quiet period %d s, the platform answering at once; "
          "%d spinning processes beside; load %.1f" % (BURST, QUIET_S, SPIN, os.getloadavg()[0]), flush=True)
    work = tempfile.mkdtemp(prefix="zub-chat-tls-")
    failed = False
    try:
        cert = make_authority(work)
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
        for s in spinners:
            s.terminate()
        live_server.drop_work(work)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
