#!/usr/bin/env python3
"""Agents' files and programs that would hold the server: a live server (and, side by side, a
former build) through

  content   GET /xyz/skills/content of a SKILL.md of SIZE_MB (128; sparse, so no disk is used)
  sessions  GET /xyz/sessions over a Claude Code transcript that is one line of SIZE_MB
  fifo      8 GET /xyz/skills at once with a FIFO as a skill's SKILL.md (5 s allowed each)
  trials    8 POST /xyz/executors/kimi/test at once, the program sleeping 12 s, and meanwhile
            GET /xyz/todos

For content and sessions: the answer's status, size and time, the peak resident size while the
request ran (VmHWM, reset through /proc/PID/clear_refs) less the size before it, and the
resident size after it. For fifo: how many of the 8 were answered. For trials: how long the
todo list took.

  bench/agent_files_bench.py path/to/zub [path/to/former/zub]

Goals: content answers 400 above 50 MiB with a peak growth under 64 MB; the session listing
grows by at most about one bounded buffer (under 128 MB); every FIFO request is answered; the
todo list answers within 0.5 s while the trials wait. Exits 1 when a goal is missed.
"""
import concurrent.futures
import json
import os
import shutil
import sys
import tempfile
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from live_server import Server, status_kb  # noqa: E402

SIZE_MB = int(os.environ.get("SIZE_MB", "128"))


def request(port, method, target, body=None, timeout=300):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(f"http://127.0.0.1:{port}{target}", data=data, method=method)
    if data is not None:
        req.add_header("Content-Type", "application/json")
    started = time.monotonic()
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            status, payload = r.status, r.read()
    except urllib.error.HTTPError as e:
        status, payload = e.code, e.read()
    except Exception:
        status, payload = 0, b""
    return status, len(payload), time.monotonic() - started


def measured(server, method, target):
    server.reset_peak()
    before = status_kb(server.proc.pid, "VmRSS")
    status, size, seconds = request(server.port, method, target)
    peak = status_kb(server.proc.pid, "VmHWM")
    time.sleep(1)
    after = status_kb(server.proc.pid, "VmRSS")
    return {"status": status, "bytes": size, "s": round(seconds, 2),
            "peak_growth_mb": round((peak - before) / 1024, 1), "rss_after_mb": round(after / 1024, 1)}


def run_one(zub):
    results = {}
    work = tempfile.mkdtemp(prefix="zub-agent-files-")
    try:
        home = os.path.join(work, "home")
        big = os.path.join(home, ".claude", "skills", "big")
        os.makedirs(big)
        with open(os.path.join(big, "SKILL.md"), "wb") as f:
            f.truncate(SIZE_MB << 20)
        project = os.path.join(home, ".claude", "projects", "-home-ann-app")
        os.makedirs(project)
        with open(os.path.join(project, "s1.jsonl"), "w") as f:
            f.write('{"type":"user","sessionId":"s1","message":{"role":"user","content":"')
            chunk = "x" * (1 << 20)
            for _ in range(SIZE_MB):
                f.write(chunk)
            f.write('"},"timestamp":"2024-05-01T10:00:00.000Z"}\n')
        sleeper = os.path.join(work, "sleeper")
        with open(sleeper, "w") as f:
            f.write("#!/bin/sh\nexec sleep 12\n")
        os.chmod(sleeper, 0o755)

        # A fresh server for each step, so that no step reuses memory another one left behind.
        def step(fn):
            server = Server("home", zub, None, work, env={"NO_COLOR": "1"})
            try:
                return fn(server)
            finally:
                server.stop()

        results["content"] = step(lambda s: measured(s, "GET", "/xyz/skills/content?executor=claude&skill_name=big"))
        results["sessions"] = step(lambda s: measured(s, "GET", "/xyz/sessions"))

        def trials(server):
            request(server.port, "PUT", "/xyz/executors/kimi", {"path": sleeper, "enabled": True})
            with concurrent.futures.ThreadPoolExecutor(8) as pool:
                runs = [pool.submit(request, server.port, "POST", "/xyz/executors/kimi/test") for _ in range(8)]
                time.sleep(0.5)
                status, _, seconds = request(server.port, "GET", "/xyz/todos", timeout=60)
                return {"todos_status": status, "todos_s": round(seconds, 2),
                        "trials_answered": sum(1 for t in runs if t.result()[0] == 200)}

        results["trials"] = step(trials)

        def fifo(server):
            fifo_dir = os.path.join(home, ".claude", "skills", "ff")
            os.makedirs(fifo_dir)
            os.mkfifo(os.path.join(fifo_dir, "SKILL.md"))
            with concurrent.futures.ThreadPoolExecutor(8) as pool:
                answers = list(pool.map(lambda _: request(server.port, "GET", "/xyz/skills", timeout=5)[0], range(8)))
            status, _, seconds = request(server.port, "GET", "/xyz/todos", timeout=5)
            return {"answered": sum(1 for a in answers if a == 200), "of": 8, "todos_status": status,
                    "todos_s": round(seconds, 2)}

        results["fifo"] = step(fifo)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return results


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    runs = [("after", sys.argv[1])]
    if len(sys.argv) > 2 and sys.argv[2]:
        runs.insert(0, ("before", sys.argv[2]))
    met = True
    for label, zub in runs:
        r = run_one(zub)
        for step, figures in r.items():
            print(f"{label:6} {step:8} {json.dumps(figures)}")
        if label == "after":
            met = (r["content"]["status"] == 400 and r["content"]["peak_growth_mb"] < 64 and
                   r["sessions"]["peak_growth_mb"] < 128 and r["fifo"]["answered"] == 8 and
                   r["trials"]["todos_status"] == 200 and r["trials"]["todos_s"] < 0.5)
    print("goals", "met" if met else "NOT met")
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
