#!/usr/bin/env python3
"""`send --stream` into an AI card of the local sandbox, as an agent writes an answer.

   bench/card_stream.py [BUILD_DIR] [CHARS] [RATE]     (default: build 20000 200)

Writes an answer of CHARS characters (paragraphs of words, which the card shows as they are) to the
program's standard input at RATE characters a second, in pieces of ten every 1/(RATE/10) s, then the
same answer at once. For each run reports the number of streaming calls, the most calls within any one
second, the delay from the last byte written to the finalising call's arrival at the sandbox, the CPU
time of the program, and whether the card's final text equals the input byte for byte (after the AI
disclosure, which opens the first card of the day).
"""
import json
import os
import resource
import subprocess
import sys
import tempfile
import time
import urllib.request

DISCLOSURE = ("[This conversation includes an AI assistant operated by Halvorn; messages may be written or "
              "drafted by AI.]\n\n")

build = sys.argv[1] if len(sys.argv) > 1 else "build"
chars = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
rate = float(sys.argv[3]) if len(sys.argv) > 3 else 200.0
bin_dir = os.path.abspath(os.path.join(build, "bin"))
program = os.path.join(bin_dir, "corvel-dingtalk")

work = tempfile.mkdtemp(prefix="card-stream-bench-")
env = {"PATH": "/usr/bin:/bin", "HOME": os.path.join(work, "home"), "CORVEL_HOME": os.path.join(work, "fleet"),
       "CORVEL_DINGTALK_CARD_TEMPLATE": "sandbox.ai-card.schema"}
os.makedirs(env["HOME"])
sandbox = subprocess.Popen([os.path.join(bin_dir, "dingtalk-sandbox"), "--quiet"], stdout=subprocess.PIPE, text=True)
base = sandbox.stdout.readline().strip()
env.update({"CORVEL_DINGTALK_API_BASE": base, "DINGTALK_CLIENT_ID": "sandbox-client-id",
            "DINGTALK_CLIENT_SECRET": "sandbox-client-secret"})


def answer_text(size):
    words, out, n = ("agent", "writes", "an", "answer", "that", "grows", "word", "by"), [], 0
    while sum(map(len, out)) < size:
        n += 1
        out.append(words[n % len(words)] + (".\n\n" if n % 40 == 0 else " "))
    return "".join(out)[:size - 1] + "."


def run(staff, text, pace):
    child = subprocess.Popen([program, "send", "--stream", staff, "-"], env=env, stdin=subprocess.PIPE,
                             stdout=subprocess.DEVNULL)
    data = text.encode()
    if pace:
        piece, interval = 10, 10 / rate
        start = time.monotonic()
        for i in range(0, len(data), piece):
            time.sleep(max(0.0, start + (i // piece) * interval - time.monotonic()))
            child.stdin.write(data[i:i + piece])
            child.stdin.flush()
    else:
        child.stdin.write(data)
    child.stdin.close()
    last_byte = time.time()
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    with urllib.request.urlopen(base + "/_sandbox/cards") as reply:
        card = json.load(reply)["cards"][-1]
    calls = card["streamCallMicros"]
    busiest = max(sum(1 for t in calls if s <= t < s + 1_000_000) for s in calls)
    return {"exit": child.returncode, "calls": len(calls), "max_calls_in_1s": busiest,
            "finished_after_last_byte_ms": round((card["finalizedAtMicros"] / 1e6 - last_byte) * 1000, 1),
            "cpu_ms": round((usage.ru_utime + usage.ru_stime) * 1000, 1),
            "exact": card["content"]["msgContent"] == DISCLOSURE + text and card["finalized"]}


text = answer_text(chars)
print(f"{chars} characters at {rate:g} a second:", json.dumps(run("staff-0001", text, True)))
print(f"{chars} characters at once:", json.dumps(run("staff-0002", text, False)))
sandbox.terminate()
sandbox.wait()
