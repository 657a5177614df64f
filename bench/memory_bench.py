#!/usr/bin/env python3
"""Server memory under large work, measured from outside on a running `zub server start`.

    bench/memory_bench.py ZUB FAKE_AGENT [FORMER_ZUB]

Each server runs under its own temporary HOME with the fake agent first on PATH as `claude`.
With FORMER_ZUB both executables go through the same steps, alternately step by step, and the
figures are printed side by side (the machine may be shared and noisy). Steps:

  run      one execution printing 100,000 messages of about 300 bytes (a log of about 34 MB)
  get      GET /xyz/execution-records/{id} of that record
  list     GET /xyz/todos over 10,000 todos (about 6 MB): one request, then 32 at once
  import   POST /xyz/backup/import of a YAML document of about 9 MB

For each step: the peak resident size while it ran (VmHWM, reset before the step through
/proc/PID/clear_refs) and the resident size (VmRSS) a moment after it ended, both against the
resident size at rest before the step. Goals (checked for ZUB only; the exit status is 1 when
one is missed):
  - an answer costs at most 2x its size (the record of the run at most 3x; 32 answers at once
    at most 32 x 2x one answer's size);
  - an import at most 10x the document;
  - after each step the resident size is back within 30 MB of the idle server's.
"""
import json
import os
import random
import shutil
import sqlite3
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import live_server  # noqa: E402

MB = 1024 * 1024
LINES = int(os.environ.get("LINES", "100000"))
TODOS = int(os.environ.get("TODOS", "10000"))
SETTLE_S = float(os.environ.get("SETTLE_S", "2"))


class Server(live_server.Server):
    def stop(self):
        # SIGTERM first: the server ends as it does for its user.
        super().stop(grace_s=20)


def settle(server):
    # The resident size once the server has been at rest for a moment.
    time.sleep(SETTLE_S)
    return server.rss()


class Step:
    """Runs `work` on a server, measuring the resident size before, at the peak and after."""

    def __init__(self, server, work):
        self.before = settle(server)
        server.reset_peak()
        self.size = work(server)  # the size (bytes) the step's goal is relative to, or 0
        self.peak = server.peak()
        self.after = settle(server)

    def cost(self):
        return self.peak - self.before


# --- the steps -------------------------------------------------------------------------------

def script_file(work, filler="x" * 254):
    """The fake agent's script: LINES assistant messages whose text is "line N " and `filler` (already
    escaped for a JSON string; the default gives about 336 bytes per stored entry), then a result."""
    path = os.path.join(work, "script.txt")
    with open(path, "w") as f:
        for i in range(1, LINES + 1):
            f.write('1 {"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"line %d %s"}]},'
                    '"session_id":"bench-session"}\n' % (i, filler))
        f.write('1 {"type":"result","subtype":"success","is_error":false,"result":"done",'
                '"usage":{"input_tokens":1,"output_tokens":1}}\n')
    return path


def run_step(script):
    def work(server):
        prompt = "[[fake:scenario=script;file=%s]]" % script
        todo = json.loads(server.request("POST", "/xyz/todos", json.dumps({"title": "bench run", "prompt": prompt})))
        todo_id = todo["data"]["id"]
        started = json.loads(server.request("POST", "/xyz/execute", json.dumps({"todo_id": todo_id})))
        server.record_id = started["data"]["record_id"]
        deadline = time.monotonic() + 900
        while True:
            # The todo's status (small), not the record (its logs are the large part).
            status = json.loads(server.request("GET", "/xyz/todos/%d" % todo_id))["data"]["status"]
            if status != "running" and status != "pending":
                server.record_status = status
                return 0
            if time.monotonic() > deadline:
                sys.exit("%s: the run did not finish" % server.label)
            time.sleep(0.5)
    return work


def get_step(server):
    body = server.request("GET", "/xyz/execution-records/%d" % server.record_id)
    server.record_entries = len(json.loads(json.loads(body)["data"]["logs"]))
    return len(body)


def add_todos(server, n):
    # Straight into the server's database file (WAL), as the layer writes them.
    rng = random.Random(7)
    con = sqlite3.connect(server.db_path, timeout=30)
    now = "2026-01-01T00:00:00Z"
    rows = []
    for i in range(n):
        prompt = "".join(rng.choice("abcdefghij klmnopqrstuvwxyz") for _ in range(400))
        rows.append(("todo %d" % i, prompt, "pending", now, now, "claudecode"))
    con.executemany("INSERT INTO todos (title, prompt, status, created_at, updated_at, executor) "
                    "VALUES (?, ?, ?, ?, ?, ?)", rows)
    con.commit()
    con.close()


def list_step(server):
    return len(server.request("GET", "/xyz/todos"))


def list32_step(server):
    sizes = []
    errors = []

    def one():
        try:
            sizes.append(len(server.request("GET", "/xyz/todos")))
        except Exception as e:  # noqa: BLE001
            errors.append(e)
    threads = [threading.Thread(target=one) for _ in range(32)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        sys.exit("%s: concurrent list failed: %s" % (server.label, errors[0]))
    return sizes[0]


def import_document(server, work, target_bytes):
    # The server's own export of the todos, grown to about `target_bytes` with longer prompts.
    text = server.request("GET", "/xyz/backup/export").decode()
    path = os.path.join(work, "import.yaml")
    lines = text.splitlines(True)
    prompts = [i for i, line in enumerate(lines) if line.lstrip().startswith("prompt: ")
               and not line.lstrip().startswith("prompt: |") and not line.lstrip().startswith("prompt: >")]
    if len(text) < target_bytes and prompts:
        # Widens each one-line prompt in the text itself (the servers under test stay as they are).
        extra = (target_bytes - len(text)) // len(prompts)
        for i in prompts:
            line = lines[i]
            stripped = line.lstrip()
            indent = line[: len(line) - len(stripped)]
            value = stripped[len("prompt: "):].rstrip("\n")
            pad = " " + "w" * max(extra - 1, 0)
            if value[:1] in ("'", '"') and len(value) > 1 and value[-1] == value[0]:
                value = value[:-1] + pad + value[-1]  # inside a quoted scalar
            else:
                value += pad
            lines[i] = indent + "prompt: " + value + "\n"
        text = "".join(lines)
    with open(path, "w") as f:
        f.write(text)
    return path


def import_step(document):
    def work(server):
        with open(document, "rb") as f:
            body = f.read()
        server.request("POST", "/xyz/backup/import", body, content_type="application/x-yaml")
        return len(body)
    return work


# --- the run ---------------------------------------------------------------------------------

def main():
    exe, fake_agent, former = live_server.programs_from_argv(__doc__)
    work = tempfile.mkdtemp(prefix="zub-memory-bench-")
    servers = []
    try:
        servers = [Server("after", exe, fake_agent, work)]
        if former:
            servers.insert(0, Server("before", former, fake_agent, work))
        idle = {s.label: settle(s) for s in servers}
        script = script_file(work)
        results = {s.label: {} for s in servers}

        def each(name, work_fn):
            for s in servers:
                results[s.label][name] = Step(s, work_fn)

        each("run of %d lines" % LINES, run_step(script))
        for s in servers:
            if s.record_status != "completed":
                sys.exit("%s: the run ended %s" % (s.label, s.record_status))
        each("GET of its record", get_step)
        for s in servers:
            add_todos(s, TODOS)
        each("list of %d todos" % TODOS, list_step)
        each("32 lists at once", list32_step)
        document = import_document(servers[-1], work, 9 * 1000 * 1000)
        each("YAML import", import_step(document))

        print("idle RSS: " + ", ".join("%s %.1f MB" % (s.label, idle[s.label]) for s in servers))
        print("record: %d entries (%s)" % (servers[-1].record_entries, "after"))
        head = "%-22s %10s" % ("step", "size MB")
        for s in servers:
            head += " | %-32s" % (s.label + ": peak (cost, x size) / after")
        print(head)
        ok = True
        goals = {"GET of its record": 3.0, "list of %d todos" % TODOS: 2.0, "32 lists at once": 64.0, "YAML import": 10.0}
        for name in results[servers[-1].label]:
            size = results[servers[-1].label][name].size / MB
            row = "%-22s %10.1f" % (name, size)
            for s in servers:
                st = results[s.label][name]
                ratio = ("x%.1f" % (st.cost() / size)) if size else "-"
                row += " | %7.1f (+%6.1f, %5s) / %7.1f" % (st.peak, st.cost(), ratio, st.after)
            after = results[servers[-1].label][name]
            if name in goals and after.cost() > goals[name] * size:
                ok = False
                row += "  MISSED cost > %gx" % goals[name]
            if after.after - idle[servers[-1].label] > 30:
                ok = False
                row += "  MISSED after > idle + 30 MB"
            print(row)
        print("goals: answer cost <= 2x its size (record <= 3x), import <= 10x, after each step within 30 MB of idle: %s"
              % ("met" if ok else "NOT met"))
        return 0 if ok else 1
    finally:
        for s in servers:
            s.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
