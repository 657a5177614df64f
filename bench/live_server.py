"""A live `zub server start` for the benchmarks that measure a running server from outside.

Each server runs on a free loopback port under its own HOME (WORK/LABEL), its output going to
WORK/LABEL.log; given a fake agent (or None), that agent is first on PATH as `claude`. Also the /proc
readers the benchmarks sample the server with.
"""
import json
import os
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request


def programs_from_argv(usage):
    """This build's zub, the fake agent and a former zub from the command line (zub, agent [, former]),
    as absolute paths; the former is None when not given. Exits with `usage` when too few are given."""
    if len(sys.argv) < 3:
        sys.exit(usage)
    exe, fake_agent = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    former = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 and sys.argv[3] else None
    return exe, fake_agent, former


def builds(exe, former):
    """The (label, executable) pairs a side-by-side run measures: the former build first."""
    return ([("before", former)] if former else []) + [("after", exe)]


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def status_kb(pid, key):
    """The value (kB) of `key` in /proc/PID/status, 0 when it is not there."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def rss_mb(pid):
    """The resident size of the process in MB; 0 once it is gone."""
    try:
        return status_kb(pid, "VmRSS") / 1024
    except OSError:
        return 0.0


def open_fds(pid):
    """How many descriptors the process holds open; 0 once it is gone."""
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return 0


class Server:
    def __init__(self, label, exe, fake_agent, work, env=None, session_leader=True):
        """session_leader: the server leads a session of its own (as under a service, or started with
        setsid); False: it stays in the caller's session, as when started from a shell."""
        self.label = label
        self.home = os.path.join(work, label)
        os.makedirs(self.home, exist_ok=True)
        run_env = dict(os.environ, HOME=self.home, **(env or {}))
        if fake_agent:
            bin_dir = os.path.join(self.home, "bin")
            os.makedirs(bin_dir, exist_ok=True)
            if not os.path.lexists(os.path.join(bin_dir, "claude")):  # a second server on the same home
                os.symlink(fake_agent, os.path.join(bin_dir, "claude"))
            run_env["PATH"] = bin_dir + ":" + os.environ.get("PATH", "")
        self.port = free_port()
        self.db_path = os.path.join(self.home, ".zub", "data.db")
        self.log = open(os.path.join(work, label + ".log"), "ab")
        self.started_at = time.monotonic()
        self.proc = subprocess.Popen([exe, "server", "start", "--port", str(self.port)], env=run_env,
                                     stdout=self.log, stderr=subprocess.STDOUT,
                                     start_new_session=session_leader, process_group=None if session_leader else 0)
        deadline = time.monotonic() + 120  # a former build may move logs before it listens
        while True:
            if self.proc.poll() is not None:
                sys.exit("%s: server ended with status %d" % (label, self.proc.returncode))
            try:
                self.request("GET", "/xyz/version", timeout=2)
                self.answered_after = time.monotonic() - self.started_at
                break
            except OSError:
                if time.monotonic() > deadline:
                    self.stop()
                    sys.exit("%s: server did not answer" % label)
                time.sleep(0.02)

    def request(self, method, path, body=None, content_type="application/json", timeout=600):
        """The body of the answer; raises OSError (urllib's errors) on a failure or an error status."""
        data = body.encode() if isinstance(body, str) else body
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), data=data, method=method)
        if data is not None:
            req.add_header("Content-Type", content_type)
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.read()

    def request_json(self, method, path, body=None, timeout=30):
        """request() with `body` sent as JSON and the answer parsed (None when empty)."""
        answer = self.request(method, path, None if body is None else json.dumps(body), timeout=timeout)
        return json.loads(answer or b"null")

    def reset_peak(self):
        with open("/proc/%d/clear_refs" % self.proc.pid, "w") as f:
            f.write("5")

    def peak(self):
        """The peak resident size (MB) since start or since reset_peak()."""
        return status_kb(self.proc.pid, "VmHWM") / 1024

    def rss(self):
        """The resident size (MB)."""
        return rss_mb(self.proc.pid)

    def open_fds(self):
        return open_fds(self.proc.pid)

    def stop(self, grace_s=0):
        """Ends the server and whatever it started: SIGTERM first when given a grace time, then
        SIGKILL to its process group."""
        if self.proc.poll() is None and grace_s:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=grace_s)
            except subprocess.TimeoutExpired:
                pass
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except OSError:
            pass
        self.proc.wait()
        if not self.log.closed:
            self.log.close()


def post_todo(port, title):
    """Creates a todo; returns (seconds taken, HTTP status or 0 when no answer came, error body)."""
    req = urllib.request.Request("http://127.0.0.1:%d/xyz/todos" % port, method="POST",
                                 data=json.dumps({"title": title, "prompt": "p"}).encode())
    req.add_header("Content-Type", "application/json")
    t0 = time.monotonic()
    try:
        with urllib.request.urlopen(req, timeout=120) as r:
            r.read()
            code, body = r.status, ""
    except urllib.error.HTTPError as e:
        code, body = e.code, e.read().decode(errors="replace")
    except OSError as e:
        code, body = 0, str(e)
    return time.monotonic() - t0, code, body
