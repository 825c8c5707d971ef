#!/usr/bin/env python3
"""The CONNECT proxy of the test sites, optionally across a simulated access link.

Every CONNECT is tunnelled to one local port, whatever host was asked for, and
each tunnel is logged. Across a link, bytes take half the round trip each way,
and where a rate is set, the bytes of all tunnels in that direction leave one
after another, first come first served, as through one access line with a
bounded queue (a full queue stops reading, so the backlog moves into the
sender's socket, as it would in front of a real line).

Run on its own (for nginx, the benchmarks):

    linkproxy.py --target-port P --dir DIR [--rtt-ms 20] [--down-mbit 100] [--up-mbit N]
                 [--queue-kb 256] [--lifetime S]

prints one JSON line when ready ({"port", "tunnels_log"}), then serves until
--lifetime seconds have passed or its standard input (a pipe) closes. The line
"sync" on standard input is answered, once no tunnel is open any more (at most
2 s later), with one JSON line of counters: tunnels opened, open, and per
direction the bytes, the seconds the line was busy and the seconds bytes
waited in its queue.
"""

import argparse
import asyncio
import json
import os
import queue
import socket
import struct
import sys
import threading
import time

CHUNK = 64 * 1024
# Smaller pieces across a rated line, so that one piece holds the line only briefly.
RATED_CHUNK = 16 * 1024
# What asyncio's stream reader allowed for the CONNECT head, and how long it may take.
HEAD_LIMIT = 64 * 1024
HEAD_TIMEOUT = 30
_RESET = object()


class Link:
    """One direction of the access line: a rate shared by every tunnel, then half the RTT.

    Every tunnel's reader takes `lock` around admit, send and done_at, so that the pieces of
    all tunnels enter the line in the order they arrived."""

    def __init__(self, delay_s=0.0, rate=None, queue_bytes=256 * 1024):
        self.delay = delay_s
        self.rate = rate  # bytes per second, None: no limit
        self.queue_s = queue_bytes / rate if rate else 0.0
        self.free_at = 0.0
        self.bytes = 0
        self.busy = 0.0
        self.waited = 0.0
        self.pieces = 0
        self.lock = threading.Lock()

    @property
    def shaped(self):
        return self.delay > 0 or self.rate is not None

    def admit(self, now):
        """Seconds to hold off reading until the queue has room again."""
        if self.rate is None:
            return 0.0
        return max(0.0, self.free_at - now - self.queue_s)

    def send(self, n, now):
        """The moment n bytes that arrive now reach the far end."""
        self.bytes += n
        self.pieces += 1
        if self.rate is None:
            return now + self.delay
        start = max(now, self.free_at)
        tx = n / self.rate
        self.free_at = start + tx
        self.busy += tx
        self.waited += start - now
        return self.free_at + self.delay

    def done_at(self, now):
        """The moment an end of stream that arrives now reaches the far end, behind the
        bytes before it."""
        return max(now, self.free_at) + self.delay

    def stats(self):
        with self.lock:
            return {"bytes": self.bytes, "pieces": self.pieces, "busy_s": round(self.busy, 6),
                    "queue_wait_s": round(self.waited, 6)}


def _reset(sock):
    """Passes a reset on as a reset.

    Closing with a zero linger sends the RST, but only once no thread is inside a call on
    the socket any more; shutting its reading side first wakes the one reading it."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.shutdown(socket.SHUT_RD)
    except OSError:
        pass
    sock.close()


def _close(sock):
    """Ends both directions and wakes the thread reading the socket; the tunnel closes it
    once all its threads are done, so no thread ever calls a descriptor that was reused."""
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass


def stop_child(proc):
    """Ends a child that stops when its standard input closes, and closes its pipes."""
    import subprocess
    if proc.poll() is None:
        proc.stdin.close()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    for f in (proc.stdout, proc.stderr):
        f.close()


class Proxy:
    """Tunnels every CONNECT to target_port and logs each tunnel to DIR/tunnels.jsonl.

    Blocking sockets and threads: each direction of a tunnel has a thread that reads and
    stamps the pieces and, across a link, one that hands each on at its moment with a
    sleep of its own. So a piece is held for its time within a fraction of a millisecond,
    not until the next whole millisecond of a shared event loop's timer, and tunnels wait
    for one another only where they share a rated line."""

    def __init__(self, target_port, workdir, down=None, up=None, on_close=None):
        self.target_port = target_port
        # Called with a closed tunnel's site_conn and the moment it closed, in its thread.
        self.on_close = on_close
        self.down = down or Link()
        self.up = up or Link()
        self.log_path = os.path.join(workdir, "tunnels.jsonl")
        self.log = open(self.log_path, "a", buffering=1)
        self.seq = 0
        self.open = 0
        self.lock = threading.Lock()
        self.listener = None
        self.stopping = False

    def start(self):
        """Listens on a free loopback port and accepts in a thread of its own; returns the
        port."""
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(128)
        threading.Thread(target=self._accept, name="linkproxy-accept", daemon=True).start()
        return self.listener.getsockname()[1]

    def stop(self):
        """Stops accepting; open tunnels run on until the process ends."""
        self.stopping = True
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()

    def _accept(self):
        while not self.stopping:
            try:
                client, _ = self.listener.accept()
            except OSError:
                if not self.stopping:
                    time.sleep(0.01)  # out of descriptors, or an aborted connection
                continue
            threading.Thread(target=self.handle, args=(client,), daemon=True).start()

    def handle(self, client):
        with self.lock:
            self.seq += 1
            self.open += 1
            entry = {"id": self.seq, "open": time.monotonic()}
        upstream = None
        counts = {"up_bytes": 0, "down_bytes": 0}
        try:
            client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            head, early = self._head(client)
            line = head.split(b"\r\n", 1)[0].decode("latin-1")
            parts = line.split()
            if len(parts) != 3 or parts[0] != "CONNECT":
                client.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n"
                               b"Connection: close\r\n\r\n")
                entry["refused"] = line
                return
            entry["host"] = parts[1]
            upstream = socket.create_connection(("127.0.0.1", self.target_port))
            upstream.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            local = upstream.getsockname()
            entry["site_conn"] = f"{local[0]}:{local[1]}"
            client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            threads = (self._direction(client, upstream, self.up, counts, "up_bytes", early)
                       + self._direction(upstream, client, self.down, counts, "down_bytes"))
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        except (OSError, ValueError):
            pass
        finally:
            entry["close"] = time.monotonic()
            entry.update(counts)
            for s in (upstream, client):
                if s is not None:
                    s.close()
            # The entry is in the log before the tunnel stops counting as open, so whoever
            # waits for none to be open finds it there.
            with self.lock:
                self.log.write(json.dumps(entry) + "\n")
                self.open -= 1
            if self.on_close and "site_conn" in entry:
                self.on_close(entry["site_conn"], entry["close"])

    @staticmethod
    def _head(sock):
        """The CONNECT head, and whatever the client sent behind it."""
        deadline = time.monotonic() + HEAD_TIMEOUT
        buf = b""
        while b"\r\n\r\n" not in buf:
            if len(buf) > HEAD_LIMIT:
                raise ValueError("CONNECT head too long")
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("CONNECT head too slow")
            sock.settimeout(left)
            data = sock.recv(CHUNK)
            if not data:
                raise ConnectionError("closed within the CONNECT head")
            buf += data
        sock.settimeout(None)
        end = buf.index(b"\r\n\r\n") + 4
        return buf[:end], buf[end:]

    def _direction(self, src, dst, link, counts, key, early=b""):
        """The threads that carry src's bytes to dst."""
        if not link.shaped:
            return [threading.Thread(target=self._copy, args=(src, dst, counts, key, early),
                                     daemon=True)]
        pieces = queue.SimpleQueue()
        return [threading.Thread(target=self._read, args=(src, link, pieces, counts, key, early),
                                 daemon=True),
                threading.Thread(target=self._deliver, args=(pieces, dst), daemon=True)]

    @staticmethod
    def _read(src, link, pieces, counts, key, early):
        """Reads src, and queues each piece with the moment it reaches the far end."""
        size = RATED_CHUNK if link.rate else CHUNK
        data = early
        while True:
            if not data:
                with link.lock:
                    hold = link.admit(time.monotonic())
                if hold > 0:
                    time.sleep(hold)
                try:
                    data = src.recv(size)
                except ConnectionResetError:
                    pieces.put((time.monotonic() + link.delay, _RESET))
                    return
                except OSError:
                    data = b""
            with link.lock:
                now = time.monotonic()
                at = link.send(len(data), now) if data else link.done_at(now)
            pieces.put((at, data))
            if not data:
                return
            counts[key] += len(data)
            data = b""

    @staticmethod
    def _deliver(pieces, dst):
        """Hands each queued piece on to dst at its moment."""
        while True:
            at, data = pieces.get()
            wait = at - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            if data is _RESET:
                _reset(dst)
                return
            if not data:
                break
            try:
                dst.sendall(data)
            except OSError:
                break
        _close(dst)

    @staticmethod
    def _copy(src, dst, counts, key, early):
        """No link: bytes go on as they come."""
        data = early
        while True:
            if data:
                counts[key] += len(data)
                try:
                    dst.sendall(data)
                except OSError:
                    break
            try:
                data = src.recv(CHUNK)
            except ConnectionResetError:
                _reset(dst)
                return
            except OSError:
                break
            if not data:
                break
        _close(dst)

    def stats(self):
        return {"tunnels": self.seq, "open": self.open, "down": self.down.stats(),
                "up": self.up.stats()}


def mbit(value):
    """Megabits per second as bytes per second (None stays None)."""
    return None if value is None else value * 1e6 / 8


def watch_stdin(loop, stop, on_line):
    """Calls on_line for each line on standard input and sets stop when it closes.

    Only a pipe tells us our parent went away; a terminal or /dev/null does not."""
    import stat
    try:
        mode = os.fstat(0).st_mode
    except OSError:
        return
    if not (stat.S_ISFIFO(mode) or stat.S_ISSOCK(mode)):
        return

    def wait():
        # Plain reads of the descriptor: a thread still blocked in the buffered reader of
        # sys.stdin when the process ends (its lifetime over) aborts the interpreter.
        pending = b""
        try:
            while True:
                chunk = os.read(0, 4096)
                if not chunk:
                    break
                pending += chunk
                while b"\n" in pending:
                    line, pending = pending.split(b"\n", 1)
                    loop.call_soon_threadsafe(on_line, line.strip().decode("latin-1"))
        except OSError:
            pass
        loop.call_soon_threadsafe(stop.set)

    threading.Thread(target=wait, daemon=True).start()


async def _serve(args):
    half = args.rtt_ms / 2000
    queue = int(args.queue_kb * 1024)
    proxy = Proxy(args.target_port, args.dir,
                  down=Link(half, mbit(args.down_mbit), queue),
                  up=Link(half, mbit(args.up_mbit), queue))
    loop = asyncio.get_running_loop()
    stop = asyncio.Event()

    async def sync():
        deadline = time.monotonic() + 2
        while proxy.open and time.monotonic() < deadline:
            await asyncio.sleep(0.01)
        sys.stdout.write(json.dumps(proxy.stats()) + "\n")
        sys.stdout.flush()

    def on_line(line):
        if line == "sync":
            asyncio.ensure_future(sync())

    watch_stdin(loop, stop, on_line)
    loop.call_later(args.lifetime, stop.set)
    port = proxy.start()
    sys.stdout.write(json.dumps({"port": port, "tunnels_log": proxy.log_path}) + "\n")
    sys.stdout.flush()
    try:
        await stop.wait()
    finally:
        proxy.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--target-port", type=int, required=True)
    ap.add_argument("--dir", required=True, help="directory for tunnels.jsonl")
    ap.add_argument("--rtt-ms", type=float, default=0.0, help="round-trip time added")
    ap.add_argument("--down-mbit", type=float, help="shared rate towards the client")
    ap.add_argument("--up-mbit", type=float, help="shared rate towards the server")
    ap.add_argument("--queue-kb", type=float, default=256, help="queue of a rated line")
    ap.add_argument("--lifetime", type=float, default=600, help="seconds before stopping")
    args = ap.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    # A thread whose piece is due waits at most this long for the interpreter lock,
    # should another thread be running Python code rather than waiting in a socket call.
    sys.setswitchinterval(0.0002)
    try:
        asyncio.run(_serve(args))
    except KeyboardInterrupt:
        pass


class LinkProxyProcess:
    """Starts linkproxy.py as a child process and talks to it through its pipes."""

    def __init__(self, target_port, workdir, rtt_ms=0.0, down_mbit=None, up_mbit=None,
                 queue_kb=256, lifetime=600):
        import subprocess
        os.makedirs(workdir, exist_ok=True)
        cmd = [sys.executable, os.path.abspath(__file__), "--target-port", str(target_port),
               "--dir", workdir, "--rtt-ms", str(rtt_ms), "--queue-kb", str(queue_kb),
               "--lifetime", str(lifetime)]
        if down_mbit:
            cmd += ["--down-mbit", str(down_mbit)]
        if up_mbit:
            cmd += ["--up-mbit", str(up_mbit)]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        line = self.proc.stdout.readline()
        if not line:
            err = self.proc.stderr.read().decode(errors="replace")
            self.proc.wait()
            raise RuntimeError(f"link proxy did not start: {err}")
        info = json.loads(line)
        self.port = info["port"]
        self.url = f"http://127.0.0.1:{self.port}"
        self.tunnels_log = info["tunnels_log"]

    def stats(self):
        """The counters, once every tunnel has closed (or 2 s have passed)."""
        self.proc.stdin.write(b"sync\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def tunnels(self):
        self.stats()
        with open(self.tunnels_log) as f:
            return [json.loads(line) for line in f if line.strip()]

    def stop(self):
        stop_child(self.proc)


if __name__ == "__main__":
    main()
