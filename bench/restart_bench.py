#!/usr/bin/env python3
"""Restarts after a crash, many times: how long each takes to answer, and what its log says meanwhile.

    bench/restart_bench.py ZUB FAKE_AGENT [FORMER_ZUB]

Each build (the former first, the builds alternated cycle by cycle) on a data folder of its own, CYCLES
(19) times: the server started as a session leader (as a service is), RUNS (4) runs whose agent (the fake agent as `claude`) prints RATE
(20,000) lines a second, RUN_S (2) seconds later SIGKILL to the server process alone (its group guard
then ends the agents, as after a crash), then the time from the next start's exec to its first answer
of GET /xyz/version. The runs of every cycle stay in the database, so later starts also find the logs
an earlier one had not folded yet. A start slower than SLOW_S (1) has the lines its log wrote before
the answer printed; with STACKS=1 what the server's threads are doing (from /proc: the system call
and the kernel stack of each) is printed too, once it has waited SLOW_S and every 5 s after.
Goal (checked for ZUB only; exit status 1 when missed): every restart answers within 1 s, or its log
says what it waits for before the second is up.
"""
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import live_server  # noqa: E402

CYCLES = int(os.environ.get("CYCLES", "19"))
RUNS = int(os.environ.get("RUNS", "4"))
RATE = int(os.environ.get("RATE", "20000"))
RUN_S = float(os.environ.get("RUN_S", "2"))
SLOW_S = float(os.environ.get("SLOW_S", "1"))
STACKS = os.environ.get("STACKS") == "1"


def answers(port):
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/xyz/version" % port, timeout=2) as r:
            r.read()
        return True
    except OSError:
        return False


def threads_of(pid):
    """What each thread of the process is doing: its name, the system call it is in and its kernel stack."""
    out = []
    for tid in sorted(os.listdir("/proc/%d/task" % pid), key=int):
        base = "/proc/%d/task/%s/" % (pid, tid)
        parts = [tid]
        for name in ("comm", "wchan", "syscall", "stack"):
            try:
                with open(base + name) as f:
                    parts.append(f.read().strip().replace("\n", " | "))
            except OSError as e:
                parts.append("(%s)" % e.strerror)
        out.append("  ".join(parts))
    return "\n".join(out)


def start(exe, home, env, log_path):
    """The server process, its port, the seconds to its first answer, the log lines written before it
    (with the seconds since the exec at which each was seen) and the stacks taken when it was slow."""
    port = live_server.free_port()
    log = open(log_path, "ab")
    offset = log.tell()
    t0 = time.monotonic()
    proc = subprocess.Popen([exe, "server", "start", "--port", str(port)], env=env, stdout=log,
                            stderr=subprocess.STDOUT, start_new_session=True)
    seen, stacks, next_look = [], "", SLOW_S
    while True:
        now = time.monotonic() - t0
        with open(log_path, "rb") as f:
            f.seek(offset)
            new = f.read()
        if new:
            offset += len(new)
            seen.extend((now, line) for line in new.decode(errors="replace").splitlines())
        if proc.poll() is not None:
            sys.exit("server ended with status %d:\n%s" % (proc.returncode, "\n".join(l for _, l in seen)))
        if answers(port):
            log.close()
            return proc, port, time.monotonic() - t0, seen, stacks
        if STACKS and now > next_look:
            next_look += 5
            stacks += "at %.1f s:\n%s\n" % (now, threads_of(proc.pid))
        if now > 120:
            proc.kill()
            sys.exit("no answer within 120 s:\n%s" % "\n".join(l for _, l in seen))
        time.sleep(0.01)


def post(port, path, body):
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=json.dumps(body).encode(),
                                 method="POST")
    req.add_header("Content-Type", "application/json")
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.loads(r.read())


class Build:
    """One build's server on a data folder of its own, killed and started again cycle by cycle."""

    def __init__(self, label, exe, fake_agent, work):
        self.label, self.exe = label, exe
        self.home = os.path.join(work, label)
        bin_dir = os.path.join(self.home, "bin")
        os.makedirs(bin_dir, exist_ok=True)
        os.symlink(fake_agent, os.path.join(bin_dir, "claude"))
        self.env = dict(os.environ, HOME=self.home, PATH=bin_dir + ":" + os.environ.get("PATH", ""), NO_COLOR="1")
        self.log_path = os.path.join(work, label + ".log")
        self.proc, self.port, _, _, _ = start(exe, self.home, self.env, self.log_path)
        self.times, self.unexplained = [], 0

    def cycle(self, n):
        for i in range(RUNS):
            todo = post(self.port, "/xyz/todos", {"title": "chatty %d.%d" % (n, i),
                                                   "prompt": "[[fake:scenario=long;lines=100000000;rate=%d]]" % RATE})
            post(self.port, "/xyz/execute", {"todo_id": todo["data"]["id"]})
        time.sleep(RUN_S)
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
        load = os.getloadavg()[0]
        self.proc, self.port, took, seen, stacks = start(self.exe, self.home, self.env, self.log_path)
        self.times.append(took)
        print("%s: restart %d answered after %.3f s (load %.1f)" % (self.label, n + 1, took, load), flush=True)
        if took > SLOW_S:
            # Explained when a line written within the first SLOW_S names what the start is doing.
            said = [line.lower() for at, line in seen if at <= SLOW_S]
            explained = any(word in line for line in said for word in ("wait", "building", "opening"))
            self.unexplained += 0 if explained else 1
            for at, line in seen:
                print("    %7.3f s  %s" % (at, line))
            if stacks:
                print(stacks)

    def end(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        times = sorted(self.times)
        print("%s: %d restarts, median %.3f s, slowest %.3f s, over %.0f s: %d (%d with no word in the log)"
              % (self.label, len(times), times[len(times) // 2], times[-1], SLOW_S, sum(t > SLOW_S for t in times),
                 self.unexplained), flush=True)


def main():
    exe, fake_agent, former = live_server.programs_from_argv(__doc__)
    work = tempfile.mkdtemp(prefix="zub-restart-bench-")
    print("work folder %s, load %.1f" % (work, os.getloadavg()[0]), flush=True)
    builds = [Build(label, path, fake_agent, work) for label, path in live_server.builds(exe, former)]
    for n in range(CYCLES):
        for b in builds:  # alternated, so that both see the same load
            b.cycle(n)
    for b in builds:
        b.end()
    missed = builds[-1].unexplained
    print("goal (every restart within %.0f s or saying what it waits for): %s" % (SLOW_S, "met" if not missed
                                                                                    else "missed"))
    sys.exit(1 if missed else 0)


if __name__ == "__main__":
    main()
