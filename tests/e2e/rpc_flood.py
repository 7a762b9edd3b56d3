#!/usr/bin/python3
"""Hostile-client probe of the RPC server, on loopback only and bounded in count and time.

Floods one running service with HTTP/2 HEADERS frames on a single connection (or with many idle
connections) and samples, while it lasts and for a while afterwards, the service's resident memory,
its thread count and whether an ordinary rpc from a separate, well-behaved client still answers.
Prints one JSON line of figures.

    rpc_flood.py --pid PID --port PORT [--mode headers|call|reset|connections] [--streams N]
                 [--seconds S] [--recover S] [--rss-limit-mb MB]

Modes (each with the service's SETTINGS acknowledged, or with --no-ack never):
       headers  HEADERS frames that open streams and never end them;
       call     HEADERS plus an empty request message: whole calls whose answers are never read;
       reset    HEADERS followed at once by RST_STREAM (CANCEL);
       connections  N plain connections that finish the HTTP/2 handshake and then stay idle.
The flood stops at N streams, after S seconds, or when the service's memory passes the limit
(the service is then left to the caller, who should end it). Threads are not bounded here: a service
without a thread limit can start thousands and take the machine's whole process-id space, so run such
a service in a pids cgroup of its own.
"""

import argparse
import json
import os
import resource
import socket
import struct
import sys
import threading
import time

import grpc

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
PROBE_METHOD = "/GRPC.SystemManager/getSpamStatus"  # unary; any status the service sends counts
HOST = "127.0.0.1"


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def literal(name, value):
    """An HPACK literal header field without indexing, plain (not Huffman) strings."""
    name, value = name.encode(), value.encode()
    assert len(name) < 127 and len(value) < 127
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


def request_headers(port, path):
    return b"".join(literal(n, v) for n, v in [
        (":method", "POST"), (":scheme", "http"), (":path", path),
        (":authority", "%s:%d" % (HOST, port)), ("content-type", "application/grpc"), ("te", "trailers")])


def handshake(port, acknowledge=True):
    """Connects and sends the preface with empty SETTINGS; with acknowledge, waits for the service's
    SETTINGS and acknowledges them, as an honest client does (the limits they carry bind a client
    only from then on)."""
    sock = socket.create_connection((HOST, port), timeout=5)
    sock.sendall(PREFACE + frame(4, 0, 0))
    if acknowledge:
        received = b""
        while True:
            while len(received) >= 9:
                length = int.from_bytes(received[:3], "big")
                kind, flags = received[3], received[4]
                if kind == 4 and not flags & 1:
                    sock.sendall(frame(4, 1, 0))
                    return sock
                received = received[9 + length:]
            chunk = sock.recv(65536)
            if not chunk:
                raise OSError("closed before its SETTINGS")
            received += chunk
    return sock


def status_of(pid):
    figures = {}
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                key, _, value = line.partition(":")
                if key in ("VmRSS", "VmHWM"):
                    figures[key] = int(value.split()[0]) // 1024  # MiB
                elif key == "Threads":
                    figures[key] = int(value)
    except OSError:
        return None
    return figures


class Prober:
    """Calls the probe rpc again and again from its own connection; remembers the answers."""

    def __init__(self, port, timeout):
        self.channel = grpc.insecure_channel("%s:%d" % (HOST, port))
        self.call = self.channel.unary_unary(PROBE_METHOD)
        self.timeout = timeout
        self.answers = []  # (time, answered)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def once(self):
        try:
            self.call(b"", timeout=self.timeout)
            return True
        except grpc.RpcError as error:
            return error.code() not in (grpc.StatusCode.DEADLINE_EXCEEDED, grpc.StatusCode.UNAVAILABLE)

    def run(self):
        while not self.stop.is_set():
            self.answers.append((time.monotonic(), self.once()))
            time.sleep(0.2)


def flood_streams(sock, port, mode, streams, deadline, over_limit):
    headers = request_headers(port, PROBE_METHOD)
    empty_message = b"\x00\x00\x00\x00\x00"
    sock.settimeout(1.0)
    sent = 0
    stream = 1
    batch = []
    while sent < streams and time.monotonic() < deadline and not over_limit.is_set():
        if mode == "call":
            batch.append(frame(1, 0x4, stream, headers) + frame(0, 0x1, stream, empty_message))
        elif mode == "reset":
            batch.append(frame(1, 0x4, stream, headers) + frame(3, 0, stream, struct.pack(">I", 8)))
        else:
            batch.append(frame(1, 0x4, stream, headers))
        stream += 2
        sent += 1
        if len(batch) == 100 or sent == streams:
            data = b"".join(batch)
            batch = []
            while data and time.monotonic() < deadline and not over_limit.is_set():
                try:
                    data = data[sock.send(data):]
                except socket.timeout:
                    continue  # the service stopped reading; keep trying until the deadline
                except OSError:
                    return sent, "connection closed by the service"
    return sent, None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--mode", default="headers", choices=["headers", "call", "reset", "connections"])
    parser.add_argument("--streams", type=int, default=200000)
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--recover", type=float, default=20)
    parser.add_argument("--rss-limit-mb", type=int, default=3072)
    parser.add_argument("--probe-timeout", type=float, default=2)
    parser.add_argument("--no-ack", action="store_true", help="never acknowledge the service's SETTINGS")
    args = parser.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    over_limit = threading.Event()
    samples = []
    sampling = threading.Event()

    def sample():
        while not sampling.is_set():
            figures = status_of(args.pid)
            if figures is None:
                return
            samples.append((time.monotonic(), figures))
            if figures.get("VmRSS", 0) > args.rss_limit_mb:
                over_limit.set()
            time.sleep(0.2)

    sampler = threading.Thread(target=sample, daemon=True)
    prober = Prober(args.port, args.probe_timeout)
    before = status_of(args.pid)
    answered_before = prober.once()
    sampler.start()
    prober.thread.start()

    start = time.monotonic()
    deadline = start + args.seconds
    sockets = []
    error = None
    if args.mode == "connections":
        sent = 0
        while sent < args.streams and time.monotonic() < deadline and not over_limit.is_set():
            try:
                sockets.append(handshake(args.port, not args.no_ack))
                sent += 1
            except OSError as e:
                error = "connection %d: %s" % (sent + 1, e)
                break
        # Hold them a moment so that the probe runs against the full set.
        time.sleep(min(3.0, max(0.0, deadline - time.monotonic())))
    else:
        sock = handshake(args.port, not args.no_ack)
        sockets.append(sock)
        sent, error = flood_streams(sock, args.port, args.mode, args.streams, deadline, over_limit)
        time.sleep(min(3.0, max(0.0, deadline - time.monotonic())))
    fresh = Prober(args.port, args.probe_timeout)
    fresh_during = fresh.once()
    fresh.channel.close()
    flood_end = time.monotonic()
    for s in sockets:
        s.close()

    recovered_at = None
    recover_deadline = flood_end + args.recover
    while time.monotonic() < recover_deadline and status_of(args.pid) is not None:
        if prober.answers and prober.answers[-1][0] > flood_end and prober.answers[-1][1]:
            recovered_at = prober.answers[-1][0]
            break
        time.sleep(0.2)
    time.sleep(1.0)
    # A new connection too: a listener that gave up accepting answers only the connections it had.
    fresh = Prober(args.port, args.probe_timeout)
    fresh_answered = fresh.once()
    fresh.channel.close()
    after = status_of(args.pid)
    sampling.set()
    prober.stop.set()
    prober.thread.join(timeout=args.probe_timeout + 1)

    during = [a for t, a in prober.answers if start <= t <= flood_end]
    peak_rss = max((f.get("VmRSS", 0) for _, f in samples), default=0)
    peak_threads = max((f.get("Threads", 0) for _, f in samples), default=0)
    print(json.dumps({
        "mode": args.mode, "acknowledged": not args.no_ack, "sent": sent, "flood_seconds": round(flood_end - start, 1), "error": error,
        "service_alive": after is not None, "rss_limit_hit": over_limit.is_set(),
        "rss_mb_before": before and before.get("VmRSS"), "threads_before": before and before.get("Threads"),
        "peak_rss_mb": peak_rss, "peak_threads": peak_threads,
        "rss_mb_after": after and after.get("VmRSS"), "threads_after": after and after.get("Threads"),
        "answered_before": answered_before,
        "probes_during": len(during), "answered_during": sum(1 for a in during if a),
        "new_connection_answers_during": fresh_during, "new_connection_answers_after": fresh_answered,
        "recovered_seconds_after_flood": None if recovered_at is None else round(recovered_at - flood_end, 1),
    }))
    sys.stdout.flush()
    os._exit(0)  # the probe channel's threads need not be waited for


if __name__ == "__main__":
    main()
