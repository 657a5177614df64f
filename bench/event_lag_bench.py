#!/usr/bin/env python3
"""Another run's start and end on the event stream of a slow reader, beside a chatty run.

    bench/event_lag_bench.py ZUB FAKE_AGENT [FORMER_ZUB]

Each server (with FORMER_ZUB the former build first, then ZUB, in every round) runs the fake agent
(as `claude`) printing RATE (20,000) lines a second for SECONDS (5) s, with SPIN (8) busy loops
beside it, twice: alone (no client), then with one WebSocket client of /xyz/events that reads a
frame and then sleeps READ_PAUSE_MS (20), as a busy browser does, asking `lines=1&log_tail=5000`
(and, of ZUB only, `positions=1&output_tail=OUTPUT_TAIL`, 200). A second, short run (its agent
sleeps SHORT_MS, 1,000) starts START_AFTER_S (1.5) s into the chatty one and ends during it.
A client cut off by the server reconnects at once and learns from the new Sync what it missed (a
run listed has started; a run it knew that is no longer listed has ended).

Figures per server: how late the client learned of the short run's start and end (from the
record's started_at and finished_at) and of the chatty run's end, how many times it was cut off,
the Output lines it got and those a Skipped counted, and the server's CPU per line printed with the
client and alone (the stream's own cost is the difference). ROUNDS (3) rounds; BENCH_START_MODE
(setsid or shell, see live_server.py) says how the servers are started.
Goal (checked for ZUB only; exit status 1 when missed): the short run's start and end reach the
client within 500 ms of the record's times in every round, and the client is never cut off.
"""
import base64
import datetime
import fcntl
import json
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import live_server  # noqa: E402

RATE = int(os.environ.get("RATE", "20000"))
SECONDS = float(os.environ.get("SECONDS", "5"))
SPIN = int(os.environ.get("SPIN", "8"))
READ_PAUSE_MS = float(os.environ.get("READ_PAUSE_MS", "20"))
OUTPUT_TAIL = int(os.environ.get("OUTPUT_TAIL", "200"))
SHORT_MS = int(os.environ.get("SHORT_MS", "1000"))
START_AFTER_S = float(os.environ.get("START_AFTER_S", "1.5"))
ROUNDS = int(os.environ.get("ROUNDS", "3"))
GOAL_MS = 500


def epoch(text):
    """Seconds since the epoch of a record's time ("2026-12-18T10:00:00.123Z" or with an offset)."""
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()


class Stream:
    """One client of /xyz/events read by a thread of its own: a frame, then a pause."""

    def __init__(self, port, query):
        self.port, self.query = port, query
        self.seen = {}  # (kind, task_id) -> when the client learned it: "started", "finished"
        self.cutoffs = 0
        self.outputs = 0
        self.skipped = 0
        self.known = set()  # tasks the client knows are running
        self.frames = 0
        self.frame_bytes = 0
        self.most_queued = 0  # the most bytes seen waiting in the client's socket after a frame
        self.stop = False
        self.lock = threading.Lock()
        self.connect()
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def connect(self):
        self.sock = socket.create_connection(("127.0.0.1", self.port))
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET /xyz/events?%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
                           % (self.query, self.port, key)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            more = self.sock.recv(4096)
            if not more:
                raise OSError("no upgrade")
            head += more
        if not head.startswith(b"HTTP/1.1 101"):
            raise OSError("upgrade refused: " + head.split(b"\r\n")[0].decode())
        self.buffer = head.split(b"\r\n\r\n", 1)[1]

    def exactly(self, n):
        """The next `n` bytes of the connection, taken from the socket only as far as they go (what
        the client has not read stays in the socket, so the server feels it); None at its end."""
        out = self.buffer[:n]
        self.buffer = self.buffer[n:]
        while len(out) < n:
            more = self.sock.recv(n - len(out), socket.MSG_WAITALL)
            if not more:
                return None
            out += more
        return out

    def frame(self):
        """The next text frame's payload; None when the connection ended."""
        while True:
            head = self.exactly(2)
            if head is None:
                return None
            opcode, length = head[0] & 0x0F, head[1] & 0x7F
            if length >= 126:
                extended = self.exactly(2 if length == 126 else 8)
                if extended is None:
                    return None
                length = struct.unpack(">H" if length == 126 else ">Q", extended)[0]
            payload = self.exactly(length)
            if payload is None or opcode == 8:
                return None
            if opcode == 1:
                return payload

    def learn(self, kind, task, when):
        with self.lock:
            self.seen.setdefault((kind, task), when)

    def take(self, payload, when):
        self.outputs += payload.count(b'{"type":"Output"')
        for m in re.finditer(rb'\{"type":"Skipped","task_id":"[^"]*","count":(\d+)\}', payload):
            self.skipped += int(m.group(1))
        for line in payload.split(b"\n"):
            if line.startswith(b'{"type":"Started"') or line.startswith(b'{"type":"Finished"'):
                event = json.loads(line)
                kind = "started" if event["type"] == "Started" else "finished"
                self.learn(kind, event["task_id"], when)
                (self.known.add if kind == "started" else self.known.discard)(event["task_id"])
            elif line.startswith(b'{"type":"Sync"'):
                listed = {t["task_id"] for t in json.loads(line)["tasks"]}
                for task in self.known - listed:
                    self.learn("finished", task, when)
                for task in listed:
                    self.learn("started", task, when)
                self.known = listed

    def read(self):
        while not self.stop:
            try:
                payload = self.frame()
            except OSError:
                payload = None
            if payload is None:
                if self.stop:
                    return
                self.cutoffs += 1
                try:
                    self.sock.close()
                    self.connect()
                except OSError:
                    time.sleep(0.05)
                continue
            self.take(payload, time.time())
            self.frames += 1
            self.frame_bytes += len(payload)
            try:
                queued = struct.unpack("i", fcntl.ioctl(self.sock, termios.FIONREAD, b"\0" * 4))[0]
                self.most_queued = max(self.most_queued, queued)
            except OSError:
                pass
            time.sleep(READ_PAUSE_MS / 1000)

    def learned(self, kind, task):
        with self.lock:
            return self.seen.get((kind, task))

    def close(self):
        self.stop = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.thread.join(timeout=10)
        self.sock.close()


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def start(server, title, prompt):
    todo = server.request_json("POST", "/xyz/todos", {"title": title, "prompt": prompt})["data"]
    run = server.request_json("POST", "/xyz/execute", {"todo_id": todo["id"]})["data"]
    return run


def record(server, record_id, limit_s=300):
    """The record once it has ended (without its log)."""
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline:
        r = server.request_json("GET", "/xyz/execution-records/%d?log_tail=0" % record_id)["data"]
        if r["status"] != "running":
            return r
        time.sleep(0.05)
    sys.exit("record %d did not end" % record_id)


def chatty_prompt():
    lines = int(RATE * SECONDS)
    return "[[fake:scenario=long;lines=%d;rate=%d]]" % (lines, RATE), lines


def measure(label, exe, agent, work):
    server = live_server.Server(label, exe, agent, work)
    try:
        prompt, lines = chatty_prompt()
        # Alone: the server's CPU per line with no client.
        cpu0 = cpu_seconds(server.proc.pid)
        alone = start(server, "alone", prompt)
        record(server, alone["record_id"])
        cpu_alone = cpu_seconds(server.proc.pid) - cpu0

        query = "lines=1&log_tail=5000"
        if label.startswith("after"):
            query += "&positions=1&output_tail=%d" % OUTPUT_TAIL
        stream = Stream(server.port, query)
        time.sleep(0.5)  # its Sync
        cpu0 = cpu_seconds(server.proc.pid)
        chatty = start(server, "chatty", prompt)
        time.sleep(START_AFTER_S)
        short = start(server, "short", "[[fake:scenario=sleep;ms=%d]]" % SHORT_MS)
        short_record = record(server, short["record_id"])
        chatty_record = record(server, chatty["record_id"])
        cpu_client = cpu_seconds(server.proc.pid) - cpu0
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and not (stream.learned("finished", chatty["task_id"]) and
                                                   stream.learned("finished", short["task_id"])):
            time.sleep(0.05)
        stream.close()

        def late(kind, run, at):
            got = stream.learned(kind, run["task_id"])
            return None if got is None else (got - epoch(at)) * 1000

        return {
            "start": late("started", short, short_record["started_at"]),
            "end": late("finished", short, short_record["finished_at"]),
            "chatty_end": late("finished", chatty, chatty_record["finished_at"]),
            "cutoffs": stream.cutoffs,
            "frames": stream.frames,
            "frame_kb": stream.frame_bytes / max(1, stream.frames) / 1024,
            "queued_kb": stream.most_queued / 1024,
            "outputs": stream.outputs,
            "skipped": stream.skipped,
            "us_line_client": cpu_client / lines * 1e6,
            "us_line_alone": cpu_alone / lines * 1e6,
        }
    finally:
        server.stop()


def ms(v):
    return "missed" if v is None else "%.0f" % v


def main():
    exe, agent, former = live_server.programs_from_argv(__doc__)
    print("agent prints %d lines/s for %.0f s, %d busy loops; the client reads a frame then sleeps %.0f ms; "
          "a short run (%d ms) starts %.1f s in; output_tail=%d for the new build" %
          (RATE, SECONDS, SPIN, READ_PAUSE_MS, SHORT_MS, START_AFTER_S, OUTPUT_TAIL), flush=True)
    print("%-7s %5s %9s %9s %11s %7s %9s %9s %7s %8s %9s %11s %10s" %
          ("server", "round", "start ms", "end ms", "chatty ms", "cutoffs", "outputs", "skipped", "frames", "frame KB",
           "queued KB", "us/line+cl", "us/line 0"), flush=True)
    spinners = [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(SPIN)]
    work = tempfile.mkdtemp(prefix="zub-event-lag-")
    met = True
    try:
        for rnd in range(1, ROUNDS + 1):
            for label, program in live_server.builds(exe, former):
                r = measure("%s-%d" % (label, rnd), program, agent, work)
                print("%-7s %5d %9s %9s %11s %7d %9d %9d %7d %8.1f %9.0f %11.2f %10.2f" %
                      (label, rnd, ms(r["start"]), ms(r["end"]), ms(r["chatty_end"]), r["cutoffs"], r["outputs"],
                       r["skipped"], r["frames"], r["frame_kb"], r["queued_kb"], r["us_line_client"],
                       r["us_line_alone"]), flush=True)
                if label == "after":
                    ok = (r["start"] is not None and r["end"] is not None and r["start"] <= GOAL_MS and
                          r["end"] <= GOAL_MS and r["cutoffs"] == 0)
                    met = met and ok
    finally:
        for s in spinners:
            s.kill()
            s.wait()
        live_server.drop_work(work)
    print("goal (the short run's start and end within %d ms, no cut-off, every round): %s" %
          (GOAL_MS, "met" if met else "NOT met"))
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
