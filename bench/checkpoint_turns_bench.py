#!/usr/bin/env python3
"""The checkpointer's turns under the writers scenario, measured from outside.

    bench/checkpoint_turns_bench.py ZUB FAKE_AGENT [FORMER_ZUB]

Runs the scenario of `SCENARIO=writers bench/write_load_bench.py` (WRITERS (16) processes create
todos as fast as they can for WRITE_S (60) seconds beside RUNS (10) runs printing RATE (2,000)
lines a second each; ROUNDS (2) rounds, the order alternating; SPINNERS and SERVER_CPUS as there)
with bench/shim/checkpoint_turns.cpp loaded into each server (LD_PRELOAD; built here with g++).
The shim sees each turn of the write queue the thread zub-checkpoint takes, and the copies it makes
from the write-ahead log into the database file in it or beside the writers. Figures per server:
the turns, the pages written into the database file in each (median, p99, max, how many over the
bound of 256) and how long each held every writer (median, p99, max), beside the writes that got
through and their latency (as write_load_bench.py gives them). KEEP=1 keeps the shim's lines.
Goal (checked for ZUB only): no turn copies more than BOUND (256) pages (and turns were seen, none
with another thread's write in it); and write_load_bench.py's: at least as many writes as the
former build, p99 no worse.
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import live_server  # noqa: E402
import memory_bench  # noqa: E402
import write_load_bench as wlb  # noqa: E402

BOUND = int(os.environ.get("BOUND", "256"))
HERE = os.path.dirname(os.path.abspath(__file__))


def build_shim(work):
    out = os.path.join(work, "checkpoint_turns.so")
    subprocess.run(["g++", "-std=c++20", "-O2", "-shared", "-fPIC", "-o", out,
                    os.path.join(HERE, "shim", "checkpoint_turns.cpp"), "-ldl"], check=True)
    return out


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(p * len(values)))] if values else 0


def turns_of(path):
    """[(pages, held ms, others' writes to the log meanwhile)] of the checkpointer's turns, and the
    number of its copies beside the writers (outside a turn)."""
    turns, beside = [], 0
    if not os.path.exists(path):
        return turns, beside
    with open(path) as f:
        for line in f:
            fields = line.split()
            if fields[0] == "turn":
                start, end, pages, others = (int(x) for x in fields[1:5])
                turns.append((pages, (end - start) / 1e6, others))
            elif fields[0] == "copy" and fields[5] == "0":
                beside += 1
    return turns, beside


def main():
    exe, fake_agent, former = live_server.programs_from_argv(__doc__)
    builds = live_server.builds(exe, former)
    work = tempfile.mkdtemp(prefix="zub-checkpoint-turns-bench-")
    shim = build_shim(work)
    outs = {}

    def new_server(label, path, fake, work_dir):
        out = os.path.join(work_dir, label + ".turns")
        outs[label] = out
        return memory_bench.Server(label, path, fake, work_dir, env={"LD_PRELOAD": shim, "ZUB_SHIM_OUT": out})

    wlb.new_server = new_server
    wlb.LINES = int(os.environ.get("LINES", str(int(wlb.RATE * (wlb.WRITE_S + 30)))))
    wlb.RUNS = int(os.environ.get("RUNS", "10"))
    wlb.WRITERS = int(os.environ.get("WRITERS", "16"))
    wlb.ROUNDS = int(os.environ.get("ROUNDS", "2"))
    try:
        writes_ok = wlb.main_writers(builds, fake_agent, work)
        ok = True
        print("the checkpointer's turns of the write queue (pages it wrote into the database file in each, and how "
              "long it held the turn; 'mixed': turns during which another thread wrote to the log, which none should):")
        for label in sorted(outs):
            turns, beside = turns_of(outs[label])
            pages = [t[0] for t in turns]
            held = [t[1] for t in turns]
            over = sum(1 for p in pages if p > BOUND)
            mixed = sum(1 for t in turns if t[2] > 0)
            print("%-9s turns %4d (copies beside the writers %4d, mixed %d): pages median %d, p99 %d, max %d, "
                  "over %d: %d; held median %.1f ms, p99 %.1f ms, max %.1f ms"
                  % (label, len(turns), beside, mixed, percentile(pages, 0.5), percentile(pages, 0.99),
                     max(pages or [0]), BOUND, over, percentile(held, 0.5), percentile(held, 0.99), max(held or [0])),
                  flush=True)
            if label.startswith("after") and (over or mixed or not turns):
                ok = False
        print("goal: no turn copies more than %d pages: %s" % (BOUND, "met" if ok else "NOT met"))
        return 0 if ok and writes_ok else 1
    finally:
        live_server.drop_work(work)


if __name__ == "__main__":
    sys.exit(main())
