"""The first download of an inbox as a front end sees it: the real service (staged as tests/e2e
stages it) driven over gRPC, against mbsync (isync, its default settings: it syncs every message file)
from the same private Dovecot in the same rounds, each side on a server user of its own holding the
same mails (hard links of one Maildir, the mails of DownloadBench).

Ours, each round on a fresh account: Login (the account added), IncomeEmailOfAccount of the inbox read
to its end while the back-end event stream (callFromBackend) is read as a front end reads it, then,
once a "MsgDone" has come for every mail, GetEmailOfFolder asked until it lists every mail stored
whole (done 4); the clock runs from Login to that listing. Right after, a second receive with nothing changed on the
server (to the end of its stream) against a second mbsync run over its own Maildir and state.
Five rounds, the order of the two sides turned each round, each side started with the disk's
writes settled (sync); medians. Printed: the ratio to mbsync
(goal at most 1.0, and at or under 1.0 in at least 4 of 5 rounds), the service's CPU per mail (user
and system time of the whole process over the download; goal at most 1.25 ms), the resync ratio
(goal at most 1.5), the service's peak memory through the first account (goal at most 200 MB),
and the 1-minute load at each round.

Run it from the build folder's launcher, pinned to two cores with everything it starts:
    taskset -c 6,7 build/release/bench/protocol/imap/service_download_bench
Environment: DOWNLOAD_BENCH_MAILS (default 10000), DOWNLOAD_BENCH_ROUNDS (default 5),
DOWNLOAD_BENCH_STRACE=1 (one service download under strace -f -c, which prints the service's
fsync/fdatasync calls per 1,000 mails; its times are not comparable), DOWNLOAD_BENCH_PERF=<file> (one
service download recorded by perf record -F 999 -g into the file).
"""

import grp
import os
import pwd
import re
import resource
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.environ["PLIMO_E2E_DIR"])

import plimo_harness as h  # noqa: E402
from plimo_harness import grpc  # noqa: E402,F401  (the stubs need it loaded first)

import account_manager_pb2_grpc  # noqa: E402
import common_pb2  # noqa: E402
import email_manager_pb2_grpc  # noqa: E402
import folder_manager_pb2_grpc  # noqa: E402

COUNT = int(os.environ.get("DOWNLOAD_BENCH_MAILS", "10000"))
ROUNDS = int(os.environ.get("DOWNLOAD_BENCH_ROUNDS", "5"))
STRACE = os.environ.get("DOWNLOAD_BENCH_STRACE") == "1"
PERF = os.environ.get("DOWNLOAD_BENCH_PERF")
PASSWORD = "secret1"
GOAL, RESYNC_GOAL, CPU_GOAL_MS, MEMORY_GOAL_MB = 1.0, 1.5, 1.25, 200
LONGEST = 30 * 60  # one side's download, whatever the machine
STORED_WHOLE = 4
TICKS = os.sysconf("SC_CLK_TCK")


def load():
    return os.getloadavg()[0]


def process_cpu(pid):
    """User and system seconds of the process, its ended threads included."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def memory_kb(pid, key):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"^%s:\s+(\d+) kB" % key, f.read(), re.M).group(1))


class Server:
    """The private Dovecot with one Maildir of the bench's mails hard-linked into each user's inbox."""

    def __init__(self, users):
        self.peers = h.MailPeers()
        self.dir = self.peers.ports["dovecot_dir"]
        self.nobody = (pwd.getpwnam("nobody").pw_uid, grp.getgrnam("nogroup").gr_gid)
        source = os.path.join(self.dir, "mail-source")
        made = subprocess.run([os.environ["DOWNLOAD_BENCH_MAILS_TOOL"], source, str(COUNT), users[0]],
                              check=True, stdout=subprocess.PIPE)
        self.bytes = int(made.stdout)
        names = sorted(os.listdir(os.path.join(source, "cur")))
        with open(os.path.join(self.dir, "users"), "a") as f:
            f.writelines("%s:{PLAIN}%s\n" % (user, PASSWORD) for user in users)
        for user in users:
            home = os.path.join(self.dir, "mail", user)
            for folder in (home, home + "/Maildir", home + "/Maildir/cur", home + "/Maildir/new",
                           home + "/Maildir/tmp"):
                os.makedirs(folder, exist_ok=True)
                os.chown(folder, *self.nobody)
            for name in names:
                os.link(os.path.join(source, "cur", name), os.path.join(home, "Maildir/cur", name))
        for name in names:  # the links share the file: once for every user, into the page cache too
            path = os.path.join(source, "cur", name)
            os.chown(path, *self.nobody)
            with open(path, "rb") as f:
                f.read()
        # The first SELECT of a user indexes its files: kept out of every timing, as is reading the
        # files into the page cache.
        for user in users:
            imap = self.imap(user)
            imap.select("INBOX", readonly=True)
            typ, data = imap.uid("FETCH", "1:*", "(FLAGS)")
            if typ != "OK" or len(data) != COUNT:
                raise AssertionError("the server does not list every mail of %s" % user)
            imap.logout()

    def imap(self, user):
        import imaplib
        imap = imaplib.IMAP4(self.peers.ports["host"], self.peers.ports["imap"])
        imap.login(user, PASSWORD)
        return imap


class MbsyncSide:
    def __init__(self, root, server, user):
        self.dir = os.path.join(root, "mbsync")
        os.makedirs(self.dir)
        self.rc = os.path.join(self.dir, ".mbsyncrc")
        with open(self.rc, "w") as f:
            f.write("IMAPAccount bench\nHost %s\nPort %d\nUser %s\nPass %s\nSSLType None\nAuthMechs LOGIN\n\n"
                    "IMAPStore far\nAccount bench\n\nMaildirStore near\nPath %s/mail/\nInbox %s/mail/INBOX\n\n"
                    "Channel download\nFar :far:\nNear :near:\nPatterns INBOX\nCreate Near\nSyncState *\n"
                    % (server.peers.ports["host"], server.peers.ports["imap"], user, PASSWORD, self.dir, self.dir))

    def download(self):
        subprocess.run(["rm", "-rf", os.path.join(self.dir, "mail")], check=True)
        os.makedirs(os.path.join(self.dir, "mail"))
        return self.run()

    def resync(self):
        return self.run()[0]

    def run(self):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.monotonic()
        done = subprocess.run(["mbsync", "-q", "-c", self.rc, "download"], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=LONGEST)
        seconds = time.monotonic() - start
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        if done.returncode != 0:
            raise AssertionError("mbsync ended with %d: %s" % (done.returncode, done.stdout.decode()))
        inbox = os.path.join(self.dir, "mail", "INBOX")
        stored = sum(len(os.listdir(os.path.join(inbox, sub))) for sub in ("cur", "new"))
        if stored != COUNT:
            raise AssertionError("mbsync stored %d mails" % stored)
        cpu = after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime
        return seconds, cpu


class ServiceSide:
    """The staged service with the key server whose identity keys the accounts download."""

    def __init__(self, server, users):
        self.server = server
        self.inst = h.Installation()
        self.key_server = h.KeyServer(os.path.join(self.inst.root, "keyserver"))
        self.inst.use_key_server(self.key_server)
        h.UsbKey(self.inst, "Enrol", "3A1C", "0103", "ENROLBENCH", "9&0&0", "enrol-pin",
                 keys=[(user, PASSWORD) for user in users], server=self.key_server)
        self.process = self.inst.serve()
        channel = self.process.channel()
        self.accounts = account_manager_pb2_grpc.AccountManagerStub(channel)
        self.mails = email_manager_pb2_grpc.EmailManagerStub(channel)
        self.folders = folder_manager_pb2_grpc.FolderManagerStub(channel)
        self.events = h.EventReader(channel)
        self.read_events = 0  # how many of the stream's messages done_mails has looked at
        self.done = {}  # account id -> mail ids with a "MsgDone"
        self.pid = self.process.popen.pid

    def stop(self):
        self.events.stop()
        self.key_server.stop()
        self.inst.cleanup()

    def account_info(self, user):
        ports = self.server.peers.ports
        return common_pb2.AccountInfo(email=user, password=PASSWORD, display_name="Bench", income_server=2,
                                      income_host=ports["host"], income_port=ports["imap"],
                                      outcome_host=ports["host"], outcome_port=ports["smtp"])

    def receive(self, account_id, folder_id):
        request = common_pb2.FolderInfo(id=folder_id, account_id=account_id)
        return list(self.mails.IncomeEmailOfAccount(request, timeout=LONGEST))

    def stored_whole(self, account_id, folder_id):
        request = common_pb2.FolderInfo(id=folder_id, account_id=account_id, startindex=0, size=COUNT + 1)
        listed = self.folders.GetEmailOfFolder(request, timeout=600).email
        return len(listed), sum(1 for mail in listed if mail.done == STORED_WHOLE)

    def done_mails(self, account_id):
        """How many mails of the account the event stream has announced stored; an error event fails."""
        with self.events.lock:
            fresh = self.events.messages[self.read_events:]
            self.read_events += len(fresh)
        for _, message in fresh:
            if message.type in ("MsgDone", "MsgError"):
                account, _, mail = message.msg.split("|")[:3]
                if message.type == "MsgError":
                    raise AssertionError("MsgError for mail %s of account %s" % (mail, account))
                self.done.setdefault(int(account), set()).add(int(mail))
        return len(self.done.get(account_id, ()))

    def download(self, user):
        """Seconds from Login to the listing of every mail stored whole, and the process's CPU seconds."""
        cpu_before = process_cpu(self.pid)
        start = time.monotonic()
        answer = self.accounts.Login(self.account_info(user), timeout=300)
        if (answer.code, answer.msg) != (0, "success"):
            raise AssertionError("Login %s: %d %s" % (user, answer.code, answer.msg))
        listed = self.accounts.GetAccountList(common_pb2.NullParam(), timeout=60).account_info
        account = next(a for a in listed if a.email == user)
        inbox = next(f for f in account.folder_info if f.folder_name.upper() == "INBOX")
        self.receive(account.id, inbox.id)
        # The events tell when to look: a front end lists the folder on its events, not in a loop.
        while self.done_mails(account.id) < COUNT:
            if time.monotonic() - start > LONGEST:
                raise AssertionError("%s: %d announced stored" % (user, self.done_mails(account.id)))
            time.sleep(0.05)
        pause = 0.1
        while True:
            asked = time.monotonic()
            listed, whole = self.stored_whole(account.id, inbox.id)
            if whole == COUNT:
                break
            if listed > COUNT or time.monotonic() - start > LONGEST:
                raise AssertionError("%s: %d listed, %d stored whole" % (user, listed, whole))
            # Asked again at most about five times as often as one listing takes, so that the
            # asking costs little of the download.
            time.sleep(max(pause, 4 * (time.monotonic() - asked)))
        seconds = time.monotonic() - start
        self.last = (account.id, inbox.id)
        return seconds, process_cpu(self.pid) - cpu_before

    def resync(self):
        start = time.monotonic()
        stream = self.receive(*self.last)
        seconds = time.monotonic() - start
        if any(m.code == 3 for m in stream):
            raise AssertionError("the resync told new mails")
        return seconds


def attached(argv, service, user):
    """One service download with a tool attached to the service's threads; its seconds."""
    tool = subprocess.Popen(argv + ["-p", str(service.pid)], stderr=subprocess.DEVNULL)
    time.sleep(1)  # attached to every thread
    seconds, _ = service.download(user)
    tool.send_signal(2)
    tool.wait(timeout=120)
    return seconds


def strace_counts(service, user):
    """One service download under strace -f -c: the service's sync calls per 1,000 mails."""
    out = os.path.join(service.inst.root, "strace.txt")
    calls = ("fsync", "fdatasync", "sync_file_range", "syncfs", "msync")
    seconds = attached(["strace", "-f", "-c", "-o", out, "-e", "trace=" + ",".join(calls)], service, user)
    print("one download under strace: %.1f s" % seconds)
    with open(out) as f:
        text = f.read()
    print(text)
    for line in text.splitlines():
        fields = line.split()
        if fields and fields[-1] in calls:
            count = int(fields[3])  # % time, seconds, usecs/call, calls[, errors], name
            print("%-16s %d calls, %.1f per 1,000 mails" % (fields[-1], count, count * 1000.0 / COUNT))


def main():
    users = ["download%d@example.test" % r for r in range(ROUNDS)] + ["mbsync@example.test"]
    start_load = load()
    server = Server(users)
    service = ServiceSide(server, users[:-1])
    try:
        if STRACE:
            strace_counts(service, users[0])
            return 0
        if PERF:
            seconds = attached(["perf", "record", "-q", "-F", "999", "-g", "-o", PERF], service, users[0])
            print("one download under perf: %.1f s, profile in %s" % (seconds, PERF))
            return 0
        mbsync = MbsyncSide(service.inst.root, server, users[-1])
        megabytes = server.bytes / 1e6
        print("first download through the service over gRPC: %d mails, %.1f MB; %d cores, load %.1f at the "
              "start; %d rounds" % (COUNT, megabytes, len(os.sched_getaffinity(0)), start_load, ROUNDS))
        sys.stdout.flush()
        ours, ours_cpu, theirs, theirs_cpu, our_resyncs, their_resyncs, loads = [], [], [], [], [], [], []

        def ours_side(r):
            seconds, cpu = service.download(users[r])
            ours.append(seconds)
            ours_cpu.append(cpu)
            our_resyncs.append(service.resync())

        def their_side(r):
            seconds, cpu = mbsync.download()
            theirs.append(seconds)
            theirs_cpu.append(cpu)
            their_resyncs.append(mbsync.resync())

        sides = [ours_side, their_side]
        for r in range(ROUNDS):
            for k in range(2):
                # Each side starts with nothing of the other's (or of the set-up's) left to write back.
                os.sync()
                sides[(r + k) % 2](r)
            loads.append(load())
            if r == 0:
                first_peak_mb = memory_kb(service.pid, "VmHWM") // 1024
            print("round %d: plimo %.2f s (CPU %.2f ms/mail), mbsync %.2f s (CPU %.2f ms/mail), ratio %.2f; "
                  "resync plimo %.3f s, mbsync %.3f s; plimo RSS %d MB; load %.1f"
                  % (r + 1, ours[-1], 1000 * ours_cpu[-1] / COUNT, theirs[-1], 1000 * theirs_cpu[-1] / COUNT,
                     ours[-1] / theirs[-1], our_resyncs[-1], their_resyncs[-1],
                     memory_kb(service.pid, "VmRSS") // 1024, loads[-1]))
            sys.stdout.flush()
        a, b = statistics.median(ours), statistics.median(theirs)
        ratios = [o / t for o, t in zip(ours, theirs)]
        under = sum(1 for x in ratios if x <= GOAL)
        cpu_ms = 1000 * statistics.median(ours_cpu) / COUNT
        resync = statistics.median(our_resyncs) / statistics.median(their_resyncs)
        met = lambda ok: "met" if ok else "missed"  # noqa: E731
        print("load: %.1f at the start, %s after the rounds" % (start_load, ", ".join("%.1f" % x for x in loads)))
        print("medians: plimo %.2f s (%.1f MB/s), mbsync %.2f s (%.1f MB/s)" % (a, megabytes / a, b, megabytes / b))
        print("plimo / mbsync:  %.2f, at or under %.1f in %d of %d rounds (goal <= %.1f in at least 4 of 5: %s)"
              % (statistics.median(ratios), GOAL, under, ROUNDS, GOAL,
                 met(statistics.median(ratios) <= GOAL and under >= ROUNDS - 1)))
        print("plimo CPU/mail:  %.3f ms (goal <= %.2f: %s); mbsync %.3f ms"
              % (cpu_ms, CPU_GOAL_MS, met(cpu_ms <= CPU_GOAL_MS), 1000 * statistics.median(theirs_cpu) / COUNT))
        print("resync / mbsync: %.2f (goal <= %.1f: %s)" % (resync, RESYNC_GOAL, met(resync <= RESYNC_GOAL)))
        print("plimo memory:    %d MB at most through the first account's %d mails (goal <= %d: %s); %d MB "
              "resident at the end, %d MB at most (%d accounts)"
              % (first_peak_mb, COUNT, MEMORY_GOAL_MB, met(first_peak_mb <= MEMORY_GOAL_MB),
                 memory_kb(service.pid, "VmRSS") // 1024, memory_kb(service.pid, "VmHWM") // 1024, ROUNDS))
        return 0
    finally:
        service.stop()
        server.peers.stop()


if __name__ == "__main__":
    sys.exit(main())
