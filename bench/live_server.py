"""A live `zub server start` for the benchmarks that measure a running server from outside.

Each server runs on a free loopback port under its own HOME (WORK/LABEL), its output going to
WORK/LABEL.log; given a fake agent (or None), that agent is first on PATH as `claude`. Also the /proc
readers the benchmarks sample the server with.
"""
import json
import multiprocessing
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import time
import urllib.error
import urllib.request


# How the servers are started, named on the benchmark's output (a line "start mode: ..."): leading
# a session of their own as a service or `setsid` starts them (the default), or, with
# BENCH_START_MODE=shell, in the benchmark's own session as from a shell (`make run`).
START_MODES = {"setsid": "session leader (setsid)", "shell": "started from a shell"}
START_MODE = os.environ.get("BENCH_START_MODE", "setsid")
if START_MODE not in START_MODES:
    sys.exit("BENCH_START_MODE must be one of: " + ", ".join(START_MODES))
_mode_told = False


def tell_start_mode():
    """Prints the start mode once per benchmark run."""
    global _mode_told
    if not _mode_told:
        print("start mode: " + START_MODES[START_MODE], flush=True)
        _mode_told = True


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


def _spin():
    while True:
        pass


def start_spinners(n):
    """`n` processes spinning on the CPU (the load a benchmark names); stop_spinners ends them."""
    spinners = [multiprocessing.Process(target=_spin, daemon=True) for _ in range(n)]
    for s in spinners:
        s.start()
    return spinners


def stop_spinners(spinners):
    for s in spinners:
        s.terminate()


def drop_work(work):
    """Removes a benchmark's work folder, or keeps it (and says where) when KEEP is set."""
    if os.environ.get("KEEP"):
        print("work folder kept: %s" % work)
    else:
        shutil.rmtree(work, ignore_errors=True)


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


def page_size_for(label):
    """The page size a server labelled `label` ("before…" or "after…") gets its database file made
    with before it starts (BEFORE_PAGE_SIZE, AFTER_PAGE_SIZE), or None: the server makes its own."""
    for prefix in ("before", "after"):
        if label.startswith(prefix):
            value = os.environ.get(prefix.upper() + "_PAGE_SIZE", "")
            return int(value) if value else None
    return None


def make_database(path, page_size):
    """An empty database file with pages of `page_size` bytes in write-ahead-log mode, as a build
    that makes new files with that size would have left it (a file keeps its page size)."""
    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
    con = sqlite3.connect(path)
    con.execute("PRAGMA page_size = %d" % page_size)
    con.execute("PRAGMA journal_mode = WAL")
    con.execute("CREATE TABLE page_size_probe (x)")
    con.execute("DROP TABLE page_size_probe")
    con.commit()
    con.close()
    os.chmod(path, 0o600)


def cpus_text():
    """SERVER_CPUS (say "0-3"): the cores the server is started on (with taskset; its threads and
    agents inherit them), or ""."""
    return os.environ.get("SERVER_CPUS", "")


class Server:
    def __init__(self, label, exe, fake_agent, work, env=None, home=None):
        """home: the folder name under `work` of the server's home (default `label`: each label's own
        data); servers given the same one share their data."""
        self.label = label
        self.home = os.path.join(work, home or label)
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
        page_size = page_size_for(label)
        if page_size and not os.path.exists(self.db_path):
            make_database(self.db_path, page_size)
        self.log = open(os.path.join(work, label + ".log"), "ab")
        tell_start_mode()
        self.started_at = time.monotonic()
        # From a shell: a process group of its own (as a shell's job), in this session.
        session = {"start_new_session": True} if START_MODE == "setsid" else {"process_group": 0}
        cpus = cpus_text()
        prefix = ["taskset", "-c", cpus] if cpus else []
        self.proc = subprocess.Popen(prefix + [exe, "server", "start", "--port", str(self.port)], env=run_env,
                                     stdout=self.log, stderr=subprocess.STDOUT, **session)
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
