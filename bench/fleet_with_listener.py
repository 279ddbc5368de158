"""What the benchmarks that drive `listen` share: a fleet home whose allowlist has one owner
(staff-0001), the local sandbox, and one real `listen --quiet` connected to it. The journal is the
fleet home's file, or the PostgreSQL database of CORVEL_DINGTALK_JOURNAL (with PGPASSWORD, when
the URI holds none)."""
import json
import os
import subprocess
import tempfile
import time
import urllib.request


class FleetWithListener:
    def __init__(self, build, prefix, extra_env=None):
        self.bin_dir = os.path.abspath(os.path.join(build, "bin"))
        self.program = os.path.join(self.bin_dir, "corvel-dingtalk")
        self.work = tempfile.mkdtemp(prefix=prefix)
        self.env = {"PATH": "/usr/bin:/bin", "HOME": os.path.join(self.work, "home"),
                    "CORVEL_HOME": os.path.join(self.work, "fleet")}
        self.env.update(extra_env or {})
        for name in ("CORVEL_DINGTALK_JOURNAL", "PGPASSWORD"):
            if name in os.environ:
                self.env[name] = os.environ[name]
        self.postgres = self.env.get("CORVEL_DINGTALK_JOURNAL")
        os.makedirs(self.env["HOME"])
        os.makedirs(os.path.join(self.env["CORVEL_HOME"], "config"))
        with open(os.path.join(self.env["CORVEL_HOME"], "config", "dingtalk-allow.json"), "w") as allow:
            allow.write('{"senders": {"staff-0001": {"role": "owner"}}}')
        self.sandbox = subprocess.Popen([os.path.join(self.bin_dir, "dingtalk-sandbox"), "--quiet"],
                                        stdout=subprocess.PIPE, text=True)
        self.base = self.sandbox.stdout.readline().strip()
        self.env.update({"CORVEL_DINGTALK_API_BASE": self.base, "DINGTALK_CLIENT_ID": "sandbox-client-id",
                         "DINGTALK_CLIENT_SECRET": "sandbox-client-secret"})
        self.listen = subprocess.Popen([self.program, "listen", "--quiet"], env=self.env, stderr=subprocess.DEVNULL)
        while self.control("stream/connections")["open"] < 1:
            if self.listen.poll() is not None:
                self.sandbox.terminate()
                raise SystemExit("listen ended with status %d before it connected" % self.listen.returncode)
            time.sleep(0.05)

    def control(self, operation, body=None):
        request = urllib.request.Request(self.base + "/_sandbox/" + operation,
                                         method="POST" if body is not None else "GET",
                                         data=json.dumps(body).encode() if body is not None else None)
        with urllib.request.urlopen(request) as answer:
            return json.loads(answer.read())
