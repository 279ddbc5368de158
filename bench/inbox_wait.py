#!/usr/bin/env python3
"""`inbox --json --wait` as a dispatch loop runs it, against a real listen and the local sandbox.

   bench/inbox_wait.py [BUILD_DIR] [COUNT] [RATE] [--latency-only]     (default: build 1000 20)

Pushes COUNT robot messages from an allowed sender at RATE a second, each carrying the moment of its
push; a loop runs `inbox --json --wait 5` again and again and notes when each line arrives. Reports
the push-to-line latency (p50, p99, max) and the CPU time the loop's runs took per line, then the CPU
time of one `inbox --wait 60` that finds nothing for its whole minute, beside that of a run that does
not wait at all (not with --latency-only).

The latency is also split where the listener acknowledges (after its commit, by the sandbox's
record of the acknowledgement): push to acknowledgement is the listener's receipt and commit;
acknowledgement to line is the notification (the SQLite watch, PostgreSQL's NOTIFY) and the waiting
run's drain and print. Lines that came to a run started after their push (the run before had
ended with what it handed out) are counted apart: they also carry a run's start.

With CORVEL_DINGTALK_JOURNAL set (and PGPASSWORD, when the URI holds none), the journal is that
PostgreSQL database (bench/inbox_postgres.sh runs it so), and the idle minute also says how long
the waiting run's session had sent no statement.
"""
import http.client
import json
import os
import subprocess
import sys
import threading
import time
import urllib.parse

build = sys.argv[1] if len(sys.argv) > 1 else "build"
count = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
rate = float(sys.argv[3]) if len(sys.argv) > 3 else 20.0
latency_only = "--latency-only" in sys.argv[4:]
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fleet_with_listener import FleetWithListener  # noqa: E402

fleet = FleetWithListener(build, "inbox-wait-bench-")
bin_dir, program, work, env, postgres = fleet.bin_dir, fleet.program, fleet.work, fleet.env, fleet.postgres
base, sandbox, listen, control = fleet.base, fleet.sandbox, fleet.listen, fleet.control

arrivals = {}
run_started = {}  # body -> when the run that printed it started
loop_cpu_ms = [0.0]
done = threading.Event()


def dispatch_loop():
    while not done.is_set():
        started = time.time_ns()
        run = subprocess.Popen([program, "inbox", "--json", "--wait", "5"], env=env, stdout=subprocess.PIPE, text=True)
        for line in run.stdout:
            body = json.loads(line)["body"]
            arrivals[body] = time.time_ns()
            run_started[body] = started
        _, _, usage = os.wait4(run.pid, 0)
        loop_cpu_ms[0] += (usage.ru_utime + usage.ru_stime) * 1e3


loop = threading.Thread(target=dispatch_loop)
loop.start()
time.sleep(0.5)
pushed = {}
frame_of = {}  # body -> the frame's messageId, which its acknowledgement names
# Several pushers, each with a connection it keeps, so that the pushing is not the limit: one
# thread making a request a message reached about 1,800 a second. Message n is pushed at n / RATE.
PUSHERS = 4
first_push = time.monotonic() + 0.1


def pusher(first):
    address = urllib.parse.urlsplit(base)
    connection = http.client.HTTPConnection(address.hostname, address.port)
    for n in range(first, count, PUSHERS):
        time.sleep(max(0.0, first_push + n / rate - time.monotonic()))
        text = "m%d" % n
        pushed[text] = time.time_ns()
        connection.request("POST", "/_sandbox/stream/message",
                           json.dumps({"msgId": text, "text": text, "senderStaffId": "staff-0001"}),
                           {"Content-Type": "application/json"})
        frame_of[text] = json.loads(connection.getresponse().read())["messageId"]
    connection.close()


pushers = [threading.Thread(target=pusher, args=(p,)) for p in range(PUSHERS)]
for thread in pushers:
    thread.start()
for thread in pushers:
    thread.join()
deadline = time.monotonic() + 10
while len(arrivals) < count and time.monotonic() < deadline:
    time.sleep(0.05)
done.set()
loop.join()

delays = sorted((arrivals[text] - pushed[text]) / 1e6 for text in pushed if text in arrivals)
if delays:
    print("%d pushed at %g/s, %d lines: push to line p50 %.1f ms, p99 %.1f ms, max %.1f ms; CPU per line %.2f ms"
          % (count, rate, len(delays), delays[len(delays) // 2], delays[int(0.99 * (len(delays) - 1))], delays[-1],
             loop_cpu_ms[0] / len(delays)))
else:
    print("%d pushed, no line arrived" % count)


def quantiles(values):
    values = sorted(values)
    if not values:
        return "none"
    return "p50 %.1f ms, p99 %.1f ms, max %.1f ms (%d)" % (values[len(values) // 2], values[int(0.99 * (len(values) - 1))],
                                                           values[-1], len(values))


acked_at = {ack["messageId"]: ack["micros"] * 1000 for ack in control("stream/acks")["acks"] if ack.get("messageId")}
split = [text for text in pushed if text in arrivals and frame_of[text] in acked_at]
print("  push to acknowledgement (the listener's commit): %s" % quantiles(
    (acked_at[frame_of[t]] - pushed[t]) / 1e6 for t in split))
print("  acknowledgement to line (notification, drain, print): %s" % quantiles(
    (arrivals[t] - acked_at[frame_of[t]]) / 1e6 for t in split))
print("  of them, lines to a run started after the push (a run's start on the path): %s" % quantiles(
    (arrivals[t] - pushed[t]) / 1e6 for t in split if run_started[t] > pushed[t]))
if latency_only:
    def pick(values, q):
        values = sorted(values)
        return values[int(q * (len(values) - 1))] if values else float("nan")
    commit = [(acked_at[frame_of[t]] - pushed[t]) / 1e6 for t in split]
    after = [(arrivals[t] - acked_at[frame_of[t]]) / 1e6 for t in split]
    span = (max(pushed.values()) - min(pushed.values())) / 1e9
    print("ROW | %g/s (%.0f/s reached) | %s | %d of %d | %.1f / %.1f / %.1f ms | %.1f / %.1f ms | %.1f / %.1f ms | %d | %.2f ms |"
          % (rate, (count - 1) / span if span > 0 else float("nan"), "PostgreSQL" if postgres else "SQLite", len(delays), count, pick(delays, 0.5), pick(delays, 0.99),
             delays[-1] if delays else float("nan"), pick(commit, 0.5), pick(commit, 0.99), pick(after, 0.5),
             pick(after, 0.99), sum(1 for t in split if run_started[t] > pushed[t]),
             loop_cpu_ms[0] / max(1, len(delays))))
    listen.terminate()
    listen.wait()
    sandbox.terminate()
    sandbox.wait()
    subprocess.run(["rm", "-rf", work])
    sys.exit(0)


def cpu_ms(seconds, look_after=None):
    """The CPU time of one `inbox --wait SECONDS` that finds nothing new; with LOOK_AFTER, also how long
    its session had been idle when looked at LOOK_AFTER seconds in (PostgreSQL only)."""
    run = subprocess.Popen([program, "inbox", "--wait", str(seconds)], env=env, stdout=subprocess.DEVNULL)
    idle_for = None
    if look_after is not None:
        time.sleep(look_after)
        asked = subprocess.run(["psql", "-At", postgres, "-c", "SELECT extract(epoch FROM now() - state_change)::int "
                                "FROM pg_stat_activity WHERE application_name = 'corvel-dingtalk' AND state = 'idle'"],
                               env=env, capture_output=True, text=True, check=True)
        idle_for = asked.stdout.strip()
    _, status, usage = os.wait4(run.pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    return (usage.ru_utime + usage.ru_stime) * 1e3, idle_for


# The listener's heartbeats are statements too: the idle minute is measured without it.
listen.terminate()
listen.wait()
start_up = sorted(cpu_ms(0)[0] for _ in range(5))[2]
idle, idle_for = cpu_ms(60, 55 if postgres else None)
server = "" if idle_for is None else "; 55 s in, its session's last statement was %s s before" % idle_for
print("inbox --wait 60 with nothing new: CPU %.1f ms%s; a run that does not wait (--wait 0, median of 5): %.1f ms"
      % (idle, server, start_up))

sandbox.terminate()
sandbox.wait()
subprocess.run(["rm", "-rf", work])
