#!/usr/bin/env python3
"""Writes a session-browser fixture under a home folder: a Claude Code projects folder of about
250 MB (20 projects x 25 sessions x about 500 KB, compact JSON lines as the agent writes them:
user prompts, assistant lines with model, usage and time stamps, tool calls and results), plus a
few Codex rollouts and Kimi sessions.

    bench/session_fixture.py HOME [--projects 20] [--sessions 25] [--kb 500] [--seed 1]

The output is the same for the same arguments. Prints the number of files and bytes written.
"""
import argparse
import json
import os
import random
import uuid
from datetime import datetime, timedelta, timezone

WORDS = ("refactor the login handler so the session cookie survives a restart and add tests for "
         "expired tokens while keeping the public api stable then update the changelog and docs "
         "读取配置 文件 失败 时 重试 naïve café résumé").split()


def sentence(rng, n):
    return " ".join(rng.choice(WORDS) for _ in range(n))


def dump(obj):
    return json.dumps(obj, ensure_ascii=False, separators=(",", ":"))


def claude_session(rng, session_id, cwd, start, target_bytes):
    out = []
    size = 0
    t = start
    parent = None

    def emit(obj):
        nonlocal size, parent
        line = dump(obj)
        out.append(line)
        size += len(line.encode()) + 1
        parent = obj.get("uuid", parent)

    def base(kind):
        return {"parentUuid": parent, "isSidechain": False, "userType": "external", "cwd": cwd,
                "sessionId": session_id, "version": "1.0.%d" % rng.randint(30, 90), "gitBranch": "main",
                "entrypoint": "cli", "type": kind, "uuid": str(uuid.UUID(int=rng.getrandbits(128))),
                "timestamp": stamp(t)}

    emit({"type": "summary", "summary": sentence(rng, 8), "leafUuid": str(uuid.UUID(int=rng.getrandbits(128)))})
    first = True
    while size < target_bytes:
        t += timedelta(seconds=rng.randint(1, 40))
        if first or rng.random() < 0.15:
            line = base("user")
            line["message"] = {"role": "user", "content": sentence(rng, rng.randint(8, 60))}
            first = False
        elif rng.random() < 0.5:
            line = base("assistant")
            line["message"] = {
                "id": "msg_%016x" % rng.getrandbits(64), "type": "message", "role": "assistant",
                "model": rng.choice(["claude-sonnet-4", "claude-opus-4"]),
                "content": [{"type": "text", "text": sentence(rng, rng.randint(40, 400))}],
                "stop_reason": "end_turn", "stop_sequence": None,
                "usage": {"input_tokens": rng.randint(1, 5000), "cache_creation_input_tokens": rng.randint(0, 9000),
                          "cache_read_input_tokens": rng.randint(0, 90000), "output_tokens": rng.randint(1, 3000),
                          "service_tier": "standard"}}
            line["requestId"] = "req_%016x" % rng.getrandbits(64)
        else:
            tool_id = "toolu_%016x" % rng.getrandbits(64)
            line = base("assistant")
            line["message"] = {
                "id": "msg_%016x" % rng.getrandbits(64), "type": "message", "role": "assistant",
                "model": "claude-sonnet-4",
                "content": [{"type": "tool_use", "id": tool_id, "name": "Read",
                             "input": {"file_path": cwd + "/src/main.rs"}}],
                "usage": {"input_tokens": rng.randint(1, 50), "output_tokens": rng.randint(1, 300)}}
            emit(line)
            t += timedelta(seconds=1)
            line = base("user")
            body = "\n".join("%5d\t%s" % (i, sentence(rng, 12)) for i in range(rng.randint(20, 200)))
            line["message"] = {"role": "user", "content": [{"tool_use_id": tool_id, "type": "tool_result",
                                                            "content": body}]}
            line["toolUseResult"] = {"type": "text", "file": {"filePath": cwd + "/src/main.rs", "numLines": 200}}
        emit(line)
    return "\n".join(out) + "\n"


def stamp(t):
    return t.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (t.microsecond // 1000)


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    data = text.encode()
    with open(path, "wb") as f:
        f.write(data)
    return len(data)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("home")
    ap.add_argument("--projects", type=int, default=20)
    ap.add_argument("--sessions", type=int, default=25)
    ap.add_argument("--kb", type=int, default=500)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    rng = random.Random(args.seed)
    start = datetime.now(timezone.utc) - timedelta(days=30)
    files = 0
    total = 0
    for p in range(args.projects):
        cwd = "/home/dev/work/project%02d" % p
        folder = os.path.join(args.home, ".claude", "projects", cwd.replace("/", "-"))
        for s in range(args.sessions):
            sid = str(uuid.UUID(int=rng.getrandbits(128)))
            when = start + timedelta(hours=rng.randint(0, 30 * 24))
            target = int(args.kb * 1024 * rng.uniform(0.8, 1.2))
            total += write(os.path.join(folder, sid + ".jsonl"), claude_session(rng, sid, cwd, when, target))
            files += 1
    total += write(os.path.join(args.home, ".claude", "sessions", "live.json"),
                   dump({"pid": 1, "sessionId": sid, "cwd": cwd}))
    for c in range(5):
        sid = str(uuid.UUID(int=rng.getrandbits(128)))
        t = start + timedelta(days=c)
        lines = [dump({"timestamp": stamp(t), "type": "session_meta",
                       "payload": {"id": sid, "cwd": "/home/dev/work/codex", "cli_version": "0.20.0",
                                   "model_provider": "openai"}})]
        for i in range(200):
            t += timedelta(seconds=3)
            lines.append(dump({"timestamp": stamp(t), "type": "event_msg",
                               "payload": {"type": "message", "message": {"role": "user" if i % 2 == 0 else "assistant",
                                                                           "content": sentence(rng, 80)}}}))
        day = os.path.join(args.home, ".codex", "sessions", t.strftime("%Y"), t.strftime("%m"), t.strftime("%d"))
        total += write(os.path.join(day, "rollout-%s-%s.jsonl" % (t.strftime("%Y-%m-%dT%H-%M-%S"), sid)),
                       "\n".join(lines) + "\n")
        files += 1
    for k in range(5):
        t = start + timedelta(days=k)
        lines = []
        for i in range(200):
            t += timedelta(seconds=3)
            msg = {"role": "user" if i % 2 == 0 else "assistant", "content": sentence(rng, 80),
                   "timestamp": stamp(t)}
            if i % 2:
                msg["model"] = "kimi-k2"
            lines.append(dump(msg))
        folder = os.path.join(args.home, ".kimi", "sessions", "project%d" % k, "session%d" % k)
        total += write(os.path.join(folder, "context.jsonl"), "\n".join(lines) + "\n")
        total += write(os.path.join(folder, "state.json"), dump({"custom_title": "kimi session %d" % k}))
        files += 1
    print("%d sessions, %.1f MB" % (files, total / 1e6))


if __name__ == "__main__":
    main()
