"""The local HTTPS test library site: an ASGI app on hypercorn, fault rules,
a request log, a CONNECT proxy and a throwaway certificate authority.

Everything binds to 127.0.0.1 on a free port and runs in one asyncio loop.
"""

import asyncio
import email.utils
import gzip
import hashlib
import http
import json
import os
import re
import socket
import sys
import time
import urllib.parse

import books as booklib
import hypercornpatch
import linkproxy
import bodypieces
from certs import make_certificates

DEFAULT_BASE_URL = "https://library.example"
# How long `sync` waits at most for answers in progress to end and be logged.
SYNC_LIMIT_S = 30


# --- the site -------------------------------------------------------------------

CHUNK = 64 * 1024
LAST_MODIFIED_BASE = 1700000000  # 2023-11-14, the images' notional time of publication


def not_modified(request_header, headers):
    """True when a conditional request is answered 304, as a web server decides it:
    If-None-Match (weak comparison) when present, else If-Modified-Since."""
    answer = {k: v for k, v in headers}
    inm = request_header("if-none-match")
    if inm is not None:
        etag = answer.get("etag")
        if etag is None:
            return False
        tags = [t.strip() for t in inm.split(",")]
        strip = lambda t: t[2:] if t.startswith("W/") else t  # noqa: E731
        return "*" in tags or strip(etag) in (strip(t) for t in tags)
    ims = request_header("if-modified-since")
    lm = answer.get("last-modified")
    if ims is None or lm is None:
        return False
    try:
        return email.utils.parsedate_to_datetime(lm) <= email.utils.parsedate_to_datetime(ims)
    except (TypeError, ValueError):
        return False


class Site:
    def __init__(self, scenario, workdir):
        self.scenario = scenario
        self.workdir = workdir
        self.cache_dir = os.path.join(workdir, "cache")
        self.log = open(os.path.join(workdir, "requests.jsonl"), "a", buffering=1)
        self.seq = 0
        self.inflight = 0
        self.answering = {}  # conn ("ip:port") -> the exchanges answering on it
        # Longest ids first, so "a/1" does not swallow "a/1/2".
        self.ids = sorted(scenario.books, key=len, reverse=True)
        self._make_local_files()

    def _make_local_files(self):
        # Targets of file: links; a client that reads them would bind these.
        local = os.path.join(self.workdir, "local")
        os.makedirs(local, exist_ok=True)
        for size in list(booklib.SIZES) + ["view"]:
            p = os.path.join(local, size)
            if not os.path.exists(p):
                data = booklib.image_bytes(self.cache_dir, 1, "small")
                with open(p, "wb") as f:
                    f.write(data)

    # Routing: returns (status, headers, body) for the book content.
    async def content(self, path, query, base):
        for book_id in self.ids:
            book = self.scenario.books[book_id]
            for prefix, kind in ((f"/en/thumbs/{book_id}", "thumbs"),
                                 (f"/en/view/{book_id}/", "view"),
                                 (f"/img/{book_id}/", "img")):
                if kind == "thumbs" and path == prefix:
                    return self._html(booklib.thumbnails_html(book, base, self.workdir))
                if kind != "thumbs" and path.startswith(prefix):
                    rest = path[len(prefix):]
                    r = await self._book_part(book, kind, rest, query, base)
                    if r is not None:
                        return r
        return self.not_found()

    async def _book_part(self, book, kind, rest, query, base):
        if kind == "view":
            if not rest.isdigit() or not 1 <= int(rest) <= book.pages:
                return None
            if book.amp and query != "a=1&b=2":
                return None
            return self._html(booklib.view_html(book, int(rest), base, self.workdir))
        m = re.fullmatch(r"(\d+)/(a&b/)?(small|medium|large|max)", rest)
        if not m or not 1 <= int(m.group(1)) <= book.pages or bool(m.group(2)) != book.amp:
            return None
        n, size = int(m.group(1)), m.group(3)
        fmt = book.image_format(n)
        revision = self.scenario.revisions.get((book.id, n), 0)
        data = await asyncio.get_running_loop().run_in_executor(
            None, book.image, self.cache_dir, n, size, revision)
        headers = [("content-type", booklib.CONTENT_TYPES[fmt])]
        if "etag" in self.scenario.validators:
            headers.append(("etag", '"%s"' % hashlib.sha256(data).hexdigest()[:24]))
        if "last-modified" in self.scenario.validators:
            # A fixed time per page, a day later for every revision.
            when = LAST_MODIFIED_BASE + n * 60 + revision * 86400
            headers.append(("last-modified", email.utils.formatdate(when, usegmt=True)))
        return 200, headers, data

    @staticmethod
    def _html(body):
        return 200, [("content-type", "text/html; charset=utf-8")], body

    @staticmethod
    def not_found():
        return 404, [("content-type", "text/plain; charset=utf-8")], b"Not Found"

    def _rule_for(self, target):
        for rule in self.scenario.rules:
            if rule.take(target):
                return rule
        return None

    async def __call__(self, scope, receive, send):
        if scope["type"] == "lifespan":
            while True:
                msg = await receive()
                if msg["type"] == "lifespan.startup":
                    await send({"type": "lifespan.startup.complete"})
                elif msg["type"] == "lifespan.shutdown":
                    await send({"type": "lifespan.shutdown.complete"})
                    return
        if scope["type"] != "http":
            return
        await Exchange(self, scope, receive, send).run()

    def write_log(self, entry):
        self.log.write(json.dumps(entry) + "\n")

    def tunnel_closed(self, conn, closed_at):
        """The proxy closed the tunnel of connection `conn`: its client has gone. Over
        HTTP/1.1 hypercorn reads nothing while it answers, so an answer that stalls or
        trickles would not learn of it until a write failed, or never; it ends now, as
        when hypercorn tells of the client's going, and is logged. Only answers begun before
        the tunnel closed: its address may already serve a new tunnel, whose answers go on."""
        for exchange in list(self.answering.get(conn, ())):
            if exchange.begun < closed_at:
                exchange.disconnected.set()


class Exchange:
    """One request and its answer, with the fault rule that applies to it."""

    def __init__(self, site, scope, receive, send):
        self.site, self.scope, self.receive, self._send = site, scope, receive, send
        self.start = time.monotonic()
        self.sent = 0
        self.status = None
        self.outcome = "complete"
        self.rule = None
        self.disconnected = asyncio.Event()
        self._task = None      # the task answering, while it is in send()
        self._gone = False     # that task was ended because the client went away

    async def send(self, msg):
        self._task = asyncio.current_task()
        try:
            await self._send(msg)
        finally:
            self._task = None

    async def _watch_disconnect(self):
        while True:
            msg = await self.receive()
            if msg["type"] == "http.disconnect":
                self.disconnected.set()
                # hypercorn can leave a send to a client that has gone waiting for
                # flow control for ever: end the answer, so that it is logged.
                if self._task is not None:
                    self._gone = True
                    self._task.cancel()
                return

    async def run(self):
        # Read the (empty) request body before answering: an HTTP/1.1 connection is
        # kept alive only when the request is complete by the time the answer ends.
        while True:
            msg = await self.receive()
            if msg["type"] == "http.disconnect":
                self.disconnected.set()
                break
            if msg["type"] == "http.request" and not msg.get("more_body", False):
                break
        watcher = asyncio.ensure_future(self._watch_disconnect())
        self.site.inflight += 1
        conn = self._conn()
        self.begun = time.monotonic()
        self.site.answering.setdefault(conn, set()).add(self)
        try:
            await self._answer()
        except (ConnectionError, asyncio.CancelledError):
            self.outcome = "disconnected"
            if not self._gone:
                raise
            asyncio.current_task().uncancel()
        finally:
            watcher.cancel()
            self.site.inflight -= 1
            answering = self.site.answering[conn]
            answering.discard(self)
            if not answering:
                del self.site.answering[conn]
            self._log()

    def _conn(self):
        client = self.scope.get("client") or ("", 0)
        return f"{client[0]}:{client[1]}"

    def _log(self):
        s = self.scope
        headers = [[k.decode("latin-1"), v.decode("latin-1")] for k, v in s["headers"]]
        query = s["query_string"].decode("latin-1")
        self.site.seq += 1
        self.site.write_log({
            "seq": self.site.seq,
            "start": self.start,
            "end": time.monotonic(),
            "method": s["method"],
            "path": s["raw_path"].decode("latin-1") + ("?" + query if query else ""),
            "http_version": s["http_version"],
            "headers": headers,
            "status": self.status,
            "bytes_sent": self.sent,
            "outcome": "disconnected" if self.disconnected.is_set() and
                       self.outcome == "complete" and self.status is None else self.outcome,
            "conn": self._conn(),
            "rule": self.rule.index if self.rule else None,
        })

    def _header(self, name):
        for k, v in self.scope["headers"]:
            if k.decode("latin-1").lower() == name:
                return v.decode("latin-1")
        return None

    async def _answer(self):
        s = self.scope
        authority = self._header(":authority") or self._header("host") or "localhost"
        base = "https://" + authority
        path = s["raw_path"].decode("latin-1")
        query = s["query_string"].decode("latin-1")
        target = path + ("?" + query if query else "")
        self.rule = self.site._rule_for(target)
        spec = self.rule.spec if self.rule else {}

        delay = self.site.scenario.delay_ms + float(spec.get("delay_ms", 0))
        if delay > 0:
            # A client that goes away meanwhile gets no answer, at once: the request
            # is logged when it happened, not after the delay.
            try:
                await asyncio.wait_for(self.disconnected.wait(), delay / 1000)
                self.outcome = "disconnected"
                return
            except asyncio.TimeoutError:
                pass

        if s["method"] != "GET":
            return await self._respond(405, [("allow", "GET")], b"Method Not Allowed", {})

        redirect = spec.get("redirect")
        if redirect:
            return await self._redirect(redirect, target, base)

        m = re.fullmatch(r"/_hop/(\d+)/(\d+)/(absolute|relative)(/.*)", path)
        if m:
            # Inside a redirect chain: more hops, or the real content.
            hops, final = int(m.group(1)), m.group(4)
            if hops > 0:
                return await self._redirect(
                    {"status": int(m.group(2)), "location": m.group(3)},
                    final + ("?" + query if query else ""), base, remaining=hops)
            status, headers, body = await self.site.content(final, query, base)
        else:
            status, headers, body = await self.site.content(path, query, base)

        reason = None
        if status == 200 and not ({"status", "body"} & set(spec)) and \
                not_modified(self._header, headers):
            status, body = 304, b""
            headers = [h for h in headers if h[0] in ("etag", "last-modified")]
        if "status" in spec:
            status = int(spec["status"])
            reason = spec.get("reason")
            if "body" not in spec:
                body = (reason or _phrase(status)).encode()
                headers = [("content-type", "text/plain; charset=utf-8")]
        elif "reason" in spec:
            reason = spec["reason"]
        if "body" in spec:
            body = spec["body"].encode() if isinstance(spec["body"], str) else bytes(spec["body"])
            headers = [("content-type", spec.get("content_type", "text/html; charset=utf-8"))]
        elif "content_type" in spec:
            headers = [("content-type", spec["content_type"])]
        if "truncate" in spec and body is not None:
            # A whole answer of part of the file, as a cache that kept only that much.
            body = body[:booklib.cut_point(body, spec["truncate"])]
        if "append" in spec and body is not None:
            body = body + spec["append"].encode("latin-1")
        if "oversize" in spec:
            body = None  # streamed, see _stream_body
            status = int(spec.get("status", 200))
            headers = [("content-type", "text/html; charset=utf-8")]
        extra = spec.get("headers", {})
        extra = list(extra.items()) if isinstance(extra, dict) else [tuple(h) for h in extra]
        if "huge_header" in spec:
            extra.append(("x-filler", "a" * int(spec["huge_header"])))
        if spec.get("gzip") and body is not None and "gzip" in (self._header("accept-encoding") or ""):
            body = gzip.compress(body, mtime=0)
            extra.append(("content-encoding", "gzip"))
            extra.append(("vary", "Accept-Encoding"))
            if "gzip_truncate" in spec:
                # Part of the compressed file, with a length that matches it.
                body = body[:booklib.cut_point(body, spec["gzip_truncate"])]
        await self._respond(status, headers + extra, body, spec, reason)

    async def _redirect(self, redirect, target, base, remaining=None):
        hops = int(redirect.get("hops", 1)) if remaining is None else remaining
        status = int(redirect.get("status", 302))
        where = redirect.get("location", "absolute")
        final = redirect.get("to", target)
        headers = [("content-type", "text/plain; charset=utf-8")]
        if where != "none":
            nxt = f"/_hop/{hops - 1}/{status}/{where}{final}"
            if where == "absolute":
                nxt = base + nxt
            elif where != "relative":
                nxt = where  # a literal Location, not a chain
            headers.append(("location", nxt))
        await self._respond(status, headers, _phrase(status).encode(), {}, None)

    async def _respond(self, status, headers, body, spec, reason=None):
        self.status = status
        if spec.get("close_delimited") and self.scope["http_version"] != "2" and body is not None:
            return await self._respond_close_delimited(status, headers, body, spec, reason)
        length = int(spec["oversize"]) if "oversize" in spec else len(body)
        # A 304 has no body, and no length of one; without a length an HTTP/2 answer
        # ends with its stream, an HTTP/1.1 one is chunked.
        if status != 304 and not spec.get("no_length"):
            headers = [("content-length", str(length))] + headers
        start = {"type": "http.response.start", "status": status,
                 "headers": [(k.lower().encode("latin-1"), str(v).encode("latin-1"))
                             for k, v in headers]}
        if reason is not None:
            start["reason"] = reason
        huge = "huge_header" in spec and self.scope["http_version"] == "2"
        if huge:
            await self._without_huffman(start)
        else:
            await self.send(start)
        await self._stream_body(body, length, spec)

    async def _respond_close_delimited(self, status, headers, body, spec, reason):
        # HTTP/1.1 without a length and without chunks: the body ends where the connection
        # closes, cleanly, so a close after `abort.after_bytes` looks like the end.
        abort = spec.get("abort")
        cut = len(body)
        if abort is not None:
            cut = min(cut, int(abort.get("after_bytes", 0) if isinstance(abort, dict) else abort))
        head = f"HTTP/1.1 {status} {reason or _phrase(status)}\r\n"
        head += "".join(f"{k}: {v}\r\n" for k, v in headers) + "connection: close\r\n\r\n"
        self.sent = cut
        self.outcome = "aborted" if cut < len(body) else "complete"
        await self.send({"type": "vellix.raw", "data": head.encode("latin-1") + body[:cut]})

    async def _without_huffman(self, start):
        # Huffman coding a header of megabytes in pure Python takes far too long.
        import hpack
        orig = hpack.Encoder.encode
        hpack.Encoder.encode = lambda self, headers, huffman=True: orig(self, headers, False)
        try:
            await self.send(start)
            await self.send({"type": "http.response.body", "body": b"", "more_body": True})
        finally:
            hpack.Encoder.encode = orig

    def _chunks(self, body, length):
        if body is not None:
            for i in range(0, len(body), CHUNK):
                yield body[i:i + CHUNK]
            return
        # An oversized HTML body, made up as it is sent.
        head = b"<!DOCTYPE html><html><body>"
        yield head
        left = length - len(head)
        filler = b"<p>filler</p>\n" * (CHUNK // 14)
        while left > 0:
            piece = filler[:left]
            left -= len(piece)
            yield piece

    async def _body(self, data):
        await self.send({"type": "http.response.body", "body": data, "more_body": True})
        self.sent += len(data)

    async def _stream_body(self, body, length, spec):
        slow, stall = spec.get("slow"), spec.get("stall")
        abort, short = spec.get("abort"), spec.get("short")
        if isinstance(short, int):
            short = {"after_bytes": short}
        if isinstance(abort, int):
            abort = {"after_bytes": abort}
        cut = None
        if abort:
            cut = int(abort.get("after_bytes", 0))
        if short:
            cut = int(short.get("after_bytes", 0)) if cut is None else cut
        stall_at = int(stall.get("after_bytes", 0)) if stall else None

        pieces = self._chunks(body, length)
        if slow:
            step = max(1, int(slow.get("bytes", 1024)))
            pieces = bodypieces.rechunk(pieces, step)
        for piece in bodypieces.split_at(pieces, [x for x in (cut, stall_at) if x is not None]):
            if stall is not None and self.sent == stall_at:
                await self._stall(stall)
                stall = None
                if self.outcome != "complete":
                    return
            if cut is not None and self.sent >= cut:
                break
            if slow and self.sent:
                await asyncio.sleep(float(slow.get("interval_ms", 100)) / 1000)
            if self.disconnected.is_set():
                self.outcome = "disconnected"
                return
            await self._body(piece)
        else:
            if stall is not None and self.sent == stall_at:
                await self._stall(stall)
                if self.outcome != "complete":
                    return
        if cut is not None and self.sent >= cut and self.sent < length:
            if abort:
                self.outcome = "aborted"
                await self.send({"type": "vellix.abort", "mode": abort.get("mode", "stream"),
                                 **({"last_stream_id": abort["last_stream_id"]}
                                    if "last_stream_id" in abort else {})})
                return
            self.outcome = "short"
            if self.scope["http_version"] == "2":
                # End the stream before the promised length.
                await self.send({"type": "http.response.body", "body": b"", "more_body": False})
            else:
                await self.send({"type": "vellix.abort", "mode": "close"})
            return
        await self.send({"type": "http.response.body", "body": b"", "more_body": False})
        stray = spec.get("stray")
        if stray is not None and self.scope["http_version"] != "2":
            await self.send({"type": "vellix.stray", "data": bodypieces.stray_bytes(stray),
                             "close_after_s": float(bodypieces.stray_option(stray, "close_after_ms",
                                                                   5000)) / 1000})

    async def _stall(self, stall):
        seconds = float(stall.get("seconds", 3600))
        try:
            await asyncio.wait_for(self.disconnected.wait(), seconds)
            self.outcome = "disconnected"
            return
        except asyncio.TimeoutError:
            pass
        if stall.get("then", "continue") == "abort":
            self.outcome = "aborted"
            await self.send({"type": "vellix.abort", "mode": "stream"})


def _phrase(status):
    try:
        return http.HTTPStatus(status).phrase
    except ValueError:
        return ""


# --- running ---------------------------------------------------------------------

def _free_socket():
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    return sock


async def serve(scenario, workdir, lifetime=600.0, base_url=None, prerender=(), ready=None):
    """Runs the site and the proxy until lifetime ends or stdin closes."""
    from hypercorn.asyncio import serve as hc_serve
    from hypercorn.config import Config

    hypercornpatch.patch()
    os.makedirs(workdir, exist_ok=True)
    base_url = base_url or os.environ.get("VELLIX_BASE_URL") or DEFAULT_BASE_URL
    host = urllib.parse.urlsplit(base_url).hostname or "library.example"
    ca, leaf, key = make_certificates(workdir, host)

    site = Site(scenario, workdir)
    for size in prerender:
        for book in scenario.books.values():
            for n in range(1, book.pages + 1):
                book.image(site.cache_dir, n, size)

    sock = _free_socket()
    port = sock.getsockname()[1]
    config = Config()
    config.bind = [f"fd://{sock.fileno()}"]
    config.certfile, config.keyfile = leaf, key
    config.alpn_protocols = ["h2", "http/1.1"] if scenario.protocol == "h2" else ["http/1.1"]
    config.keep_alive_timeout = 120
    config.graceful_timeout = 1
    config.h2_max_concurrent_streams = 250
    config.accesslog = None
    config.errorlog = os.path.join(workdir, "site-errors.log")

    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    errors = open(config.errorlog, "a", buffering=1)

    def log_loop_error(loop, context):
        # A connection the faults cut can end in a TLS error that no task awaits; it goes
        # to the error log, not to a standard error that no one may be reading.
        exc = context.get("exception")
        errors.write(f"{context.get('message')}: {exc!r}\n")

    loop.set_exception_handler(log_loop_error)
    sys.unraisablehook = lambda u: errors.write(f"{u.err_msg}: {u.exc_value!r}\n")

    def tunnel_closed(conn, closed_at):
        try:
            loop.call_soon_threadsafe(site.tunnel_closed, conn, closed_at)
        except RuntimeError:
            pass  # the loop has ended: the site is stopping

    proxy = linkproxy.Proxy(port, workdir, on_close=tunnel_closed)

    async def sync():
        # Lets a reader of the request log know that every answer is in it: waits
        # until no answer is in progress and no tunnel open, bounded all the same,
        # for an answer that goes on into a connection no one reads any more.
        deadline = time.monotonic() + SYNC_LIMIT_S
        while (site.inflight or proxy.open) and time.monotonic() < deadline:
            await asyncio.sleep(0.01)
        sys.stdout.write(json.dumps({"synced": True, "inflight": site.inflight,
                                     "tunnels_open": proxy.open}) + "\n")
        sys.stdout.flush()

    def on_line(line):
        if line == "sync":
            asyncio.ensure_future(sync())
        elif line.startswith("{"):
            try:
                reply = scenario.command(json.loads(line))
            except (ValueError, KeyError, TypeError) as e:
                reply = {"ok": False, "error": str(e)}
            sys.stdout.write(json.dumps(reply) + "\n")
            sys.stdout.flush()

    linkproxy.watch_stdin(loop, stop, on_line)
    loop.call_later(lifetime, stop.set)

    proxy_port = proxy.start()

    info = {
        "port": port,
        "proxy_port": proxy_port,
        "ca": ca,
        "base_url": base_url,
        "direct_url": f"https://localhost:{port}",
        "requests_log": os.path.join(workdir, "requests.jsonl"),
        "tunnels_log": os.path.join(workdir, "tunnels.jsonl"),
        "workdir": workdir,
    }
    # Both logs exist from the start, so readers never race their creation.
    open(info["tunnels_log"], "a").close()
    server_task = asyncio.ensure_future(hc_serve(site, config, shutdown_trigger=stop.wait))
    await asyncio.sleep(0)
    if ready:
        ready(info)
    try:
        await stop.wait()
    finally:
        proxy.stop()
        try:
            await asyncio.wait_for(server_task, 5)
        except (asyncio.TimeoutError, Exception):
            pass
