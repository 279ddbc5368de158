#!/usr/bin/env python3
"""Tap -> `ask` printing the answer, against a real listen and the local sandbox.

   bench/ask_tap.py [BUILD_DIR] [COUNT]     (default: build 100)

Asks COUNT questions one after the other (`ask staff-0001 ... --choice Yes --choice No`), taps
"Yes" as the owner once each card is delivered, and notes the time from the tap's push to the
answer's line on `ask`'s standard output. Reports p50, p99 and max, and the same split where the
listener acknowledges the tap (after the commit of its transaction): tap to acknowledgement is the
listener's receipt and commit, acknowledgement to answer the watch or the notification and `ask`
reading the question. With CORVEL_DINGTALK_JOURNAL set (and PGPASSWORD, when the URI holds none),
the journal is that PostgreSQL database.
"""
import os
import subprocess
import sys
import time

build = sys.argv[1] if len(sys.argv) > 1 else "build"
count = int(sys.argv[2]) if len(sys.argv) > 2 else 100
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fleet_with_listener import FleetWithListener  # noqa: E402

fleet = FleetWithListener(build, "ask-tap-bench-", {"CORVEL_DINGTALK_ASK_TEMPLATE": "sandbox.question.schema"})
program, env, control, listen, sandbox = fleet.program, fleet.env, fleet.control, fleet.listen, fleet.sandbox

try:
    latencies = []
    taps = []  # (the tap frame's messageId, when it was pushed, when the answer came), wall clock
    for n in range(count):
        ask = subprocess.Popen([program, "ask", "staff-0001", "Question %d?" % n, "--choice", "Yes", "--choice", "No",
                                "--wait", "30"], env=env, stdout=subprocess.PIPE, text=True)
        accepted = ask.stdout.readline().split()
        card = accepted[1]
        tapped = time.monotonic()
        tapped_at = time.time_ns()
        frame = control("stream/card-tap", {"outTrackId": card, "userId": "staff-0001", "button": "Yes"})["messageId"]
        answer = ask.stdout.readline().strip()
        latencies.append((time.monotonic() - tapped) * 1000)
        taps.append((frame, tapped_at, time.time_ns()))
        ask.wait()
        if answer != "Yes":
            sys.exit("question %d: the answer was %r" % (n, answer))
    latencies.sort()
    pick = lambda q: latencies[min(len(latencies) - 1, int(q * len(latencies)))]
    journal = "PostgreSQL" if "CORVEL_DINGTALK_JOURNAL" in env else "SQLite"
    print("ask tap -> answer (%s, %d questions): p50 %.1f ms, p99 %.1f ms, max %.1f ms"
          % (journal, count, pick(0.5), pick(0.99), latencies[-1]))
    acked_at = {ack["messageId"]: ack["micros"] * 1000 for ack in control("stream/acks")["acks"] if ack.get("messageId")}
    commit = sorted((acked_at[f] - t) / 1e6 for f, t, _ in taps if f in acked_at)
    after = sorted((a - acked_at[f]) / 1e6 for f, _, a in taps if f in acked_at)
    split = lambda v, q: v[min(len(v) - 1, int(q * len(v)))] if v else float("nan")
    print("  tap to acknowledgement (the listener's commit): p50 %.1f ms, p99 %.1f ms, max %.1f ms"
          % (split(commit, 0.5), split(commit, 0.99), commit[-1] if commit else float("nan")))
    print("  acknowledgement to answer (watch or notification, ask reading it): p50 %.1f ms, p99 %.1f ms, max %.1f ms"
          % (split(after, 0.5), split(after, 0.99), after[-1] if after else float("nan")))
finally:
    listen.terminate()
    listen.wait()
    sandbox.terminate()
    sandbox.wait()
    subprocess.run(["rm", "-rf", fleet.work])
