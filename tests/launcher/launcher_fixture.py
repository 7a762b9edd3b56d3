"""A fake installation for the launcher: the real PlimoLaunch, plimo and libraries under app/core,
a fake front end app/plimo-ui that records who it runs as, a fake update package app/update/setup,
and the real core service started on demand, inside a private network namespace so that the
abstract-socket mutex names and port 50051 are this test's own.

Environment (set by ctest): PLIMO_STAGE_DIR.
"""

import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import uuid

STAGE_DIR = os.environ["PLIMO_STAGE_DIR"]
NOBODY = 65534
WAIT = int(os.environ.get("PLIMO_LAUNCH_WAIT", "30"))

# What the installation ships beside the launcher.
CORE_FILES = ["PlimoLaunch", "plimo", "libferrix.so", "libplimoauth.so", "libzolpex.so"]

FRONT_END = r"""#!/bin/sh
# Records who and where it runs, then says it started. It gets only the environment the launcher
# gives it, so its records folder is found beside the installation.
RECORDS="$(dirname "$0")/../records"
out="$RECORDS/$(date +%s%N)-$$.json"
{
  printf '{"name": "%s", "uid": %s, "gid": %s, "groups": "%s", "cwd": "%s", ' "$(basename "$0")" "$(id -u)" "$(id -g)" "$(id -G)" "$(pwd)"
  printf '"home": "%s", "user": "%s", "path": "%s", "args": %s}\n' "$HOME" "$USER" "$PATH" "$#"
} > "$out.tmp" && mv "$out.tmp" "$out"
echo started
"""

PACKAGE = r"""#!/bin/sh
# Counts its runs; sleeps while a "slow" marker exists, so a test can act during the run.
RECORDS="$(dirname "$0")/../../records"
echo run >> "$RECORDS/package-runs"
while [ -e "$RECORDS/slow" ]; do sleep 0.05; done
exit 0
"""

LOG_LINE = re.compile(r"^\[\d{4}\.\d\d\.\d\d \d\d:\d\d:\d\d\]:")


def is_root():
    return os.geteuid() == 0


def wait_for(predicate, what, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


class Namespace:
    """A named network namespace with its loopback up, or none when not root."""

    def __init__(self):
        self.name = None
        if is_root():
            self.name = "plimo-launch-" + uuid.uuid4().hex[:10]
            subprocess.run(["ip", "netns", "add", self.name], check=True)
            subprocess.run(["ip", "netns", "exec", self.name, "ip", "link", "set", "lo", "up"], check=True)

    def prefix(self):
        return ["ip", "netns", "exec", self.name] if self.name else []

    def close(self):
        if self.name:
            subprocess.run(["ip", "netns", "delete", self.name], check=False)
            self.name = None


class FakeInstallation:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="plimo-launch-")
        os.chmod(self.root, 0o755)
        self.app = os.path.join(self.root, "app")
        self.core = os.path.join(self.app, "core")
        self.update = os.path.join(self.app, "update")
        self.records = os.path.join(self.root, "records")
        for folder in (self.app, self.core, self.update):
            os.makedirs(folder)
            os.chmod(folder, 0o755)
        os.makedirs(self.records)
        os.chmod(self.records, 0o777)
        for name in CORE_FILES:
            shutil.copy2(os.path.join(STAGE_DIR, name), os.path.join(self.core, name))
        if os.path.isdir(os.path.join(STAGE_DIR, "config")):
            shutil.copytree(os.path.join(STAGE_DIR, "config"), os.path.join(self.core, "config"))
        self.write_executable(os.path.join(self.app, "plimo-ui"), FRONT_END)
        self.namespace = Namespace()
        self.cores = []
        self.runs = 0

    # --- files -------------------------------------------------------------------------------

    @staticmethod
    def write_executable(path, text, mode=0o755):
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)

    def add_package(self):
        self.write_executable(os.path.join(self.update, "setup"), PACKAGE)

    def package_runs(self):
        path = os.path.join(self.records, "package-runs")
        if not os.path.exists(path):
            return 0
        with open(path) as f:
            return len(f.read().split())

    def front_end_starts(self):
        starts = []
        for name in sorted(os.listdir(self.records)):
            if name.endswith(".json"):
                with open(os.path.join(self.records, name)) as f:
                    starts.append(json.load(f))
        return starts

    def log_path(self):
        return os.path.join(self.core, "logs", "SimpleLogger.log")

    def log_lines(self):
        if not os.path.exists(self.log_path()):
            return []
        with open(self.log_path(), encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()

    def log_texts(self):
        return [LOG_LINE.sub("", line) for line in self.log_lines()]

    def slow(self, on):
        path = os.path.join(self.records, "slow")
        if on:
            open(path, "w").close()
        elif os.path.exists(path):
            os.remove(path)

    # --- processes ---------------------------------------------------------------------------

    def environment(self, extra=None):
        env = {k: v for k, v in os.environ.items()
               if k not in ("SUDO_UID", "SUDO_GID", "SUDO_USER", "PKEXEC_UID")}
        env["RECORDS"] = self.records
        env.update(extra or {})
        return env

    def launch(self, *args, env=None, user=None, cwd=None, wait=True, reset_login_uid=False):
        """Runs PlimoLaunch (from another folder, so its own change of folder is exercised)."""
        command = self.namespace.prefix()
        if user is not None:
            command += ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--init-groups"]
        command += [os.path.join(self.core, "PlimoLaunch")] + [str(a) for a in args]
        preexec = _forget_login_uid if reset_login_uid else None
        # Files, not pipes: the loader inherits them and outlives the launcher.
        self.runs += 1
        out_path = os.path.join(self.root, "launch-%d.out" % self.runs)
        err_path = os.path.join(self.root, "launch-%d.err" % self.runs)
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            process = subprocess.Popen(command, env=self.environment(env), cwd=cwd or self.root,
                                       stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                       preexec_fn=preexec)
        if not wait:
            return process
        process.wait(timeout=WAIT)
        return process.returncode, _read(out_path), _read(err_path)

    def wait_loader_done(self, count=1):
        wait_for(lambda: self.log_texts().count("exit Plimo Loader") >= count, "the loader to end")

    def start_core(self, port=50051, user=None):
        """The real core service of this installation, serving in the namespace."""
        data = os.path.join(self.root, "data-%d-%s" % (port, user or 0))
        os.makedirs(data)
        if user is not None:
            os.chown(data, user, user)
        with open(os.path.join(self.core, "StorePath"), "w") as f:
            f.write(data)
        command = self.namespace.prefix()
        if user is not None:
            command += ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups"]
        command += [os.path.join(self.core, "plimo"), "127.0.0.1:%d" % port]
        output = open(os.path.join(self.root, "core-%d.out" % port), "wb")
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT)
        output.close()
        self.cores.append(process)
        log = os.path.join(data, "logs", "plimo.log")

        def serving():
            if process.poll() is not None:
                raise AssertionError("the core ended with %d" % process.returncode)
            if not os.path.exists(log):
                return False
            with open(log, encoding="utf-8", errors="replace") as f:
                return "Server listening on 127.0.0.1:%d" % port in f.read()
        wait_for(serving, "the core to serve")
        return process

    def cleanup(self):
        for process in self.cores:
            if process.poll() is None:
                process.send_signal(signal.SIGKILL)
                process.wait()
        self.slow(False)
        self.namespace.close()
        shutil.rmtree(self.root, ignore_errors=True)


def _read(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8", "replace")


def _forget_login_uid():
    # As root with no invoking user: no sudo variables (see environment()) and no login session.
    try:
        with open("/proc/self/loginuid", "w") as f:
            f.write("4294967295")
    except OSError:
        pass


def login_uid_unset_possible():
    probe = subprocess.run(["cat", "/proc/self/loginuid"], capture_output=True, text=True,
                           preexec_fn=_forget_login_uid)
    return probe.stdout.strip() in ("4294967295", "")
