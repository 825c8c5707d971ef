#!/usr/bin/python3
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
import socket
import struct
import sys
import threading
import time

CHUNK = 64 * 1024
# Smaller pieces across a rated line, so that one piece holds the line only briefly.
RATED_CHUNK = 16 * 1024
_RESET = object()


class Link:
    """One direction of the access line: a rate shared by every tunnel, then half the RTT."""

    def __init__(self, delay_s=0.0, rate=None, queue_bytes=256 * 1024):
        self.delay = delay_s
        self.rate = rate  # bytes per second, None: no limit
        self.queue_s = queue_bytes / rate if rate else 0.0
        self.free_at = 0.0
        self.bytes = 0
        self.busy = 0.0
        self.waited = 0.0
        self.pieces = 0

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

    def stats(self):
        return {"bytes": self.bytes, "pieces": self.pieces, "busy_s": round(self.busy, 6),
                "queue_wait_s": round(self.waited, 6)}


def _reset(dst):
    """Passes a reset on as a reset."""
    sock = dst.get_extra_info("socket")
    if sock is not None:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    dst.transport.abort()


def _close(dst):
    if not dst.is_closing():
        try:
            dst.close()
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
    """Tunnels every CONNECT to target_port and logs each tunnel to DIR/tunnels.jsonl."""

    def __init__(self, target_port, workdir, down=None, up=None):
        self.target_port = target_port
        self.down = down or Link()
        self.up = up or Link()
        self.log_path = os.path.join(workdir, "tunnels.jsonl")
        self.log = open(self.log_path, "a", buffering=1)
        self.seq = 0
        self.open = 0

    async def handle(self, reader, writer):
        self.seq += 1
        self.open += 1
        entry = {"id": self.seq, "open": time.monotonic()}
        upstream = None
        counts = {"up_bytes": 0, "down_bytes": 0}
        try:
            head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 30)
            line = head.split(b"\r\n", 1)[0].decode("latin-1")
            parts = line.split()
            if len(parts) != 3 or parts[0] != "CONNECT":
                writer.write(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n"
                             b"Connection: close\r\n\r\n")
                entry["refused"] = line
                return
            entry["host"] = parts[1]
            up_reader, upstream = await asyncio.open_connection("127.0.0.1", self.target_port)
            local = upstream.get_extra_info("sockname")
            entry["site_conn"] = f"{local[0]}:{local[1]}"
            writer.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
            await writer.drain()
            await asyncio.gather(self._pipe(reader, upstream, self.up, counts, "up_bytes"),
                                 self._pipe(up_reader, writer, self.down, counts, "down_bytes"))
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, asyncio.TimeoutError,
                ConnectionError, OSError):
            pass
        finally:
            entry["close"] = time.monotonic()
            entry.update(counts)
            self.open -= 1
            self.log.write(json.dumps(entry) + "\n")
            for w in (upstream, writer):
                if w is not None:
                    w.close()

    async def _pipe(self, src, dst, link, counts, key):
        if not link.shaped:
            return await self._copy(src, dst, counts, key)
        loop = asyncio.get_running_loop()
        queue = asyncio.Queue()
        deliver = asyncio.ensure_future(self._deliver(queue, dst))
        size = RATED_CHUNK if link.rate else CHUNK
        try:
            while True:
                hold = link.admit(loop.time())
                if hold > 0:
                    await asyncio.sleep(hold)
                try:
                    data = await src.read(size)
                except ConnectionResetError:
                    queue.put_nowait((loop.time() + link.delay, _RESET))
                    break
                except (ConnectionError, OSError):
                    data = b""
                now = loop.time()
                counts[key] += len(data)
                queue.put_nowait((link.send(len(data), now) if data else
                                  max(now, link.free_at) + link.delay, data))
                if not data:
                    break
        finally:
            await deliver

    @staticmethod
    async def _deliver(queue, dst):
        loop = asyncio.get_running_loop()
        try:
            while True:
                at, data = await queue.get()
                wait = at - loop.time()
                if wait > 0:
                    await asyncio.sleep(wait)
                if data is _RESET:
                    _reset(dst)
                    return
                if not data:
                    break
                dst.write(data)
                await dst.drain()
        except (ConnectionError, OSError):
            pass
        finally:
            _close(dst)

    @staticmethod
    async def _copy(src, dst, counts, key):
        try:
            while True:
                data = await src.read(CHUNK)
                if not data:
                    break
                counts[key] += len(data)
                dst.write(data)
                await dst.drain()
        except ConnectionResetError:
            _reset(dst)
        except (ConnectionError, OSError):
            pass
        finally:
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
        try:
            for line in sys.stdin.buffer:
                loop.call_soon_threadsafe(on_line, line.strip().decode("latin-1"))
        except (OSError, ValueError):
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
    server = await asyncio.start_server(proxy.handle, "127.0.0.1", 0)
    open(proxy.log_path, "a").close()
    port = server.sockets[0].getsockname()[1]
    sys.stdout.write(json.dumps({"port": port, "tunnels_log": proxy.log_path}) + "\n")
    sys.stdout.flush()
    try:
        await stop.wait()
    finally:
        server.close()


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
