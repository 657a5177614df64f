#!/usr/bin/env python3
"""The plain way to keep an agent's output, as a yardstick for the server's cost per line.

    bench/plain_ingest.py DB_FILE < agent-output

Reads JSON lines from standard input, parses each with json.loads, makes one log entry of it
(type, content, timestamp) and stores the entries in SQLite in batches of BATCH (500), one
transaction per batch, on one thread. Prints one JSON line: the lines read, the entries stored and
this process's own CPU seconds (user and system).
"""
import json
import os
import sqlite3
import sys
import time

BATCH = int(os.environ.get("BATCH", "500"))


def entry_of(line):
    try:
        value = json.loads(line)
    except ValueError:
        return ("stderr", line)
    if not isinstance(value, dict):
        return ("stdout", line)
    kind = value.get("type", "")
    content = ""
    message = value.get("message")
    if isinstance(message, dict):
        parts = message.get("content")
        if isinstance(parts, list):
            content = "".join(p.get("text", "") for p in parts if isinstance(p, dict))
    elif "result" in value:
        content = str(value["result"])
    return (kind, content)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    con = sqlite3.connect(sys.argv[1])
    con.execute("PRAGMA journal_mode = WAL")
    con.execute("CREATE TABLE IF NOT EXISTS log (id INTEGER PRIMARY KEY, ts TEXT, type TEXT, content TEXT)")
    batch, lines, stored = [], 0, 0

    def flush():
        nonlocal batch, stored
        with con:
            con.executemany("INSERT INTO log (ts, type, content) VALUES (?, ?, ?)", batch)
        stored += len(batch)
        batch = []

    for raw in sys.stdin.buffer:
        lines += 1
        kind, content = entry_of(raw.decode("utf-8", "replace").rstrip("\r\n"))
        batch.append((time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()), kind, content))
        if len(batch) >= BATCH:
            flush()
    if batch:
        flush()
    con.close()
    t = os.times()
    print(json.dumps({"lines": lines, "stored": stored, "cpu_s": t.user + t.system}))


if __name__ == "__main__":
    main()
