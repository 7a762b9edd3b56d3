"""What the RPC server allows one client: its threads, descriptors, streams and metadata are bounded,
and a greedy or hostile client leaves the others served."""

import resource
import threading
import time
import unittest

import plimo_harness as h
from plimo_harness import grpc

import plimo_test_hooks_pb2 as hooks_pb2
import plimo_test_hooks_pb2_grpc as hooks_grpc

import rpc_flood

SCHEMA_UNARY = "/GRPC.SystemManager/test"
LIMITS_LINE = "RPC server limits: %d threads, 1024 MiB, 128 streams per connection, 16384 bytes of metadata"


# While the handler threads a flood took are given back, a call may be refused as RESOURCE_EXHAUSTED
# (the bound at work) or, on a loaded machine (the sanitizer builds), not be answered within its own
# deadline while the service works off the flood.
PASSING = (grpc.StatusCode.RESOURCE_EXHAUSTED, grpc.StatusCode.DEADLINE_EXCEEDED)


# Longer than any wait of the tests: a stream that is cancelled here never meets its deadline.
STREAM_DEADLINE = 600
WAIT_SECONDS = 240


class HeldStreams:
    """Streams of the Hold hook, each read on a thread of its own: those whose handler sent the
    first message (held, in that order) and the codes of those that ended without one."""

    def __init__(self, streams):
        self.streams = streams
        self.held = []
        self.errors = []
        self.changed = threading.Condition()
        for stream in streams:
            threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        try:
            next(stream)
            outcome = self.held
            item = stream
        except grpc.RpcError as error:
            outcome = self.errors
            item = error.code()
        with self.changed:
            outcome.append(item)
            self.changed.notify_all()

    def settled(self):
        return len(self.held) + len(self.errors)

    def wait_until(self, condition, what):
        with self.changed:
            if not self.changed.wait_for(condition, WAIT_SECONDS):
                raise AssertionError("no %s within %d s: %d held, %d ended %s" % (
                    what, WAIT_SECONDS, len(self.held), len(self.errors), sorted(set(self.errors))))

    def cancel_all(self):
        for stream in self.streams:
            stream.cancel()


def answered_again(test, channel, seconds=60):
    """Ordinary rpcs must answer again once a flood is over."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            return test.ordinary_rpcs_answer(channel)
        except grpc.RpcError as error:
            if error.code() not in PASSING or time.monotonic() > deadline:
                raise
        except AssertionError as error:
            if "RESOURCE_EXHAUSTED" not in str(error) or time.monotonic() > deadline:
                raise
        time.sleep(0.1)


class LimitsTestCase(unittest.TestCase):
    def serve(self, env=None):
        self.inst = h.Installation(hooks=True)
        self.addCleanup(self.inst.cleanup)
        self.process = self.inst.serve(env=env)
        self.stub = hooks_grpc.TestHooksStub(self.process.channel())
        return self.process

    def ordinary_rpcs_answer(self, channel):
        stub = hooks_grpc.TestHooksStub(channel)
        self.assertEqual(stub.Echo(hooks_pb2.Blob(data=b"ping"), timeout=10).data, b"ping")
        self.assertEqual(channel.unary_unary(SCHEMA_UNARY)(b"", timeout=10), b"")

    def infos(self):
        return h.messages(self.inst.log_records(), "INFO")


class RpcLimitsTest(LimitsTestCase):
    def test_ordinary_rpcs_answer_while_32_streams_are_open(self):
        self.serve()
        streams = [self.stub.Hold(hooks_pb2.Blob(data=b"%d" % i), timeout=120) for i in range(32)]
        try:
            # The first message of each shows that its handler runs, holding a thread, and stays.
            self.assertEqual([next(s).data for s in streams], [b"%d" % i for i in range(32)])
            self.ordinary_rpcs_answer(self.process.channel())
            fresh = grpc.insecure_channel(self.process.address)
            self.addCleanup(fresh.close)
            self.ordinary_rpcs_answer(fresh)
            self.assertTrue(all(s.is_active() for s in streams))
        finally:
            for s in streams:
                s.cancel()

    def test_streams_past_the_thread_limit_wait_and_the_service_goes_on(self):
        self.serve(env={"PLIMO_RPC_MAX_THREADS": "256"})
        pid = self.process.popen.pid
        channels = [grpc.insecure_channel(self.process.address) for _ in range(3)]
        for channel in channels:
            self.addCleanup(channel.close)
        # 300 streams over three connections (each below the per-connection stream limit). None
        # ends on its own while the test runs: each holds its handler's thread until cancelled here.
        streams = [hooks_grpc.TestHooksStub(channel).Hold(hooks_pb2.Blob(data=b"x"), timeout=STREAM_DEADLINE)
                   for channel in channels for _ in range(100)]
        flood = HeldStreams(streams)
        self.addCleanup(flood.cancel_all)

        def within_bounds(cancelled):
            # A stream that got its handler and was not cancelled still holds the handler's thread.
            self.assertLessEqual(len(flood.held) - cancelled, 256)
            self.assertLessEqual(rpc_flood.status_of(pid)["Threads"], 256 + 64)

        # Many handlers at once, and the service's threads stay bounded while they hold theirs.
        flood.wait_until(lambda: len(flood.held) > 32, "33 streams holding a handler")
        within_bounds(0)
        # Those past the thread limit waited for a handler rather than being dropped: each gets one
        # as soon as the streams served before it end. Cancelled as they get it, every stream is
        # served in turn (a refusal is the bound at work too).
        cancelled = 0
        while True:
            flood.wait_until(lambda: len(flood.held) > cancelled or flood.settled() == len(streams),
                             "another stream served or refused")
            within_bounds(cancelled)
            served = flood.held[cancelled:]
            for stream in served:
                stream.cancel()
            cancelled += len(served)
            if flood.settled() == len(streams) and cancelled == len(flood.held):
                break
        self.assertEqual([code for code in flood.errors if code != grpc.StatusCode.RESOURCE_EXHAUSTED], [])
        answered_again(self, self.process.channel())

    def test_thread_setting(self):
        for setting, threads, warning in [(None, 512, None), ("300", 300, None),
                                          ("8", 256, "PLIMO_RPC_MAX_THREADS 8 is below the least the "
                                                     "server needs; 256 threads"),
                                          ("many", 512, "PLIMO_RPC_MAX_THREADS \"many\" is not a thread "
                                                        "count; 512 threads")]:
            with self.subTest(setting=setting):
                self.serve(env=None if setting is None else {"PLIMO_RPC_MAX_THREADS": setting})
                self.assertIn(LIMITS_LINE % threads, self.infos())
                warnings = h.messages(self.inst.log_records(), "WARN")
                if warning is not None:
                    self.assertIn(warning, warnings)
                self.process.kill()

    def test_open_file_soft_limit_is_raised_to_the_hard_limit(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard <= 1024:
            self.skipTest("the hard limit leaves nothing to raise")
        resource.setrlimit(resource.RLIMIT_NOFILE, (1024, hard))
        try:
            process = self.serve()  # inherits the lowered soft limit
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        with open("/proc/%d/limits" % process.popen.pid) as f:
            line = next(line for line in f if line.startswith("Max open files"))
        self.assertEqual(line.split()[3:5], [str(hard), str(hard)])
        self.assertIn("open file limit raised from 1024 to %d" % hard, self.infos())

    def test_oversized_metadata_is_refused_and_the_service_goes_on(self):
        self.serve()
        with self.assertRaises(grpc.RpcError):
            self.stub.Echo(hooks_pb2.Blob(data=b"x"), metadata=[("x-padding", "a" * 64 * 1024)], timeout=10)
        # The service may end that connection with the call: the next client connects anew.
        fresh = grpc.insecure_channel(self.process.address)
        self.addCleanup(fresh.close)
        self.ordinary_rpcs_answer(fresh)


class HostileClientTest(LimitsTestCase):
    """Floods of one raw HTTP/2 connection that acknowledges the service's settings, bounded in
    size. Left to the library's defaults, the same floods took the service to several GB and
    thousands of threads."""

    STREAMS = 20000

    def rss_mb(self):
        return rpc_flood.status_of(self.process.popen.pid)["VmRSS"]

    def flood(self, mode):
        port = int(self.process.address.rsplit(":", 1)[1])
        sock = rpc_flood.handshake(port)
        try:
            return rpc_flood.flood_streams(sock, port, mode, self.STREAMS, time.monotonic() + 20,
                                           threading.Event())
        finally:
            sock.close()

    def test_streams_past_the_limit_end_the_connection(self):
        self.serve()
        before = self.rss_mb()
        for mode in ("headers", "call"):
            with self.subTest(mode=mode):
                sent, error = self.flood(mode)
                self.assertEqual(error, "connection closed by the service")
                self.assertLess(sent, self.STREAMS)
                answered_again(self, self.process.channel())
                self.assertLess(self.rss_mb() - before, 100)

    def test_streams_reset_at_once_take_no_more_than_the_thread_limit(self):
        # Each stream ends at once, so the stream limit never applies: only the thread and memory
        # quota bound what the calls take while they last.
        self.serve()
        self.flood("reset")
        self.assertLessEqual(rpc_flood.status_of(self.process.popen.pid)["Threads"], 512 + 64)
        answered_again(self, self.process.channel())
        fresh = grpc.insecure_channel(self.process.address)
        self.addCleanup(fresh.close)
        answered_again(self, fresh)
        self.assertIsNone(self.process.popen.poll())


if __name__ == "__main__":
    unittest.main()
