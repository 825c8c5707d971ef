"""The link proxy on its own, in front of a scripted loopback server: how ends and resets
cross a tunnel over no link, a delayed one and a rated one, and that a rated line is one
queue for all tunnels."""

import socket
import struct
import threading
import time

import pytest

import linkproxy

LINKS = {"none": {}, "delayed": {"rtt_ms": 20}, "rated": {"rtt_ms": 20, "down_mbit": 10}}


def _rst(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


class Server:
    """Answers the first line of each connection: "RST n" sends n bytes, then a reset;
    "SAY text" sends the text and closes; "ECHO" sends back what comes until the client's
    end; "WAIT" notes how the client ends; "BULK" sends without end. Stops after 60 s."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.ends = []
        self.stopped = threading.Event()
        self.deadline = time.monotonic() + 60
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.stopped.is_set() and time.monotonic() < self.deadline:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()
        self.sock.close()

    def _serve(self, conn):
        conn.settimeout(30)
        try:
            buf = b""
            while b"\n" not in buf:
                data = conn.recv(4096)
                if not data:
                    return
                buf += data
            cmd, rest = buf.split(b"\n", 1)
            word = cmd.split()
            if word[0] == b"RST":
                conn.sendall(b"r" * int(word[1]))
                time.sleep(0.1)
                _rst(conn)
                return
            if word[0] == b"SAY":
                conn.sendall(cmd[4:])
            elif word[0] == b"ECHO":
                while True:
                    if rest:
                        conn.sendall(rest)
                    rest = conn.recv(4096)
                    if not rest:
                        break
            elif word[0] == b"WAIT":
                try:
                    self.ends.append("eof" if conn.recv(4096) == b"" else "data")
                except ConnectionResetError:
                    self.ends.append("reset")
            elif word[0] == b"BULK":
                block = b"b" * 65536
                while not self.stopped.is_set():
                    conn.sendall(block)
        except OSError:
            pass
        finally:
            conn.close()

    def stop(self):
        self.stopped.set()


@pytest.fixture
def server():
    s = Server()
    yield s
    s.stop()


@pytest.fixture
def link_proxy(server, tmp_path):
    started = []

    def start(**link):
        p = linkproxy.LinkProxyProcess(server.port, str(tmp_path / f"proxy{len(started)}"),
                                       lifetime=60, **link)
        started.append(p)
        return p

    yield start
    for p in started:
        p.stop()


def _tunnel(proxy, first=b""):
    sock = socket.create_connection(("127.0.0.1", proxy.port), timeout=30)
    sock.sendall(b"CONNECT library.example:443 HTTP/1.1\r\nHost: library.example:443\r\n\r\n"
                 + first)
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        head += sock.recv(1)
    assert head.startswith(b"HTTP/1.1 200 "), head
    return sock


def _read_to_end(sock):
    """The bytes, then how the stream ended: "eof" or "reset"."""
    got = b""
    try:
        while True:
            data = sock.recv(65536)
            if not data:
                return got, "eof"
            got += data
    except ConnectionResetError:
        return got, "reset"


@pytest.mark.parametrize("link", LINKS.values(), ids=LINKS.keys())
def test_ends_and_resets_cross_the_tunnel_as_they_came(server, link_proxy, link):
    proxy = link_proxy(**link)
    # A reset by the site reaches the client as a reset, behind every byte sent before it.
    sock = _tunnel(proxy)
    sock.sendall(b"RST 50000\n")
    assert _read_to_end(sock) == (b"r" * 50000, "reset")
    sock.close()
    # Bytes the client sends right behind the CONNECT head are not lost; the site's end
    # reaches the client as an end.
    sock = _tunnel(proxy, b"SAY sent with the head\n")
    assert _read_to_end(sock) == (b"sent with the head", "eof")
    sock.close()
    # The client's reset and the client's end reach the site as they came.
    for end, want in ((_rst, ["reset"]), (socket.socket.close, ["reset", "eof"])):
        sock = _tunnel(proxy)
        sock.sendall(b"WAIT\n")
        time.sleep(0.1)
        end(sock)
        deadline = time.monotonic() + 10
        while len(server.ends) < len(want) and time.monotonic() < deadline:
            time.sleep(0.01)
        assert server.ends == want
    # Anything but CONNECT is refused, and the tunnel stays shut.
    sock = socket.create_connection(("127.0.0.1", proxy.port), timeout=30)
    sock.sendall(b"GET / HTTP/1.1\r\nHost: library.example\r\n\r\n")
    reply, end = _read_to_end(sock)
    assert reply.startswith(b"HTTP/1.1 405 ") and end == "eof"
    sock.close()
    tunnels = sorted(proxy.tunnels(), key=lambda t: t["id"])
    assert [t.get("host") for t in tunnels] == ["library.example:443"] * 4 + [None]
    assert [(t["up_bytes"], t["down_bytes"]) for t in tunnels] == [
        (10, 50000), (23, 18), (5, 0), (5, 0), (0, 0)]
    assert tunnels[4]["refused"] == "GET / HTTP/1.1"
    assert all(t["close"] >= t["open"] for t in tunnels)


def test_a_rated_line_is_one_queue_for_every_tunnel(server, link_proxy):
    # While one tunnel keeps the line's queue full, a small answer on another tunnel waits
    # behind that queue: one line shared first come first served, not a line per tunnel.
    rtt, mbit, queue_kb = 0.02, 10, 128
    proxy = link_proxy(rtt_ms=rtt * 1000, down_mbit=mbit, queue_kb=queue_kb)
    rate = mbit * 1e6 / 8
    bulk = _tunnel(proxy)
    bulk.sendall(b"BULK\n")
    drained = threading.Event()

    def drain():
        while not drained.is_set() and bulk.recv(65536):
            pass

    reader = threading.Thread(target=drain, daemon=True)
    reader.start()
    time.sleep(0.5)
    small = _tunnel(proxy)
    waits = []
    for _ in range(3):
        t0 = time.monotonic()
        small.sendall(b"ECHO\nping" if not waits else b"ping")
        got = b""
        while len(got) < 4:
            got += small.recv(16)
        waits.append(time.monotonic() - t0)
    server.stop()
    drained.set()
    small.close()
    bulk.shutdown(socket.SHUT_RDWR)  # wakes the reader, which close alone would not
    reader.join(10)
    bulk.close()
    # A queue kept full holds queue_kb of bytes; the reader may lag a little behind, so
    # half of that is the bound.
    queue_s = queue_kb * 1024 / rate
    assert min(waits) >= rtt + queue_s / 2, waits
    stats = proxy.stats()
    assert stats["down"]["busy_s"] == pytest.approx(stats["down"]["bytes"] / rate, rel=1e-3)
    assert stats["down"]["queue_wait_s"] > 0
