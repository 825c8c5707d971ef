"""Adjustments to hypercorn for the test site's fault rules."""

import asyncio
import http
import socket

# The fault rules need a few things plain ASGI cannot say: a reason phrase of
# our choosing, aborting a response mid-body (stream reset, connection close or
# TCP reset), and the request's pseudo-headers in the log.

def patch():
    import h11
    from hypercorn.protocol import h2 as hc_h2
    from hypercorn.protocol import h11 as hc_h11
    from hypercorn.protocol import http_stream
    from hypercorn.protocol.events import Response
    from hypercorn.events import Closed, RawData

    if getattr(http_stream, "_vellix_patched", False):
        return
    http_stream._vellix_patched = True

    def keep_pseudo_headers(headers):
        # Keep what the client sent, pseudo-headers first, as received.
        return list(headers)

    hc_h2.filter_pseudo_headers = keep_pseudo_headers

    orig_h11_send = hc_h11.H11Protocol.stream_send

    async def h11_stream_send(self, event):
        if isinstance(event, Response) and event.status_code >= 200:
            reason = getattr(self, "_vellix_reason", None)
            if reason is None:
                try:
                    reason = http.HTTPStatus(event.status_code).phrase
                except ValueError:
                    reason = ""
            self._vellix_reason = None
            await self._send_h11_event(h11.Response(
                headers=list(event.headers) + list(self.config.response_headers("h11")),
                status_code=event.status_code, reason=reason.encode("latin-1")))
            return
        await orig_h11_send(self, event)

    hc_h11.H11Protocol.stream_send = h11_stream_send

    orig_app_send = http_stream.HTTPStream.app_send

    async def app_send(self, message):
        proto = getattr(self.send, "__self__", None)
        if message is not None and message.get("type") == "http.response.start":
            if isinstance(proto, hc_h11.H11Protocol):
                proto._vellix_reason = message.get("reason")
        if message is not None and message.get("type") == "vellix.abort":
            if self.closed:
                return
            mode = message.get("mode", "stream")
            if isinstance(proto, hc_h2.H2Protocol) and mode in ("stream", "no_error"):
                buf = proto.stream_buffers.get(self.stream_id)
                if buf is not None:
                    await buf.drain()
                try:
                    # INTERNAL_ERROR, or NO_ERROR as a server that means "that was all".
                    proto.connection.reset_stream(self.stream_id,
                                                  error_code=0 if mode == "no_error" else 2)
                    await proto._flush()
                except Exception:
                    pass
                self.closed = True
                return
            if isinstance(proto, hc_h2.H2Protocol) and mode == "goaway":
                buf = proto.stream_buffers.get(self.stream_id)
                if buf is not None:
                    await buf.drain()
                try:
                    # GOAWAY(NO_ERROR) naming this stream as processed, then the
                    # connection closes with the stream never ended.
                    last = int(message.get("last_stream_id", self.stream_id))
                    proto.connection.close_connection(error_code=0, last_stream_id=last)
                    await proto._flush()
                except Exception:
                    pass
                # As below: the TLS close would wait for the peer's close_notify, up to
                # 30 s, with the tunnel open and the site's log not yet synced.
                writer = getattr(getattr(proto.send, "__self__", None), "writer", None)
                if writer is not None:
                    asyncio.get_running_loop().call_later(0.5, writer.transport.abort)
                await proto.send(Closed())
                self.closed = True
                return
            if isinstance(proto, hc_h2.H2Protocol):
                buf = proto.stream_buffers.get(self.stream_id)
                if buf is not None:
                    await buf.drain()
            server = getattr(proto.send, "__self__", None)
            writer = getattr(server, "writer", None)
            if mode == "rst" and writer is not None:
                sock = writer.get_extra_info("socket")
                if sock is not None:
                    import struct
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                    struct.pack("ii", 1, 0))
                    writer.transport.abort()
            if writer is not None:
                # A TLS close waits up to 30 s for the peer's close_notify, and the peer
                # may not send one before it sees the connection end: end it regardless.
                asyncio.get_running_loop().call_later(0.5, writer.transport.abort)
            await proto.send(Closed())
            self.closed = True
            return
        if message is not None and message.get("type") == "vellix.raw":
            # A whole answer written as bytes, then the connection closed: what h11 would
            # never send (no length, no chunks).
            if isinstance(proto, hc_h11.H11Protocol):
                proto._vellix_swallow = True
                await proto.send(RawData(data=message["data"]))
                server = getattr(proto.send, "__self__", None)
                writer = getattr(server, "writer", None)
                if writer is not None:
                    asyncio.get_running_loop().call_later(0.5, writer.transport.abort)
                await proto.send(Closed())
            self.closed = True
            return
        if message is not None and message.get("type") == "vellix.stray":
            # After a whole answer: bytes the client did not ask for, written onto the
            # idle connection as a server that times it out writes a 408. Requests that
            # come after them on this connection are not answered; it closes later.
            if isinstance(proto, hc_h11.H11Protocol):
                proto._vellix_swallow = True
                await proto.send(RawData(data=message["data"]))

                async def close_later():
                    await asyncio.sleep(message.get("close_after_s", 5))
                    await proto.send(Closed())

                proto._vellix_closer = asyncio.ensure_future(close_later())
            return
        await orig_app_send(self, message)

    http_stream.HTTPStream.app_send = app_send

    orig_h11_handle = hc_h11.H11Protocol.handle

    async def h11_handle(self, event):
        if isinstance(event, RawData) and getattr(self, "_vellix_swallow", False):
            return
        await orig_h11_handle(self, event)

    hc_h11.H11Protocol.handle = h11_handle
