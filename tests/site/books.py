"""Generated books of the test library site: HTML pages and page images.

A book is an id (may contain "/") with a page count and a few options that
shape its markup. Images are drawn with seven-segment digits (no font
needed) so every page shows its own number; rendering is deterministic, and
each (page, size, format) is rendered once and cached on disk.
"""

import html
import io
import os
import tempfile

SIZES = {
    "small": (150, 200),
    "medium": (600, 800),
    "large": (1200, 1600),
    "max": (2000, 2667),
}

# Known markup flags; see README.md for what each one changes.
MARKUP_FLAGS = {"plain", "upper", "foster", "unclosed", "decoys"}


class Book:
    def __init__(self, book_id, spec):
        if isinstance(spec, int):
            spec = {"pages": spec}
        self.id = book_id
        self.pages = int(spec.get("pages", 0))
        self.thumb_hrefs = {int(k): v for k, v in spec.get("thumb_hrefs", {}).items()}
        self.img_hrefs = {int(k): v for k, v in spec.get("img_hrefs", {}).items()}
        self.missing_size = {}
        for k, v in spec.get("missing_size", {}).items():
            self.missing_size[int(k)] = set(SIZES) if v == "all" else set(v)
        self.amp = bool(spec.get("amp", False))
        self.same_view = spec.get("same_view")  # page number every anchor points at
        markup = spec.get("markup", "plain")
        self.markup = {markup} if isinstance(markup, str) else set(markup)
        unknown = self.markup - MARKUP_FLAGS
        if unknown:
            raise ValueError(f"book {book_id}: unknown markup {sorted(unknown)}")
        self.format = spec.get("format", "jpeg")
        self.formats = {int(k): v for k, v in spec.get("formats", {}).items()}
        filler = spec.get("filler") or {}
        # Each character stands for one byte, so NULs and invalid UTF-8 can be written.
        self.filler = filler.get("text", "").encode("latin-1") * int(filler.get("times", 1))
        self.filler_views = {int(n) for n in filler.get("views", [])}
        # Comment segments of about this many KiB in every JPEG image (benchmarks).
        self.pad_kib = int(spec.get("pad_kib", 0))
        # Page n serves page m's image, byte for byte (a site's placeholder).
        self.image_of = {int(k): int(v) for k, v in spec.get("image_of", {}).items()}
        # Page n's image has these pixels at every size.
        self.pixels = {int(k): tuple(v) for k, v in spec.get("pixels", {}).items()}

    def image_format(self, n):
        n = self.image_of.get(n, n)
        return self.formats.get(n, self.format)

    def image(self, cache_dir, n, size, revision=0, grain=0):
        """The bytes the site serves for page n at the size."""
        m = self.image_of.get(n, n)
        data = image_bytes(cache_dir, m, size, self.image_format(m), grain, revision,
                           self.pixels.get(m))
        return pad_jpeg(data, self.pad_kib)

    # Addresses, built from the authority the client used so that pages seen
    # through the proxy carry the public host name.
    def view_path(self, n):
        path = f"/en/view/{self.id}/{n}"
        return path + "?a=1&b=2" if self.amp else path

    def img_path(self, n, size):
        extra = "a&b/" if self.amp else ""
        return f"/img/{self.id}/{n}/{extra}{size}"

    def thumb_href(self, base, n, workdir):
        target = self.same_view if self.same_view else n
        if n in self.thumb_hrefs:
            v = self.thumb_hrefs[n]
            if v is None:
                return None
            if v == "relative":
                return self.view_path(target)
            if v == "file":
                return f"file://{workdir}/local/view"
            return v.format(base=base, id=self.id, n=n, workdir=workdir)
        return base + self.view_path(target)

    def img_href(self, base, n, size, workdir):
        if n in self.img_hrefs:
            v = self.img_hrefs[n]
            if v == "relative":
                return self.img_path(n, size)
            if v == "file":
                return f"file://{workdir}/local/{size}"
            return v.format(base=base, id=self.id, n=n, size=size, workdir=workdir)
        return base + self.img_path(n, size)

    def expected_view_pages(self):
        """Page numbers whose views a correct client reads, in order."""
        out = []
        for n in range(1, self.pages + 1):
            if n in self.thumb_hrefs and self.thumb_hrefs[n] is None:
                continue
            out.append(self.same_view if self.same_view else n)
        return out


def _attr(name, value, upper):
    """One attribute, with the value quoted and escaped (so "&" reads "&amp;")."""
    return f'{name.upper() if upper else name}="{html.escape(value, quote=True)}"'


def thumbnails_html(book, base, workdir):
    up = "upper" in book.markup
    div, a, img = ("DIV", "A", "IMG") if up else ("div", "a", "img")
    cls = "\tx thumbnail-image\n" if up else "thumbnail-image"
    out = [
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">",
        f"<title>{html.escape(book.id)}</title></head><body>\n",
        f'<header><a href="{base}/en/">Library</a></header>\n',
        book.filler,
        '<div class="thumbnails">\n',
    ]
    if "decoys" in book.markup:
        bogus = base + f"/en/view/{book.id}/0"
        out.append(
            f'<div class="thumbnail-image"><span><a href="{bogus}">nested</a></span></div>\n'
            f'<div class="Thumbnail-Image"><a href="{bogus}">case</a></div>\n'
            f'<div class="thumbnail-images"><a href="{bogus}">word</a></div>\n'
            f'<p class="thumbnail-image"><a href="{bogus}">type</a></p>\n'
        )
    for n in range(1, book.pages + 1):
        href = book.thumb_href(base, n, workdir)
        href_attr = " " + _attr("href", href, up) if href is not None else ""
        src = _attr("src", base + book.img_path(n, "small"), up)
        anchor = f"<{a}{href_attr}><{img} {src} alt=\"{n}\"></{a}>"
        if "foster" in book.markup:
            # The anchor sits inside a table where it cannot live; tree
            # construction moves it out, in front of the table, into the div.
            out.append(f'<{div} class="{cls}"><table>{anchor}</table></{div}>\n')
        elif "unclosed" in book.markup:
            out.append(f'<{div} class="{cls}">{anchor}\n')
        else:
            out.append(f'<{div} class="{cls}">{anchor}</{div}>\n')
    out.append("</div>\n<footer><a href=\"%s/en/about\">About</a></footer>\n" % base)
    out.append("</body></html>\n")
    return _join(out)


def view_html(book, n, base, workdir):
    up = "upper" in book.markup
    ul, li, a = ("UL", "LI", "A") if up else ("ul", "li", "a")
    cls = "download-page-list x" if up else "download-page-list"
    close_li = "" if "unclosed" in book.markup else f"</{li}>"
    out = [
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">",
        f"<title>{html.escape(book.id)} page {n}</title></head><body>\n",
        f'<nav><a href="{base}{book.view_path(max(n - 1, 1))}">prev</a> ',
        f'<a href="{base}{book.view_path(n + 1)}">next</a></nav>\n',
        f'<img src="{base}{book.img_path(n, "medium")}">\n',
    ]
    if "decoys" in book.markup:
        bogus = f"{base}/img/{book.id}/{n}/old"
        out.append(
            f'<ul class="download-page-list"><li><span><a href="{bogus}/small">nested</a>'
            f"</span></li></ul>\n"
            f'<ul class="other-list"><li><a href="{bogus}/medium">other</a></li></ul>\n'
        )
    if n in book.filler_views:
        out.append(book.filler)
    out.append(f'<{ul} class="{cls}">\n')
    missing = book.missing_size.get(n, set())
    for size in SIZES:
        if size in missing:
            continue
        if "decoys" in book.markup:
            # Earlier matches lose to the last one; near-misses never match.
            out.append(f'<{li}><{a} {_attr("href", f"{base}/img/{book.id}/{n}/old/{size}", up)}>'
                       f"old</{a}>{close_li}\n")
            out.append(f'<{li}><{a} {_attr("href", f"{base}/img/{book.id}/{n}/x{size}", up)}>'
                       f"near</{a}>{close_li}\n")
            out.append(f'<{li}><{a} {_attr("href", f"{base}/img/{book.id}/{n}/{size}/", up)}>'
                       f"slash</{a}>{close_li}\n")
        w, h = SIZES[size]
        href = _attr("href", book.img_href(base, n, size, workdir), up)
        out.append(f"<{li}><{a} {href}>{size} ({w}\u00d7{h})</{a}>{close_li}\n")
    out.append(f"</{ul}>\n</body></html>\n")
    return _join(out)


def _join(parts):
    return b"".join(p if isinstance(p, bytes) else p.encode() for p in parts)


# --- images -----------------------------------------------------------------

_SEGMENTS = {  # a b c d e f g
    "0": "abcdef", "1": "bc", "2": "abdeg", "3": "abcdg", "4": "bcfg",
    "5": "acdfg", "6": "acdefg", "7": "abc", "8": "abcdefg", "9": "abcdfg",
}

# JPEGs whose frame header names a kind that PDF readers do not decode: the baseline
# rendering relabelled, its scan data left as they are (no decoder would read them so;
# vellix never decodes, it tells the kind from the frame header).
JPEG_KINDS = {"jpeg-arithmetic", "jpeg-lossless", "jpeg-12bit", "jpeg-dnl", "jpeg-rgb"}
CONTENT_TYPES = {"jpeg": "image/jpeg", "png": "image/png", "gif": "image/gif",
                 **{k: "image/jpeg" for k in JPEG_KINDS}}
_EXT = {"jpeg": "jpg", "png": "png", "gif": "gif", **{k: k + ".jpg" for k in JPEG_KINDS}}


def _frame_at(data):
    """Offset of the baseline frame header's marker."""
    at = data.find(b"\xff\xc0")
    if at < 0:
        raise ValueError("no baseline frame header")
    return at


def relabel(data, fmt):
    """The baseline JPEG `data` with its frame header saying `fmt` (see JPEG_KINDS)."""
    b = bytearray(data)
    at = _frame_at(data)
    if fmt == "jpeg-arithmetic":
        b[at + 1] = 0xC9  # extended sequential, arithmetic-coded
    elif fmt == "jpeg-lossless":
        b[at + 1] = 0xC3
    elif fmt == "jpeg-12bit":
        b[at + 1] = 0xC1  # baseline frames are 8-bit only
        b[at + 4] = 12
    elif fmt == "jpeg-dnl":
        height = b[at + 5:at + 7]
        b[at + 5:at + 7] = b"\x00\x00"
        # The height after the first (here the only) scan, before the end-of-image marker.
        assert b[-2:] == b"\xff\xd9"
        b[-2:-2] = b"\xff\xdc\x00\x04" + bytes(height)
    elif fmt == "jpeg-rgb":
        # No JFIF segment, and an Adobe one saying the colours are not transformed.
        assert b[2:4] == b"\xff\xe0"
        jfif_end = 4 + int.from_bytes(b[4:6], "big")
        b[2:jfif_end] = b"\xff\xee\x00\x0eAdobe\x00\x64\x00\x00\x00\x00\x00"
    else:
        raise ValueError(f"unknown JPEG kind {fmt}")
    return bytes(b)


def _draw_digits(draw, text, box, color):
    x0, y0, x1, y1 = box
    count = len(text)
    cell_w = (x1 - x0) / count
    dw = cell_w * 0.75
    dh = min(dw * 1.8, y1 - y0)
    dw = dh / 1.8
    t = max(2, int(dw * 0.16))
    top = y0 + ((y1 - y0) - dh) / 2
    for i, ch in enumerate(text):
        left = x0 + i * cell_w + (cell_w - dw) / 2
        right, mid, bottom = left + dw, top + dh / 2, top + dh
        seg = {
            "a": (left, top, right, top + t),
            "b": (right - t, top, right, mid),
            "c": (right - t, mid, right, bottom),
            "d": (left, bottom - t, right, bottom),
            "e": (left, mid, left + t, bottom),
            "f": (left, top, left + t, mid),
            "g": (left, mid - t / 2, right, mid + t / 2),
        }
        for s in _SEGMENTS[ch]:
            draw.rectangle([int(v) for v in seg[s]], fill=color)


def render_image(n, size, fmt="jpeg", grain=0, revision=0, pixels=None):
    """Page n at the size (or of `pixels`, (w, h)); grain (a noise sigma) makes the file as
    large as a scan's, revision > 0 draws a changed image of the same page."""
    from PIL import Image, ImageChops, ImageDraw

    w, h = pixels or SIZES[size]
    # A light background that changes with the page, digits in dark ink.
    bg = (200 + (n * 37) % 56, 200 + (n * 91) % 56, 200 + (n * 53) % 56)
    im = Image.new("RGB", (w, h), bg)
    d = ImageDraw.Draw(im)
    m = max(2, w // 30)
    d.rectangle([m, m, w - m - 1, h - m - 1], outline=(40, 40, 40), width=max(1, m // 2))
    if revision:
        # A revised image: one dark bar per revision along the top edge.
        for r in range(revision):
            x = m * 2 + r * m * 2
            d.rectangle([x, m * 2, x + m, m * 4], fill=(120, 0, 0))
    _draw_digits(d, str(n), (w * 0.1, h * 0.25, w * 0.9, h * 0.75), (20, 20, 60))
    if grain:
        im = ImageChops.add(im, Image.effect_noise((w, h), grain).convert("RGB"), 1.0, -128)
    buf = io.BytesIO()
    if fmt == "jpeg":
        im.save(buf, "JPEG", quality=85)
    elif fmt == "png":
        im.save(buf, "PNG")
    elif fmt == "gif":
        im.convert("P", palette=Image.ADAPTIVE, colors=16).save(buf, "GIF")
    elif fmt in JPEG_KINDS:
        im.save(buf, "JPEG", quality=85)
        return relabel(buf.getvalue(), fmt)
    else:
        raise ValueError(f"unknown image format {fmt}")
    return buf.getvalue()


def image_path(cache_dir, n, size, fmt="jpeg", grain=0, revision=0, pixels=None):
    stem = f"{size}-{n}" + (f"-g{grain:g}" if grain else "") + (f"-r{revision}" if revision else "")
    if pixels:
        stem += f"-{pixels[0]}x{pixels[1]}"
    return os.path.join(cache_dir, f"{stem}.{_EXT[fmt]}")


_PADDING = {}


def pad_jpeg(data, pad_kib):
    """The JPEG with comment segments of about pad_kib KiB in all right after its
    start marker: a bigger file that decodes to the same picture."""
    if not pad_kib or data[:2] != b"\xff\xd8":
        return data
    if pad_kib not in _PADDING:
        left, segs = pad_kib * 1024, []
        text = b"vellix test padding " * 3300
        while left > 0:
            n = min(left, 65533)
            segs.append(b"\xff\xfe" + (n + 2).to_bytes(2, "big") + text[:n])
            left -= n + 4
        _PADDING[pad_kib] = b"".join(segs)
    return data[:2] + _PADDING[pad_kib] + data[2:]


# Markers without a length: start and end of image, restart markers, TEM.
_STANDALONE = {0xD8, 0xD9, 0x01} | set(range(0xD0, 0xD8))
# Frame headers: SOF0..SOF15 but DHT (C4), JPG (C8) and DAC (CC).
_SOF = set(range(0xC0, 0xD0)) - {0xC4, 0xC8, 0xCC}


def cut_point(data, at):
    """Where a body is cut: a number of bytes (int), a fraction of the body (float below
    1), or a JPEG landmark: "after_sof" (just after the frame header), "after_sos" (just
    after the first scan header), "without_eoi" (the last two bytes gone)."""
    if isinstance(at, bool):
        raise ValueError(f"cut point {at!r}")
    if isinstance(at, int):
        return min(at, len(data))
    if isinstance(at, float):
        if not 0 <= at < 1:
            raise ValueError(f"cut fraction {at} is not in [0, 1)")
        return int(len(data) * at)
    if at == "without_eoi":
        if data[-2:] != b"\xff\xd9":
            raise ValueError("the body does not end in an end-of-image marker")
        return len(data) - 2
    if at not in ("after_sof", "after_sos"):
        raise ValueError(f"unknown cut point {at!r}")
    if data[:2] != b"\xff\xd8":
        raise ValueError(f"cut point {at}: not a JPEG body")
    pos = 2
    while pos + 4 <= len(data):
        if data[pos] != 0xFF:
            raise ValueError(f"no marker at {pos}")
        marker = data[pos + 1]
        if marker == 0xFF:  # fill byte
            pos += 1
            continue
        if marker in _STANDALONE:
            pos += 2
            continue
        end = pos + 2 + int.from_bytes(data[pos + 2:pos + 4], "big")
        if (at == "after_sof" and marker in _SOF) or (at == "after_sos" and marker == 0xDA):
            return end
        pos = end
    raise ValueError(f"cut point {at}: landmark not found")


def image_bytes(cache_dir, n, size, fmt="jpeg", grain=0, revision=0, pixels=None):
    """The image for page n at the size, rendered once and then read back."""
    path = image_path(cache_dir, n, size, fmt, grain, revision, pixels)
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        pass
    data = render_image(n, size, fmt, grain, revision, pixels)
    os.makedirs(cache_dir, exist_ok=True)
    fd, tmp = tempfile.mkstemp(dir=cache_dir, prefix=".render-")
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    os.replace(tmp, path)
    return data
