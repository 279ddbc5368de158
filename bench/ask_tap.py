#!/usr/bin/env python3
"""Tap -> `ask` printing the answer, against a real listen and the local sandbox.

   bench/ask_tap.py [BUILD_DIR] [COUNT]     (default: build 100)

Asks COUNT questions one after the other (`ask staff-0001 ... --choice Yes --choice No`), taps
"Yes" as the owner once each card is delivered, and notes the time from the tap's push to the
answer's line on `ask`'s standard output. Reports p50, p99 and max. With CORVEL_DINGTALK_JOURNAL set
(and PGPASSWORD, when the URI holds none), the journal is that PostgreSQL database.
"""
import json
import os
import subprocess
import sys
import tempfile
import time
import urllib.request

build = sys.argv[1] if len(sys.argv) > 1 else "build"
count = int(sys.argv[2]) if len(sys.argv) > 2 else 100
bin_dir = os.path.abspath(os.path.join(build, "bin"))
program = os.path.join(bin_dir, "corvel-dingtalk")

work = tempfile.mkdtemp(prefix="ask-tap-bench-")
env = {"PATH": "/usr/bin:/bin", "HOME": os.path.join(work, "home"), "CORVEL_HOME": os.path.join(work, "fleet"),
       "CORVEL_DINGTALK_ASK_TEMPLATE": "sandbox.question.schema"}
for name in ("CORVEL_DINGTALK_JOURNAL", "PGPASSWORD"):
    if name in os.environ:
        env[name] = os.environ[name]
os.makedirs(env["HOME"])
os.makedirs(os.path.join(env["CORVEL_HOME"], "config"))
with open(os.path.join(env["CORVEL_HOME"], "config", "dingtalk-allow.json"), "w") as allow:
    allow.write('{"senders": {"staff-0001": {"role": "owner"}}}')

sandbox = subprocess.Popen([os.path.join(bin_dir, "dingtalk-sandbox"), "--quiet"], stdout=subprocess.PIPE, text=True)
base = sandbox.stdout.readline().strip()
env.update({"CORVEL_DINGTALK_API_BASE": base, "DINGTALK_CLIENT_ID": "sandbox-client-id",
            "DINGTALK_CLIENT_SECRET": "sandbox-client-secret"})
listen = subprocess.Popen([program, "listen", "--quiet"], env=env, stderr=subprocess.DEVNULL)


def control(operation, body=None):
    request = urllib.request.Request(base + "/_sandbox/" + operation, method="POST" if body is not None else "GET",
                                     data=json.dumps(body).encode() if body is not None else None)
    with urllib.request.urlopen(request) as answer:
        return json.loads(answer.read())


try:
    while control("stream/connections")["open"] < 1:
        time.sleep(0.05)
    latencies = []
    for n in range(count):
        ask = subprocess.Popen([program, "ask", "staff-0001", "Question %d?" % n, "--choice", "Yes", "--choice", "No",
                                "--wait", "30"], env=env, stdout=subprocess.PIPE, text=True)
        accepted = ask.stdout.readline().split()
        card = accepted[1]
        tapped = time.monotonic()
        control("stream/card-tap", {"outTrackId": card, "userId": "staff-0001", "button": "Yes"})
        answer = ask.stdout.readline().strip()
        latencies.append((time.monotonic() - tapped) * 1000)
        ask.wait()
        if answer != "Yes":
            sys.exit("question %d: the answer was %r" % (n, answer))
    latencies.sort()
    pick = lambda q: latencies[min(len(latencies) - 1, int(q * len(latencies)))]
    journal = "PostgreSQL" if "CORVEL_DINGTALK_JOURNAL" in env else "SQLite"
    print("ask tap -> answer (%s, %d questions): p50 %.1f ms, p99 %.1f ms, max %.1f ms"
          % (journal, count, pick(0.5), pick(0.99), latencies[-1]))
finally:
    listen.terminate()
    listen.wait()
    sandbox.terminate()
    sandbox.wait()
