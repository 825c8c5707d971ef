"""The library site as static files behind a real nginx, for the end-to-end tests
and the download benchmark.

nginx runs unprivileged in the foreground (daemon off, no master process) from
a generated configuration in its own directory, on two free 127.0.0.1 ports:
one offering h2 and http/1.1, one http/1.1 only, both TLS with the throwaway
test CA. It serves the generated books (tests/site/books.py) as files, with
keep-alive, ETag and Last-Modified (304 on If-None-Match / If-Modified-Since),
and an access log with the request time. coreutils' timeout bounds its life
even when whoever started it goes away.

    site = NginxSite(workdir, {"bbb/0003": 25}, sizes=("medium",))
    site.start()

keepalive_timeout / keepalive_requests set nginx's own directives (0 closes every
connection after one answer); throttle maps an image path to the extra lines of
a location of its own ("limit_rate_after 40k; limit_rate 1;" trickles it).
    ... site.port("h2"), site.port("h1"), site.ca, site.access_log()
    site.stop()
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import time
import urllib.parse

import books as booklib
import testsite

ACCESS_FORMAT = ("$msec $request_time $status $body_bytes_sent $server_protocol $server_port "
                 "$connection $connection_requests \"$request\"")


def nginx_binary():
    for path in (shutil.which("nginx"), "/usr/sbin/nginx"):
        if path and os.access(path, os.X_OK):
            return path
    raise RuntimeError("nginx is not installed (scripts/install-deps.sh installs it)")


def nginx_version(binary):
    out = subprocess.run([binary, "-v"], capture_output=True, text=True).stderr
    m = re.search(r"nginx/(\d+)\.(\d+)\.(\d+)", out)
    if not m:
        raise RuntimeError(f"cannot tell the version of {binary}: {out.strip()}")
    return tuple(int(x) for x in m.groups())


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_book(docroot, book, base, cache_dir, sizes, grain=None):
    """The book's thumbnails page, page views and images (of the given sizes) as files.

    grain: {size: sigma} for images as large as real scans. Returns the total bytes
    of the images written, by size."""
    total = dict.fromkeys(sizes, 0)

    def put(rel, data):
        path = os.path.join(docroot, rel.lstrip("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    put(f"/en/thumbs/{book.id}", booklib.thumbnails_html(book, base, docroot))
    for n in range(1, book.pages + 1):
        put(book.view_path(n), booklib.view_html(book, n, base, docroot))
        for size in sizes:
            g = (grain or {}).get(size, 0)
            src = booklib.image_path(cache_dir, n, size, book.image_format(n), g)
            if not os.path.exists(src):
                booklib.image_bytes(cache_dir, n, size, book.image_format(n), g)
            dst = os.path.join(docroot, book.img_path(n, size).lstrip("/"))
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            try:
                os.link(src, dst)
            except OSError:
                shutil.copyfile(src, dst)
            total[size] += os.path.getsize(dst)
    return total


def server_block(listen, leaf, key, docroot, directives=(), extra=""):
    """One TLS server of the book site: `listen`'s value, further `directives`, the
    book's files, and `extra` locations."""
    more = "".join(f"\n        {d}" for d in directives)
    return f"""    server {{
        listen {listen};{more}
        ssl_certificate {leaf};
        ssl_certificate_key {key};
        root {docroot};
        location /en/ {{ default_type "text/html; charset=utf-8"; }}
        location /img/ {{ default_type image/jpeg; }}{extra}
    }}"""


def nginx_conf(workdir, log_format, servers, http_lines=()):
    """A whole configuration for one run in `workdir`: one worker in the foreground, its
    files and temporary paths in `workdir`, the access log in `log_format`."""
    d = workdir
    temps = "\n".join(f"    {k}_temp_path {d}/tmp/{k};"
                      for k in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    extra = "".join(f"    {line}\n" for line in http_lines)
    body = "\n".join(servers)
    return f"""# generated for one test or benchmark run
daemon off;
master_process off;
worker_processes 1;
pid {d}/nginx.pid;
error_log {d}/error.log notice;
events {{ worker_connections 1024; }}
http {{
{temps}
    types {{ }}
    default_type application/octet-stream;
    log_format timed '{log_format}';
    access_log {d}/access.log timed;
    sendfile on;
    tcp_nodelay on;
{extra}    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_session_cache off;
{body}
}}
"""

class NginxSite:
    def __init__(self, workdir, books, sizes=("medium",), grain=None, base_url=None,
                 cache_dir=None, lifetime=600, keepalive_timeout="120s",
                 keepalive_requests=100000, throttle=None):
        self.workdir = os.path.abspath(workdir)
        self.base_url = (base_url or os.environ.get("VELLIX_BASE_URL")
                         or testsite.DEFAULT_BASE_URL)
        self.books = {k: booklib.Book(k, v) for k, v in books.items()}
        self.sizes = tuple(sizes)
        self.grain = grain or {}
        self.cache_dir = cache_dir or os.path.join(self.workdir, "cache")
        self.lifetime = lifetime
        self.docroot = os.path.join(self.workdir, "docroot")
        self.proc = None
        self.ports = {}
        self.image_totals = {}
        self.keepalive_timeout = keepalive_timeout
        self.keepalive_requests = keepalive_requests
        self.throttle = dict(throttle or {})

    def image_path(self, book_id, n, size="medium"):
        """The file nginx serves for page n of the book at the size."""
        return os.path.join(self.docroot, self.books[book_id].img_path(n, size).lstrip("/"))

    def image_bytes(self, book_id, n, size="medium"):
        with open(self.image_path(book_id, n, size), "rb") as f:
            return f.read()

    def port(self, protocol):
        return self.ports[protocol]

    def direct_url(self, protocol, path=""):
        return f"https://localhost:{self.ports[protocol]}{path}"

    def url(self, path):
        return self.base_url + path

    def start(self):
        binary = nginx_binary()
        host = urllib.parse.urlsplit(self.base_url).hostname or "library.example"
        os.makedirs(os.path.join(self.workdir, "tmp"), exist_ok=True)
        self.ca, leaf, key = testsite.make_certificates(self.workdir, host)
        for book in self.books.values():
            self.image_totals[book.id] = write_book(self.docroot, book, self.base_url,
                                                    self.cache_dir, self.sizes, self.grain)
        version = nginx_version(binary)
        last = ""
        for _ in range(5):  # a free port can be taken before nginx binds it
            self.ports = {"h2": _free_port(), "h1": _free_port()}
            conf = self._write_config(leaf, key, version)
            cmd = [binary, "-p", self.workdir + "/", "-c", conf, "-e", self._path("error.log")]
            if shutil.which("timeout"):
                cmd = ["timeout", "-k", "5", str(int(self.lifetime)), *cmd]
            err = open(self._path("stderr.log"), "ab")
            self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=err)
            err.close()
            if self._wait_ready():
                return self
            self.stop()
            last = self._tail("error.log") + self._tail("stderr.log")
            if "in use" not in last:
                break
        raise RuntimeError(f"nginx did not start: {last}")

    def _path(self, name):
        return os.path.join(self.workdir, name)

    def _tail(self, name):
        try:
            with open(self._path(name), errors="replace") as f:
                return f.read()[-2000:]
        except OSError:
            return ""

    def _wait_ready(self):
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            ready = 0
            for p in self.ports.values():
                try:
                    socket.create_connection(("127.0.0.1", p), 0.5).close()
                    ready += 1
                except OSError:
                    pass
            if ready == len(self.ports):
                return True
            time.sleep(0.02)
        return False

    def _write_config(self, leaf, key, version):
        # http2 moved from a listen parameter to a directive of its own in 1.25.1.
        new_h2 = version >= (1, 25, 1)
        h2_listen = f"127.0.0.1:{self.ports['h2']} ssl" + ("" if new_h2 else " http2")
        throttled = "".join(f"""
        location = {path} {{ default_type image/jpeg; {lines} }}"""
                            for path, lines in self.throttle.items())
        servers = [server_block(h2_listen, leaf, key, self.docroot,
                                ["http2 on;"] if new_h2 else [], throttled),
                   server_block(f"127.0.0.1:{self.ports['h1']} ssl", leaf, key, self.docroot,
                                extra=throttled)]
        conf = nginx_conf(self.workdir, ACCESS_FORMAT, servers,
                          [f"keepalive_timeout {self.keepalive_timeout};",
                           f"keepalive_requests {self.keepalive_requests};"])
        path = self._path("nginx.conf")
        with open(path, "w") as f:
            f.write(conf)
        return path

    def access_log(self):
        """One dict per logged request: end (s, epoch), time (request time, s), status,
        bytes, protocol, port, conn, conn_requests, method, path."""
        out = []
        try:
            f = open(self._path("access.log"))
        except FileNotFoundError:
            return out
        with f:
            for line in f:
                m = re.match(r'(\S+) (\S+) (\d+) (\d+) (\S+) (\d+) (\d+) (\d+) "(\S+) (\S+)', line)
                if not m:
                    continue
                out.append({"end": float(m[1]), "time": float(m[2]), "status": int(m[3]),
                            "bytes": int(m[4]), "protocol": m[5], "port": int(m[6]),
                            "conn": int(m[7]), "conn_requests": int(m[8]), "method": m[9],
                            "path": m[10]})
        return out

    def stop(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                # timeout runs in a process group of its own, nginx with it.
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.proc = None
