"""End-to-end harness for the core service.

Stages an installation (the built stage folder, or the test build in place of `plimo`) in a fresh
temporary folder, starts the service on a free loopback port, waits until it serves and drives it
with the real gRPC client through the stubs generated from the project's schema.

Environment (set by ctest): PLIMO_STAGE_DIR, PLIMO_TESTHOOKS, PLIMO_PYTHON_STUBS.

A failing test explains itself: when a test fails or errs, every installation still in use prints
the tail of the service's log and of its output to stderr, and keeps its folder (the user data
folder with it) where it is, so that a failure in CI can be read without running it again.
"""

import functools
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.environ["PLIMO_PYTHON_STUBS"])

import grpc  # noqa: E402

STAGE_DIR = os.environ["PLIMO_STAGE_DIR"]
TESTHOOKS = os.environ["PLIMO_TESTHOOKS"]
MAX_MESSAGE = 2147483647
START_TIMEOUT = 30
STOP_TIMEOUT = 30
# How much of the service's log a failed test prints: the records leading up to the failure.
LOG_TAIL_LINES = 120
OUTPUT_TAIL_LINES = 30

# One record of plimo.log: "date time:ms:PRIORITY: message\t<functionLlinePpid>".
LOG_RECORD = re.compile(
    r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3}):([A-Z]+): (.*)\t<([^<>]+)L(\d+)P(\d+)>$", re.S)


@functools.lru_cache(maxsize=None)
def private_network_prefix():
    """The command prefix that runs a program in a network namespace of its own, so that names
    bound in the abstract socket namespace (the instance mutex) are private to this run; empty
    where this machine does not allow one (the program then shares the machine's namespace)."""
    prefix = ["/usr/bin/unshare", "--net"]
    try:
        allowed = subprocess.run(prefix + ["/bin/true"], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
    except OSError:
        allowed = False
    return prefix if allowed else []


# Run by /bin/sh with the folder as $0 and the program as "$@": mounts the folder read-only over
# itself, then runs the program. Inside a mount namespace of its own the mount is seen by that
# program alone and goes with it.
READ_ONLY_MOUNT = 'mount --bind "$0" "$0" && mount -o remount,ro,bind "$0" "$0" && exec "$@"'


def read_only_prefix(folder):
    return ["/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", READ_ONLY_MOUNT, folder]


@functools.lru_cache(maxsize=None)
def read_only_mount_refusal():
    """None where a program can be run with a folder mounted read-only for it alone; otherwise the
    reason why not (a test then skips)."""
    folder = tempfile.mkdtemp(prefix="plimo-ro-probe-")
    try:
        def run(*argv):
            return subprocess.run(read_only_prefix(folder) + list(argv), stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        mounted = run("/bin/true")
        if mounted.returncode != 0:
            return "no private read-only mount here: " + mounted.stdout.decode(errors="replace").strip()
        if run("/bin/touch", os.path.join(folder, "probe")).returncode == 0:
            return "the read-only mount can still be written"
        return None
    except OSError as error:
        return "no private read-only mount here: %s" % error
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class PortTaken(AssertionError):
    """The service ended at once because another program held its port or the port's mutex."""


class Installation:
    """A staged installation folder under a private temporary folder.

    store_path: text of "StorePath" (None: no file; the default is a folder "userdata" beside the
    installation, given as an absolute path). hooks: stage the test build as `plimo`.
    """

    def __init__(self, store_path="default", hooks=False):
        self.root = tempfile.mkdtemp(prefix="plimo-e2e-")
        self.dir = os.path.join(self.root, "install")
        shutil.copytree(STAGE_DIR, self.dir, symlinks=True)
        if hooks:
            shutil.copy2(TESTHOOKS, os.path.join(self.dir, "plimo"))
        self.user_dir = os.path.join(self.root, "userdata")
        # The USB keys' device folder the service watches (never the machine's own /media).
        self.device_dir = os.path.join(self.root, "media")
        os.makedirs(self.device_dir)
        if store_path == "default":
            store_path = self.user_dir
        if store_path is not None:
            self.write("StorePath", store_path)
        self.processes = []
        self.failed = False  # a test failed while this installation was in use: it is kept
        _in_use.append(self)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def write(self, name, text, mode=None):
        with open(self.path(name), "w", newline="") as f:
            f.write(text)
        if mode is not None:
            os.chmod(self.path(name), mode)

    def start(self, *args, env=None, cwd=None, private_net=False, read_only=False, user=None):
        """Starts `plimo` with the arguments; the starting directory is the temporary root unless
        given, so that the service's own change to its folder is exercised. With private_net the
        service runs in a network namespace of its own: no client reaches it, but neither does any
        other run on this machine share its instance mutex (needed for fixed, non-port names).
        With read_only the service sees the installation folder mounted read-only (see
        read_only_mount_refusal). With user (uid, gid) the service runs as that user, with no
        supplementary groups (the harness then runs as root)."""
        process = PlimoProcess(self, list(args), env, cwd or self.root, private_net, read_only, user)
        self.processes.append(process)
        return process

    def serve(self, *args, env=None, attempts=3, read_only=False, host="127.0.0.1", user=None):
        """Starts `plimo` on a free loopback port of host with the further arguments and waits until
        it serves. A free port can be taken by another program before the service binds it; then the
        service ends at once and another port is tried."""
        for attempt in range(attempts):
            process = self.start("%s:%d" % (host, free_port()), *args, env=env, read_only=read_only, user=user)
            try:
                return process.wait_serving()
            except PortTaken:
                if attempt + 1 == attempts:
                    raise

    def write_setup(self, values):
        """Writes the engine's "setup.ini" into the user data directory before the service starts."""
        os.makedirs(self.user_dir, exist_ok=True)
        lines = ["[setup]"] + ["%s=%s" % item for item in values.items()]
        with open(os.path.join(self.user_dir, "setup.ini"), "w", newline="") as f:
            f.write("\r\n".join(lines) + "\r\n")

    def use_key_server(self, server, usb_keys=False):
        """Points the engine at the key server (m_UseIBC mode), with identity keys on USB keys or in
        key files."""
        self.write_setup({"m_UseIBC": "1", "m_IBCAddress": server.address, "m_SOAPTimeout": "5",
                          "m_IBCKey": "1" if usb_keys else "0"})

    def log_path(self, user_dir=None):
        return os.path.join(user_dir or self.user_dir, "logs", "plimo.log")

    def log_records(self, user_dir=None):
        return parse_log(read_text(self.log_path(user_dir)))

    def log_paths(self):
        """The service's logs below the installation's folder (the user data folder may be given
        elsewhere by a test), the usual one first."""
        found = [self.log_path()] if os.path.isfile(self.log_path()) else []
        for parent, _, files in os.walk(self.root):
            for name in files:
                path = os.path.join(parent, name)
                if name == "plimo.log" and path not in found:
                    found.append(path)
        return found

    def tell_failure(self):
        """Prints the tail of each log of the service and of its processes' output to stderr (at each
        failure: the log has grown since the one before), and marks the installation to be kept."""
        self.failed = True
        parts = ["", "==== a test failed; the service's installation and user data stay in %s" % self.root]
        logs = self.log_paths()
        if not logs:
            parts.append("==== no log of the service in %s" % self.root)
        for path in logs:
            parts.append("==== last %d lines of %s" % (LOG_TAIL_LINES, path))
            parts.append(tail_of(path, LOG_TAIL_LINES))
        for process in self.processes:
            output = tail_of(process.output_path, OUTPUT_TAIL_LINES)
            if output:
                parts.append("==== last %d lines of %s" % (OUTPUT_TAIL_LINES, process.output_path))
                parts.append(output)
        parts.append("==== end of the service's log tail")
        sys.stderr.write("\n".join(parts) + "\n")
        sys.stderr.flush()

    def failing(self):
        """Whether a test failed while this installation was in use. A class whose set-up failed
        cleans up while its error is still on the way to the test result: that failure is told here."""
        error = sys.exc_info()[1]
        if error is not None and not isinstance(error, unittest.SkipTest):
            self.tell_failure()
        return self.failed

    def cleanup(self):
        failed = self.failing()
        for process in self.processes:
            process.kill()
        if self in _in_use:
            _in_use.remove(self)
        if failed:
            sys.stderr.write("==== kept after the failure: %s\n" % self.root)
        elif not os.environ.get("PLIMO_E2E_KEEP"):
            shutil.rmtree(self.root, ignore_errors=True)


# The installations not yet cleaned up, which a failing test tells of.
_in_use = []


def tail_of(path, lines):
    """The last `lines` lines of the file ("" when it cannot be read)."""
    try:
        with open(path, "rb") as f:
            f.seek(0, os.SEEK_END)
            size = f.tell()
            # Enough bytes for the lines of long records; the file may be large.
            f.seek(max(0, size - 4096 * lines))
            text = f.read().decode("utf-8", errors="replace")
    except OSError:
        return ""
    return "\n".join(text.rstrip("\n").split("\n")[-lines:])


def _telling_failures(method):
    """The result's method, which first has every installation in use tell of the failure."""
    @functools.wraps(method)
    def tell(result, test, *rest):
        # addSubTest is also called for a subtest that passed (its error is then None).
        if rest and rest[-1] is not None:
            for installation in list(_in_use):
                installation.tell_failure()
        return method(result, test, *rest)
    return tell


# Every test result of this process: the failure is told while the service is still running, before
# the test's clean-up and its class's tear-down stop it.
for _name in ("addError", "addFailure", "addSubTest"):
    setattr(unittest.TestResult, _name, _telling_failures(getattr(unittest.TestResult, _name)))


class PlimoProcess:
    def __init__(self, installation, args, env, cwd, private_net=False, read_only=False, user=None):
        self.installation = installation
        self.args = args
        self.address = args[0] if args else "127.0.0.1:50051"
        full_env = dict(os.environ)
        full_env["FERRIX_DEVICE_DIR"] = installation.device_dir
        full_env.update(env or {})
        # Output goes to a file: a pipe nobody drains could block the service.
        self.output_path = os.path.join(installation.root,
                                        "plimo-%d.out" % len(installation.processes))
        with open(self.output_path, "wb") as output:
            prefix = private_network_prefix() if private_net else []
            if read_only:
                prefix = prefix + read_only_prefix(installation.dir)
            as_user = {} if user is None else {"user": user[0], "group": user[1], "extra_groups": []}
            self.popen = subprocess.Popen(prefix + [installation.path("plimo")] + args, cwd=cwd,
                                          env=full_env, stdin=subprocess.DEVNULL, stdout=output,
                                          stderr=subprocess.STDOUT, **as_user)
        self._channel = None

    def wait_serving(self, timeout=START_TIMEOUT):
        """Blocks until this process accepts RPCs; fails when it ends first (PortTaken when it
        ended as the port's second instance or could not listen)."""
        deadline = time.monotonic() + timeout
        channel = self.channel()
        while time.monotonic() < deadline:
            if self.popen.poll() is not None:
                error = PortTaken if self.popen.returncode in (0, 255) else AssertionError
                raise error("plimo ended with %d before serving: %s" %
                            (self.popen.returncode, self.output()))
            try:
                grpc.channel_ready_future(channel).result(timeout=0.5)
            except grpc.FutureTimeoutError:
                continue
            if self.listening():
                return self
            time.sleep(0.05)
        raise AssertionError("plimo did not serve within %d s" % timeout)

    def listening(self):
        """Whether this process, not some other server on the port, logged that it listens. Where
        its log is not the installation's usual one, a reachable port has to do."""
        path = self.installation.log_path()
        if not os.path.exists(path):
            return True
        # Matched on the raw text: the service may be writing its next record meanwhile.
        record = ":INFO: Server listening on %s\t<[^<>]+L\\d+P%d>\n\n" % (
            re.escape(self.address), self.popen.pid)
        return re.search(record, read_text(path)) is not None

    def channel(self):
        if self._channel is None:
            self._channel = grpc.insecure_channel(self.address, options=[
                ("grpc.max_receive_message_length", MAX_MESSAGE),
                ("grpc.max_send_message_length", MAX_MESSAGE)])
        return self._channel

    def wait(self, timeout=STOP_TIMEOUT):
        """The exit status as the shell sees it (-1 reads 255); -N for death by signal N."""
        return self.popen.wait(timeout=timeout)

    def interrupt(self):
        """SIGINT, then the exit status."""
        self.popen.send_signal(signal.SIGINT)
        return self.wait()

    def output(self):
        """What the process wrote to stdout and stderr so far."""
        return read_text(self.output_path)

    def kill(self):
        if self._channel is not None:
            self._channel.close()
        if self.popen.poll() is None:
            self.popen.kill()
            self.popen.wait()


class KeyServer:
    """The staged key server program (ferrix-keyserver) on a free loopback port; stop() ends it.
    With "--auth-port" among the extra arguments, auth_port is its authentication role's port."""

    AUTH_LISTENING = re.compile(r"^auth listening on 127\.0\.0\.1:(\d+)$", re.M)

    def __init__(self, folder, *extra):
        os.makedirs(folder, exist_ok=True)
        self.folder = folder
        port_file = os.path.join(folder, "port")
        output_path = os.path.join(folder, "keyserver.out")
        with open(output_path, "wb") as output:
            self.popen = subprocess.Popen(
                [os.path.join(STAGE_DIR, "ferrix-keyserver"), "--dir", folder, "--port-file", port_file, *extra],
                stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT)
        wait_for(lambda: os.path.exists(port_file) and read_text(port_file).strip(), timeout=10,
                 what="the key server's port")
        self.port = int(read_text(port_file).strip())
        self.address = "127.0.0.1:%d" % self.port
        self.auth_port = None
        if "--auth-port" in extra:
            # The port file is written after the role listens; its line follows the main one.
            wait_for(lambda: self.AUTH_LISTENING.search(read_text(output_path)), timeout=10,
                     what="the key server's authentication role")
            self.auth_port = int(self.AUTH_LISTENING.search(read_text(output_path)).group(1))

    def stop(self):
        if self.popen.poll() is None:
            self.popen.terminate()
            self.popen.wait(timeout=STOP_TIMEOUT)


    def folder_path(self, *parts):
        return os.path.join(self.folder, *parts)

    def request_log(self):
        path = self.folder_path("requests.log")
        return read_text(path) if os.path.exists(path) else ""

    def outbox(self):
        """The mails the key server sent, oldest first, as texts."""
        folder = self.folder_path("outbox")
        if not os.path.isdir(folder):
            return []
        return [read_text(os.path.join(folder, name)) for name in sorted(os.listdir(folder))]


class MailPeers:
    """A private Dovecot and SMTP sink (the plimo_peers program): `ports` holds host, imap, imaps,
    pop3, pop3s, smtp, smtp_maildir (the sink's Maildir) and smtp_slow (with slow_sink: a sink that
    answers DATA with 354 and then reads nothing more; else 0); held() counts the DATA commands the
    slow sink holds or held; stop() closes the program's input, which stops the servers."""

    def __init__(self, slow_sink=False):
        import json
        argv = [os.environ["PLIMO_PEERS"]] + (["--slow-sink"] if slow_sink else [])
        self.popen = subprocess.Popen(argv, stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = self.popen.stdout.readline()
        if not line:
            self.popen.wait(timeout=STOP_TIMEOUT)
            raise AssertionError("the mail peers did not start")
        self.ports = json.loads(line)

    def sink_messages(self):
        """The messages the sink stored, oldest first, as bytes."""
        folder = os.path.join(self.ports["smtp_maildir"], "new")
        if not os.path.isdir(folder):
            return []
        paths = sorted((os.path.join(folder, name) for name in os.listdir(folder)), key=os.path.getmtime)
        messages = []
        for path in paths:
            with open(path, "rb") as f:
                messages.append(f.read())
        return messages

    def stop_dovecot(self):
        """Stops Dovecot (the sink keeps running) until start_dovecot()."""
        self._command(b"stop-dovecot\n", b"stopped")

    def start_dovecot(self):
        """Starts the stopped Dovecot again on the same ports; returns once it listens."""
        self._command(b"start-dovecot\n", b"started")

    def _command(self, line, answer):
        self.popen.stdin.write(line)
        self.popen.stdin.flush()
        got = self.popen.stdout.readline().strip()
        if got != answer:
            raise AssertionError("the mail peers answered %r to %r" % (got, line))

    def held(self):
        path = self.ports["smtp_slow_held"]
        return len(read_text(path).splitlines()) if path and os.path.exists(path) else 0

    def stop(self):
        if self.popen.poll() is None:
            self.popen.stdin.close()
            self.popen.wait(timeout=STOP_TIMEOUT)
        self.popen.stdout.close()


class MailGates:
    """IMAP, POP3 and SMTP gates (the plimo_gates program) in front of the mail peers that ask the key
    server program about the enhanced authentication and DIS-CRAM-SM9: `ports` holds imap, pop3 and
    smtp; transcript(kind) gives the client lines a gate received; stop() ends the program. Without
    pop3_user_pass the POP3 gate takes DIS-CRAM-SM9 alone, as the IMAP gate does."""

    def __init__(self, peers, key_server, folder, users, pop3_user_pass=True):
        import json
        os.makedirs(folder, exist_ok=True)
        self.folder = folder
        ports = peers.ports
        argv = [os.environ["PLIMO_GATES"], "--imap", str(ports["imap"]), "--pop3", str(ports["pop3"]),
                "--smtp", str(ports["smtp"]), "--key-server-port", str(key_server.port),
                "--auth-port", str(key_server.auth_port), "--transcripts", folder]
        for user, password in users:
            argv += ["--user", "%s=%s" % (user, password)]
        if not pop3_user_pass:
            argv += ["--pop3-user-pass", "no"]
        self.popen = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=subprocess.DEVNULL)
        line = self.popen.stdout.readline()
        if not line:
            self.popen.wait(timeout=STOP_TIMEOUT)
            raise AssertionError("the mail gates did not start")
        self.ports = json.loads(line)

    def transcript(self, kind):
        """The lines the gate of kind ("imap", "pop3", "smtp") received so far, oldest first."""
        self.popen.stdin.write(b"write\n")
        self.popen.stdin.flush()
        answer = self.popen.stdout.readline().strip()
        if answer != b"written":
            raise AssertionError("the mail gates did not write their transcripts: %r" % answer)
        return read_text(os.path.join(self.folder, kind + ".txt")).splitlines()

    def stop(self):
        if self.popen.poll() is None:
            self.popen.stdin.close()
            self.popen.wait(timeout=STOP_TIMEOUT)
        self.popen.stdout.close()


class UsbKey:
    """A simulated USB key made with the staged ferrix-usbkey program beside the device folder;
    plug() renames it into the installation's device folder, pull() removes it as rm -rf would."""

    def __init__(self, installation, name, vid, pid, serial, prefix, pin, keys=(), server=None):
        self.installation = installation
        self.serial = serial
        self.made = os.path.join(installation.root, "made-" + serial)
        self.plugged = os.path.join(installation.device_dir, serial)
        tool = os.path.join(STAGE_DIR, "ferrix-usbkey")
        run_checked([tool, "blank", self.made, "--name", name, "--vid", vid, "--pid", pid,
                     "--serial", serial, "--prefix", prefix, "--pin", pin])
        for identity, password in keys:
            run_checked([tool, "put", self.made, "--identity", identity, "--password", password,
                         "--pin", pin, "--server", server.address, "--enrol", server.folder])

    def plug(self):
        os.rename(self.made, self.plugged)

    def pull(self):
        shutil.rmtree(self.plugged)


def tree_snapshot(folder):
    """Every entry below the folder (links not followed) with its mode, owner, size and time."""
    entries = {}
    for parent, folders, files in os.walk(folder):
        for name in folders + files:
            path = os.path.join(parent, name)
            info = os.lstat(path)
            entries[os.path.relpath(path, folder)] = (info.st_mode, info.st_uid, info.st_size, info.st_mtime_ns)
    return entries


def run_checked(argv):
    result = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if result.returncode != 0:
        raise AssertionError("%s failed: %s" % (argv[:2], result.stdout.decode(errors="replace")))


def read_text(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8", errors="replace")


def parse_log(text):
    """The records of plimo.log as (time, priority, message, function, line, pid). Every record
    ends with an empty line; a message may itself hold line ends. A last record without its empty
    line is still being written (the log is read while the service runs) and is left for a later
    read."""
    records = []
    if not text.endswith("\n\n"):
        starts = [m.end() for m in re.finditer(r"\n\n(?=\d{4}-\d\d-\d\d \d\d:)", text)]
        text = text[:starts[-1]] if starts else ""
    for chunk in re.split(r"\n\n(?=\d{4}-\d\d-\d\d \d\d:)", text.rstrip("\n")):
        if not chunk:
            continue
        match = LOG_RECORD.match(chunk)
        if match is None:
            raise AssertionError("malformed log record: %r" % chunk)
        records.append(match.groups())
    return records


def messages(records, priority=None):
    return [r[2] for r in records if priority is None or r[1] == priority]


class EventReader:
    """One front end's back-end event stream (callFromBackend), read on a thread of its own."""

    PATIENCE = 30  # seconds to wait for events that should come soon; never a measured bound

    def __init__(self, channel):
        import common_pb2
        import system_manager_pb2_grpc
        self.call = system_manager_pb2_grpc.SystemManagerStub(channel).callFromBackend(common_pb2.NullParam())
        self.messages = []  # (monotonic time of arrival, message), keep-alives included
        self.status = None
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        try:
            for message in self.call:
                with self.lock:
                    self.messages.append((time.monotonic(), message))
            self.status = grpc.StatusCode.OK
        except grpc.RpcError as error:
            self.status = error.code()

    def events(self):
        """(type, msg) of everything but the keep-alives."""
        with self.lock:
            return [(m.type, m.msg) for _, m in self.messages if m.type != "ping"]

    def mail_ids(self, kind):
        """The mail ids of the events of that type ("account|folder|mail|..."), in their order."""
        return [int(msg.split("|")[2]) for t, msg in self.events() if t == kind]

    def wait_events(self, count):
        wait_for(lambda: len(self.events()) >= count, timeout=self.PATIENCE, what="%d events" % count)
        return self.events()

    def wait_end(self):
        self.thread.join(self.PATIENCE)
        if self.thread.is_alive():
            raise AssertionError("the stream did not end")
        return self.status

    def stop(self):
        self.call.cancel()
        self.thread.join(self.PATIENCE)


def wait_for(predicate, timeout=START_TIMEOUT, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)
