"""An answer's body in pieces as the fault rules cut it, and the stray bytes a rule
sends on an idle connection."""


REQUEST_TIMEOUT = (b"HTTP/1.1 408 Request Timeout\r\nContent-Type: text/plain\r\n"
                   b"Content-Length: 15\r\nConnection: close\r\n\r\nRequest Timeout")


def stray_option(stray, key, default):
    return stray.get(key, default) if isinstance(stray, dict) else default


def stray_bytes(stray):
    """The bytes of a `stray` rule: "408" (an idle-timeout answer) or {"bytes": text}."""
    if stray == "408" or stray == 408:
        return REQUEST_TIMEOUT
    if isinstance(stray, dict) and "bytes" in stray:
        return stray["bytes"].encode("latin-1")
    if isinstance(stray, dict) and stray.get("answer") in ("408", 408):
        return REQUEST_TIMEOUT
    raise ValueError(f"stray: {stray!r}")


def rechunk(pieces, step):
    """The stream of pieces again, in pieces of `step` bytes (the last may be shorter)."""
    buf = b""
    for p in pieces:
        buf += p
        while len(buf) >= step:
            yield buf[:step]
            buf = buf[step:]
    if buf:
        yield buf


def split_at(pieces, offsets):
    """Splits the stream of pieces so that each offset falls on a boundary."""
    offsets = sorted(set(offsets))
    pos = 0
    for p in pieces:
        while p:
            nxt = next((o for o in offsets if pos < o < pos + len(p)), None)
            if nxt is None:
                yield p
                pos += len(p)
                break
            yield p[:nxt - pos]
            p = p[nxt - pos:]
            pos = nxt
