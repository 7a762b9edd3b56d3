"""A relay on loopback in front of a mail server's port, for tests that change what passes between
the service and the server."""

import socket
import threading


class LoopbackRelay:
    """Relays every connection made to `port` on to the server at (host, server_port). What passes is
    decided per chunk by forward(); a subclass sets its own fields before calling this constructor."""

    def __init__(self, host, server_port):
        self.target = (host, server_port)
        self.lock = threading.Lock()
        self.sockets = []
        self.listener = socket.create_server((host, 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def connection_state(self):
        """What the two directions of one connection share; passed to forward()."""
        return None

    def forward(self, data, from_client, state):
        """True passes the chunk on, False swallows it, None cuts the connection; bytes are passed on
        in its place."""
        return True

    def accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
                server = socket.create_connection(self.target)
            except OSError:
                return
            with self.lock:
                self.sockets += [client, server]
            pair = (client, server)
            state = self.connection_state()
            threading.Thread(target=self.pump, args=(client, server, pair, state, True), daemon=True).start()
            threading.Thread(target=self.pump, args=(server, client, pair, state, False), daemon=True).start()

    @staticmethod
    def close(pair):
        for s in pair:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def pump(self, source, sink, pair, state, from_client):
        while True:
            try:
                data = source.recv(65536)
            except OSError:
                data = b""
            if not data:
                self.close(pair)
                return
            verdict = self.forward(data, from_client, state)
            if verdict is None:
                self.close(pair)
                return
            if isinstance(verdict, bytes):
                data, verdict = verdict, True
            if not verdict or not data:
                continue
            try:
                sink.sendall(data)
            except OSError:
                return

    def stop(self):
        self.listener.close()
        with self.lock:
            for s in self.sockets:
                s.close()
