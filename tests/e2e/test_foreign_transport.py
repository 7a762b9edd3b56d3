"""Another local user's connection is closed before the RPC transport reads a byte of it: a hostile
HTTP/2 client of another user spends none of the service's memory, and a flood of such connections
writes only a few log lines.

Another user's process is a Python child started as `nobody` (the tests run as root; without root
they are skipped). Sizes scale with PLIMO_TEST_SCALE."""

import json
import os
import re
import select
import subprocess
import time
import unittest

import plimo_harness as h

import account_manager_pb2
import account_manager_pb2_grpc
import common_pb2
from test_local_users import NOBODY, as_nobody

TIMEOUT = 30
# A little slack over the bound itself: the service's own figures move by a few MB at rest.
RSS_SLACK_MB = 50
# How long the service's memory is watched after a flood: a service that takes a flood's streams
# grows for seconds after the last one came.
SETTLE_SECONDS = 5


def scaled(base):
    try:
        scale = float(os.environ.get("PLIMO_TEST_SCALE", "1"))
    except ValueError:
        scale = 1.0
    return max(1, int(base * scale)) if 0 < scale < 1e6 else base


# Shared by both children: HTTP/2 framing with plain HPACK literals, raw sockets only.
HTTP2 = r"""
import json, socket, struct, sys
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
PATH = "/GRPC.AccountManager/GetAccountList"

def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload

def literal(name, value):
    name, value = name.encode(), value.encode()
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value

def headers(port):
    return b"".join(literal(n, v) for n, v in [
        (":method", "POST"), (":scheme", "http"), (":path", PATH), (":authority", "127.0.0.1:%d" % port),
        ("content-type", "application/grpc"), ("te", "trailers")])

def connect(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    # Closed with a reset, so that a flood of connections leaves no port of this side waiting.
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    return sock
"""

# Never acknowledges the service's SETTINGS, so that none of its limits binds this client, and opens
# stream after stream, each with a request announcing a 4 MB message that never comes. Then waits
# (a minute at most) for the service to close the connection. Prints how many streams it sent, how
# many bytes the service sent it and whether the service closed it.
STREAM_FLOOD = HTTP2 + r"""
port, streams = int(sys.argv[1]), int(sys.argv[2])
request = headers(port)
announce = b"\x00" + struct.pack(">I", 4 * 1024 * 1024)
sock, sent, error, batch, received, closed = None, 0, None, [], 0, False
try:
    # A reset can come before connect() has returned.
    sock = connect(port)
    sock.sendall(PREFACE + frame(4, 0, 0))
    for stream in range(1, 2 * streams, 2):
        batch.append(frame(1, 0x4, stream, request) + frame(0, 0, stream, announce))
        if len(batch) == 100 or stream == 2 * streams - 1:
            sock.sendall(b"".join(batch))
            sent += len(batch)
            batch = []
except OSError as e:
    error = str(e)
    closed = isinstance(e, ConnectionResetError) and sock is None
try:
    while sock is not None and not closed:
        sock.settimeout(60)
        chunk = sock.recv(65536)
        if not chunk:
            closed = True
            break
        received += len(chunk)
except ConnectionResetError:
    closed = True
except OSError:
    pass
print(json.dumps({"sent": sent, "error": error, "received": received, "closed": closed}), flush=True)
"""

# Connection after connection, each with a whole call; counts the connections and the bytes the
# service sent on them before it closed them (or answered the call).
CONNECTION_FLOOD = HTTP2 + r"""
port, count = int(sys.argv[1]), int(sys.argv[2])
request = headers(port)
answered, received, errors = 0, 0, 0
for _ in range(count):
    try:
        sock = connect(port)
        sock.sendall(PREFACE + frame(4, 0, 0) + frame(1, 0x4, 1, request) + frame(0, 1, 1, b"\x00" * 5))
        data = b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
            # Up to the trailers of stream 1: the call was answered.
            at, done = 0, False
            while len(data) - at >= 9:
                length = int.from_bytes(data[at:at + 3], "big")
                if data[at + 3] == 1 and data[at + 4] & 1 and data[at + 5:at + 9] == b"\x00\x00\x00\x01":
                    done = True
                at += 9 + length
            if done:
                answered += 1
                break
        received += len(data)
        sock.close()
    except ConnectionResetError:
        pass
    except OSError:
        errors += 1
print(json.dumps({"answered": answered, "received": received, "errors": errors}), flush=True)
"""


def rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise AssertionError("no VmRSS for %d" % pid)


class ForeignTransportCase(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to run a client as another user")
        self.inst = h.Installation()
        self.addCleanup(self.inst.cleanup)
        self.process = self.inst.serve()
        self.port = int(self.process.address.rsplit(":", 1)[1])
        self.accounts = account_manager_pb2_grpc.AccountManagerStub(self.process.channel())

    def own_call_served(self):
        """Whether the owner's own call is answered; its failure code otherwise."""
        try:
            answer = self.accounts.GetAccountList(common_pb2.NullParam(), timeout=TIMEOUT)
        except h.grpc.RpcError as error:
            return error.code().name
        return isinstance(answer, account_manager_pb2.AccountResponseResult)


class ForeignStreamFloodTest(ForeignTransportCase):
    def test_an_unacknowledged_stream_flood_of_another_user_spends_no_memory(self):
        self.assertIs(self.own_call_served(), True)
        pid = self.process.popen.pid
        before = rss_mb(pid)
        streams = scaled(10000)
        flood = as_nobody(["/usr/bin/python3", "-c", STREAM_FLOOD, str(self.port), str(streams)],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(flood.kill)
        # The owner is called while the flood is sent and for a few seconds after it ended: what the
        # transport takes for such streams it takes while it works through them.
        peak, answers, ended = before, [], None
        while ended is None or time.monotonic() < ended + SETTLE_SECONDS:
            answers.append(self.own_call_served())
            peak = max(peak, rss_mb(pid))
            if ended is None and select.select([flood.stdout], [], [], 0.2)[0]:
                ended = time.monotonic()
            elif ended is not None:
                time.sleep(0.2)
        out, err = flood.communicate(timeout=TIMEOUT * 3)
        self.assertEqual(flood.returncode, 0, err.decode(errors="replace"))
        report = json.loads(out)
        after = rss_mb(pid)
        print("\nstream flood of %d streams as nobody: %s; RSS %.0f MB before, %.0f MB peak, %.0f MB after; "
              "owner's calls: %s" % (streams, report, before, peak, after,
                                     [a for a in answers if a is not True] or "all served"))
        # The service closed the connection without a byte of HTTP/2: gRPC never had it.
        self.assertEqual((report["received"], report["closed"]), (0, True))
        self.assertEqual([a for a in answers if a is not True], [])
        self.assertIs(self.own_call_served(), True)
        self.assertLess(peak - before, RSS_SLACK_MB)
        self.assertLess(after - before, RSS_SLACK_MB)
        self.assertIsNone(self.process.popen.poll())


class ForeignConnectionFloodTest(ForeignTransportCase):
    REFUSED = re.compile(r"^connection from 127\.0\.0\.1:\d+ refused: the caller runs as uid %d, this service as "
                         r"uid %d$" % (NOBODY, os.geteuid()))

    def test_refused_connections_of_another_user_write_a_bounded_log(self):
        self.assertIs(self.own_call_served(), True)
        log = self.inst.log_path()
        size_before = os.path.getsize(log)
        count = scaled(20000)
        started = time.monotonic()
        flood = as_nobody(["/usr/bin/python3", "-c", CONNECTION_FLOOD, str(self.port), str(count)],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = flood.communicate(timeout=TIMEOUT * 10)
        self.assertEqual(flood.returncode, 0, err.decode(errors="replace"))
        result = json.loads(out)
        self.assertIs(self.own_call_served(), True)
        grown = os.path.getsize(log) - size_before
        print("\n%d connections of nobody in %.1f s: %s; %d bytes of log"
              % (count, time.monotonic() - started, result, grown))
        # Every connection closed before the service sent (or read) anything of HTTP/2.
        self.assertEqual(result, {"answered": 0, "received": 0, "errors": 0})
        # 100 KB for 100,000 connections.
        self.assertLess(grown, count)
        refusals = [m for m in h.messages(self.inst.log_records(), "WARN") if self.REFUSED.match(m)]
        self.assertGreaterEqual(len(refusals), 1)
        self.assertLessEqual(len(refusals), 10)
        self.assertIsNone(self.process.popen.poll())


if __name__ == "__main__":
    unittest.main()
