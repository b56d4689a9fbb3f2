"""The update servers of the end-to-end tests, all on one port (47443, or
LAUNCHER_TEST_PORT) over TLS:

- Nginx: the real server publishers deploy, serving a release folder. It
  speaks Range, 206 and 416 as real servers do. Its access log records the
  request line, the Range header and the status.
- FaultServer: a small scripted HTTPS server for what nginx will not do on
  demand (cut connections, slow headers, stalled or silent bodies, odd statuses,
  ignored ranges, chunked bodies, redirects, ranged answers cut at random).
  It records every request.

Both trust chains come from Tls: a throwaway CA made with the openssl command
and added to the system trust store for the length of the test run. Nginx can
also serve another certificate that CA signed (for another name, or expired),
or the certificate of a second CA that is never trusted.

PlainHttp is the odd one out: a plain-HTTP server on a free loopback port, for
redirects that the launcher must not follow.
"""

from __future__ import annotations

import contextlib
import fcntl
import functools
import http.server
import os
import random
import re
import socket
import socketserver
import ssl
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

from support import PORT

NGINX = "/usr/sbin/nginx"
CA_STORE_FILE = Path(f"/usr/local/share/ca-certificates/launcher-e2e-ca-{PORT}.crt")
CERTS_DIR = Path("/etc/ssl/certs")
CA_LINK = CERTS_DIR / f"launcher-e2e-ca-{PORT}.pem"


def has_ipv6_loopback() -> bool:
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def _loopbacks() -> list[tuple[int, str]]:
    hosts = [(socket.AF_INET, "127.0.0.1")]
    if has_ipv6_loopback():
        hosts.append((socket.AF_INET6, "::1"))
    return hosts


def port_in_use() -> bool:
    for family, host in _loopbacks():
        with socket.socket(family, socket.SOCK_STREAM) as s:
            s.settimeout(0.5)
            if s.connect_ex((host, PORT)) == 0:
                return True
    return False


@contextlib.contextmanager
def port_lock():
    """Holds the machine-wide lock of the port: two runs that both serve on it
    (a Linux and a Wine run of the suite, say) take turns instead of
    answering each other's requests."""
    folder = Path("/run/lock")  # the same for every user and every TMPDIR
    if not folder.is_dir():
        folder = Path(tempfile.gettempdir())
    path = folder / f"launcher-e2e-{PORT}.lock"
    with open(path, "a") as handle:
        fcntl.flock(handle, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(handle, fcntl.LOCK_UN)


def wait_port(listening: bool, timeout: float = 30) -> None:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if port_in_use() == listening:
            return
        time.sleep(0.02)
    raise RuntimeError(f"port {PORT} is {'not ' if listening else 'still '}listening")


# ---------------------------------------------------------------------------
# Certificates
# ---------------------------------------------------------------------------


def _refresh_store() -> None:
    """Rebuilds the system trust store. The hooks that pass a change on to
    other stores (Java's, which is slow) are skipped: only the system bundle
    matters here. A refresh that another process runs at the same moment can
    make ours fail, so it is tried again."""
    for attempt in range(5):
        with tempfile.TemporaryDirectory() as no_hooks:
            done = subprocess.run(["update-ca-certificates", "--hooksdir", no_hooks],
                                  capture_output=True, text=True)
        if done.returncode == 0:
            return
        time.sleep(1 + attempt)
    raise RuntimeError("update-ca-certificates failed: " + done.stdout + done.stderr)


@dataclass
class CertificatePair:
    cert: Path
    key: Path


# What `openssl ca` needs to sign certificates with explicit validity dates,
# which `openssl x509 -req` cannot set in OpenSSL 3.0.
_SIGNING_CONFIG = """\
[ca]
default_ca = signer
[signer]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = any_name
unique_subject = no
copy_extensions = none
[any_name]
commonName = supplied
[server]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = $ENV::SUBJECT_ALT_NAME
"""


class Tls:
    """A CA and a certificate for localhost, 127.0.0.1 and ::1."""

    def __init__(self, folder: Path, ca_name: str = "Launcher end-to-end test CA"):
        self.folder = Path(folder)
        self.ca_name = ca_name
        self.ca_cert = self.folder / "ca.crt"
        # The certificate for localhost, 127.0.0.1 and ::1, once made.
        self.cert: Path | None = None
        self.key: Path | None = None
        self.installed = False

    def _openssl(self, *args: str, cwd: Path | None = None, env: dict | None = None) -> None:
        subprocess.run(["openssl", *args], cwd=cwd or self.folder, check=True, capture_output=True,
                       env=env)

    def make(self) -> "Tls":
        self.folder.mkdir(parents=True, exist_ok=True)
        self._openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key",
                      "-out", "ca.crt", "-days", "2", "-subj", f"/CN={self.ca_name}",
                      "-addext", "basicConstraints=critical,CA:TRUE",
                      "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        server = self.sign("server", "localhost", "DNS:localhost,IP:127.0.0.1,IP:::1")
        self.cert, self.key = server.cert, server.key
        return self

    def sign(self, name: str, common_name: str, alt_names: str,
             valid: tuple[str, str] | None = None) -> CertificatePair:
        """Another server certificate from this CA: `alt_names` in
        subjectAltName syntax ("DNS:x,IP:y"), `valid` the first and last
        moment as YYYYMMDDHHMMSSZ (two days from now when None)."""
        signed = self.folder / "signed"
        if not signed.is_dir():
            signed.mkdir()
            (signed / "index.txt").write_text("")
            (signed / "serial").write_text("1000\n")
            (signed / "ca.cnf").write_text(_SIGNING_CONFIG)
        pair = CertificatePair(signed / f"{name}.crt", signed / f"{name}.key")
        self._openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", pair.key.name,
                      "-out", f"{name}.csr", "-subj", f"/CN={common_name}", cwd=signed)
        dates = ["-startdate", valid[0], "-enddate", valid[1]] if valid else ["-days", "2"]
        self._openssl("ca", "-batch", "-notext", "-config", "ca.cnf", "-extensions", "server",
                      "-cert", str(self.ca_cert), "-keyfile", str(self.folder / "ca.key"),
                      "-in", f"{name}.csr", "-out", pair.cert.name, *dates,
                      cwd=signed, env={**os.environ, "SUBJECT_ALT_NAME": alt_names})
        return pair

    def trust(self) -> None:
        self.installed = True
        CA_STORE_FILE.write_bytes(self.ca_cert.read_bytes())
        _refresh_store()

    def untrust(self) -> None:
        if not self.installed:
            return
        CA_STORE_FILE.unlink(missing_ok=True)
        # Drop the links to the removed file here: the refresh only rebuilds
        # the bundle, and clearing every link (--fresh) would briefly empty
        # the store for everyone else on the machine.
        for link in CERTS_DIR.iterdir():
            if link.is_symlink() and os.readlink(link) in (str(CA_STORE_FILE), CA_LINK.name):
                link.unlink()
        _refresh_store()
        self.installed = False

    def server_context(self) -> ssl.SSLContext:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.cert, self.key)
        return ctx


# ---------------------------------------------------------------------------
# Requests the servers saw
# ---------------------------------------------------------------------------


@dataclass
class Request:
    method: str
    path: str
    range: str | None  # the Range header, None when absent
    status: int | None = None  # what the server answered (None: no answer)
    headers: dict[str, str] = field(default_factory=dict)  # fault server only
    sent: int | None = None  # body bytes sent (nginx only)

    def __repr__(self):
        rng = f" Range: {self.range}" if self.range is not None else ""
        return f"<{self.method} {self.path}{rng} -> {self.status}>"


def paths(requests: list[Request]) -> list[str]:
    return [r.path for r in requests]


# ---------------------------------------------------------------------------
# nginx
# ---------------------------------------------------------------------------


class Nginx:
    def __init__(self, tls: Tls, root: Path, workdir: Path, limit_rate: str | None = None,
                 certificate: CertificatePair | None = None):
        self.tls = tls
        self.certificate = certificate or CertificatePair(tls.cert, tls.key)
        self.limit_rate = limit_rate  # bytes per second per connection, nginx's syntax ("2m")
        self.root = Path(root)
        self.workdir = Path(workdir)
        self.access_log = self.workdir / "access.log"
        self.error_log = self.workdir / "error.log"
        self.proc: subprocess.Popen | None = None

    def _config(self) -> str:
        w = self.workdir
        listens = "\n".join(
            f"    listen {'[::1]' if family == socket.AF_INET6 else host}:{PORT} ssl;"
            for family, host in _loopbacks())
        return f"""
user root;
worker_processes 1;
daemon off;
pid {w}/nginx.pid;
error_log {self.error_log} info;
events {{ worker_connections 64; }}
http {{
  log_format e2e '$request\\t$http_range\\t$status\\t$body_bytes_sent';
  access_log {self.access_log} e2e;
  client_body_temp_path {w}/body;
  proxy_temp_path {w}/proxy;
  fastcgi_temp_path {w}/fastcgi;
  uwsgi_temp_path {w}/uwsgi;
  scgi_temp_path {w}/scgi;
  types {{ application/json json; application/zip zip; }}
  default_type application/octet-stream;
  keepalive_timeout 0;
  server {{
{listens}
    server_name localhost;
    ssl_certificate {self.certificate.cert};
    ssl_certificate_key {self.certificate.key};
    root {self.root};
    {f"limit_rate {self.limit_rate};" if self.limit_rate else ""}
    location / {{ }}
  }}
}}
"""

    def start(self) -> "Nginx":
        self.workdir.mkdir(parents=True, exist_ok=True)
        conf = self.workdir / "nginx.conf"
        conf.write_text(self._config())
        self.access_log.write_text("")
        self.proc = subprocess.Popen(
            [NGINX, "-p", str(self.workdir), "-c", str(conf), "-e", str(self.error_log)],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while not port_in_use():
            if self.proc.poll() is not None:
                raise RuntimeError("nginx did not start: " + self.proc.stderr.read().decode()
                                   + self.error_log.read_text(errors="replace"))
            if time.monotonic() > deadline:
                raise RuntimeError("nginx did not start listening")
            time.sleep(0.02)
        return self

    def stop(self) -> None:
        if self.proc is None:
            return
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stderr.close()
        self.proc = None

    def requests(self) -> list[Request]:
        """The requests nginx has logged (it logs each when its answer is sent)."""
        text = self._settled_log()
        out = []
        for line in text.splitlines():
            request_line, rng, status, _sent = line.split("\t")
            method, path = request_line.split(" ")[:2]
            out.append(Request(method, path, None if rng == "-" else rng, int(status), sent=int(_sent)))
        return out

    def _settled_log(self) -> str:
        text = self.access_log.read_text()
        for _ in range(20):
            time.sleep(0.03)
            again = self.access_log.read_text()
            if again == text:
                return text
            text = again
        return text


# ---------------------------------------------------------------------------
# The fault server
# ---------------------------------------------------------------------------


class Conn:
    """The connection a behaviour answers on."""

    def __init__(self, sock: ssl.SSLSocket, stop: threading.Event, request: Request):
        self.sock = sock
        self.stop = stop
        self.request = request

    def send(self, data: bytes) -> None:
        self.sock.sendall(data)

    def head(self, status: int, reason: str, headers: list[tuple[str, str]]) -> None:
        self.request.status = status
        lines = [f"HTTP/1.1 {status} {reason}"] + [f"{k}: {v}" for k, v in headers]
        lines.append("Connection: close")
        self.send(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))

    def pause(self, seconds: float) -> None:
        self.stop.wait(seconds)

    def end(self) -> None:
        """Ends the connection cleanly: a FIN after everything sent, and the
        client's own close awaited so that no reset can eat the last bytes."""
        try:
            self.sock.shutdown(socket.SHUT_WR)
            self.sock.settimeout(2)
            while self.sock.recv(4096):
                pass
        except (OSError, ValueError):
            pass


Behaviour = Callable[[Conn], None]


class Reply:
    """A whole answer with a declared length. It ignores any Range header."""

    def __init__(self, body: bytes | str, status: int = 200, reason: str = "OK",
                 content_type: str = "application/octet-stream", headers=()):
        self.body = body.encode() if isinstance(body, str) else body
        self.status, self.reason, self.content_type = status, reason, content_type
        self.headers = list(headers)

    def __call__(self, conn: Conn) -> None:
        conn.head(self.status, self.reason, [("Content-Type", self.content_type),
                                             ("Content-Length", str(len(self.body)))] + self.headers)
        conn.send(self.body)
        conn.end()


def not_found_html() -> Reply:
    page = "<html><head><title>404 Not Found</title></head><body><h1>Not Found</h1></body></html>\n"
    return Reply(page, 404, "Not Found", "text/html")


class Cut:
    """Declares the whole body, sends the first `after` bytes, then closes."""

    def __init__(self, body: bytes, after: int):
        self.body, self.after = body, after

    def __call__(self, conn: Conn) -> None:
        conn.head(200, "OK", [("Content-Length", str(len(self.body)))])
        conn.send(self.body[:self.after])
        conn.pause(0.2)  # let the sent bytes reach the client before the close
        conn.end()


class Ranged:
    """Serves `body` as a file server does: 200 with the whole body without a
    Range header, 206 from the first byte a "bytes=N-" range asks for, and 416
    when that byte lies at or past the end. A subclass may stop answers
    short: the connection is then closed after `cut_after(remaining)` body
    bytes (None, or a number not below the rest, lets the answer complete).
    Every answer is kept in `answers` as (status, first byte, end of the
    bytes sent)."""

    def __init__(self, body: bytes):
        self.body = body
        self.answers: list[tuple[int, int, int]] = []

    def cut_after(self, remaining: int) -> int | None:
        return None

    def __call__(self, conn: Conn) -> None:
        total = len(self.body)
        wanted = conn.request.range
        if wanted is None:
            status, reason, start, headers = 200, "OK", 0, []
        else:
            m = re.fullmatch(r"bytes=(\d+)-", wanted)
            if m is None:
                self.answers.append((400, 0, 0))
                conn.head(400, "Bad Request", [("Content-Length", "0")])
                conn.end()
                return
            start = int(m.group(1))
            if start >= total:
                self.answers.append((416, start, start))
                conn.head(416, "Range Not Satisfiable",
                          [("Content-Range", f"bytes */{total}"), ("Content-Length", "0")])
                conn.end()
                return
            status, reason = 206, "Partial Content"
            headers = [("Content-Range", f"bytes {start}-{total - 1}/{total}")]
        remaining = total - start
        cut = self.cut_after(remaining)
        sent = remaining if cut is None else min(max(cut, 0), remaining)
        self.answers.append((status, start, start + sent))
        conn.head(status, reason, [("Content-Type", "application/zip"),
                                   ("Content-Length", str(remaining))] + headers)
        conn.send(self.body[start:start + sent])
        if sent < remaining:
            conn.pause(0.2)  # let the sent bytes reach the client before the close
        conn.end()

    def cuts(self) -> int:
        return sum(1 for status, start, end in self.answers
                   if status in (200, 206) and end < len(self.body))


class RandomCuts(Ranged):
    """Ranged, cut after a number of bytes drawn evenly from 0 to `most` for
    every answer; a draw at or past the rest lets the answer complete. `rnd`
    may be shared by several paths: the launcher asks one at a time, so a
    seed replays the same cuts."""

    def __init__(self, body: bytes, rnd: random.Random, most: int):
        super().__init__(body)
        self.rnd, self.most = rnd, most

    def cut_after(self, remaining: int) -> int | None:
        drawn = self.rnd.randint(0, self.most)
        return None if drawn >= remaining else drawn


class SlowHeaders:
    """Waits `delay` seconds before answering at all."""

    def __init__(self, delay: float, then: Behaviour):
        self.delay, self.then = delay, then

    def __call__(self, conn: Conn) -> None:
        conn.pause(self.delay)
        self.then(conn)


class StallBody:
    """Sends the headers and the first `after` bytes at once, then nothing
    more for `stall` seconds, then the rest."""

    def __init__(self, body: bytes | str, after: int, stall: float):
        self.body = body.encode() if isinstance(body, str) else body
        self.after, self.stall = after, stall

    def __call__(self, conn: Conn) -> None:
        conn.head(200, "OK", [("Content-Type", "application/json"),
                              ("Content-Length", str(len(self.body)))])
        conn.send(self.body[:self.after])
        conn.pause(self.stall)
        conn.send(self.body[self.after:])
        conn.end()


class GoSilent:
    """Declares the whole body, sends the first `after` bytes and then nothing
    more, with the connection left open until the server stops: a peer that
    has vanished without a word."""

    def __init__(self, body: bytes, after: int):
        self.body, self.after = body, after

    def __call__(self, conn: Conn) -> None:
        conn.head(200, "OK", [("Content-Type", "application/zip"),
                              ("Content-Length", str(len(self.body)))])
        conn.send(self.body[:self.after])
        conn.stop.wait()


class Chunked:
    """A chunked body without a declared length, sent in `pieces` parts with
    `delay` seconds between them."""

    def __init__(self, body: bytes, pieces: int = 6, delay: float = 0.15):
        self.body, self.pieces, self.delay = body, pieces, delay

    def __call__(self, conn: Conn) -> None:
        conn.head(200, "OK", [("Content-Type", "application/zip"), ("Transfer-Encoding", "chunked")])
        size = -(-len(self.body) // self.pieces)
        for at in range(0, len(self.body), size):
            piece = self.body[at:at + size]
            conn.send(b"%x\r\n" % len(piece) + piece + b"\r\n")
            conn.pause(self.delay)
        conn.send(b"0\r\n\r\n")
        conn.end()


class Redirect:
    def __init__(self, location: str, status: int = 302):
        self.location, self.status = location, status

    def __call__(self, conn: Conn) -> None:
        conn.head(self.status, "Found", [("Location", self.location), ("Content-Length", "0")])
        conn.end()


class Drop:
    """Closes the connection without any answer."""

    def __call__(self, conn: Conn) -> None:
        conn.end()


class _Handler(socketserver.BaseRequestHandler):
    def handle(self):
        owner: FaultServer = self.server.owner  # type: ignore[attr-defined]
        try:
            sock = owner.context.wrap_socket(self.request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            sock.settimeout(30)
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = sock.recv(4096)
                if not chunk:
                    return
                data += chunk
            head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1")
            request_line, *header_lines = head.split("\r\n")
            method, target, _version = request_line.split(" ", 2)
            headers = {}
            for h in header_lines:
                key, _, value = h.partition(":")
                headers[key.strip().lower()] = value.strip()
            request = Request(method, target, headers.get("range"), None, headers)
            behaviour = owner._record(request)
            behaviour(Conn(sock, owner.stop_event, request))
        except (OSError, ValueError):
            pass
        finally:
            try:
                sock.close()
            except OSError:
                pass


class _Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    allow_reuse_address = True
    daemon_threads = True
    block_on_close = False


class _Server6(_Server):
    address_family = socket.AF_INET6


class FaultServer:
    """Answers each path with its scripted behaviours, one per request in turn
    (the last one repeats); a path without a script gets a plain 200 of the
    file under `root`, or a 404 page."""

    def __init__(self, tls: Tls, root: Path | None = None):
        self.context = tls.server_context()
        self.root = Path(root) if root else None
        self.stop_event = threading.Event()
        self._routes: dict[str, list[Behaviour]] = {}
        self._seen: list[Request] = []
        self._lock = threading.Lock()
        self._servers: list[_Server] = []
        self._threads: list[threading.Thread] = []

    def route(self, path: str, *behaviours: Behaviour) -> None:
        with self._lock:
            self._routes[path] = list(behaviours)

    def _record(self, request: Request) -> Behaviour:
        with self._lock:
            count = sum(1 for r in self._seen if r.path == request.path)
            self._seen.append(request)
            script = self._routes.get(request.path)
        if script:
            return script[min(count, len(script) - 1)]
        if self.root is not None:
            file = self.root / request.path.lstrip("/")
            if file.is_file() and file.resolve().is_relative_to(self.root.resolve()):
                return Reply(file.read_bytes())
        return not_found_html()

    def requests(self) -> list[Request]:
        time.sleep(0.05)  # let a handler that is still answering set its status
        with self._lock:
            return list(self._seen)

    def start(self) -> "FaultServer":
        for family, host in _loopbacks():
            cls = _Server6 if family == socket.AF_INET6 else _Server
            server = cls((host, PORT), _Handler)
            server.owner = self  # type: ignore[attr-defined]
            thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05},
                                      daemon=True)
            thread.start()
            self._servers.append(server)
            self._threads.append(thread)
        return self

    def stop(self) -> None:
        self.stop_event.set()
        for server in self._servers:
            server.shutdown()
            server.server_close()
        for thread in self._threads:
            thread.join(timeout=5)
        self._servers.clear()
        self._threads.clear()


# ---------------------------------------------------------------------------
# Plain HTTP
# ---------------------------------------------------------------------------


class _PlainHandler(http.server.SimpleHTTPRequestHandler):
    def setup(self):
        super().setup()
        self.server.owner._record(None)  # type: ignore[attr-defined]

    def do_GET(self):
        self.server.owner._record(self.path)  # type: ignore[attr-defined]
        super().do_GET()

    def log_message(self, format, *args):
        pass


class PlainHttp:
    """A plain-HTTP server on a free port of 127.0.0.1 that serves the files
    under `root` and records every connection and the paths asked for. It
    answers, rather than staying silent, so that a request that should never
    come ends as a wrong result instead of a wait."""

    def __init__(self, root: Path):
        handler = functools.partial(_PlainHandler, directory=str(root))
        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self._server.owner = self  # type: ignore[attr-defined]
        self.port = self._server.server_address[1]
        self.connections = 0
        self._seen: list[str] = []
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.05}, daemon=True)

    def url(self, path: str) -> str:
        return f"http://127.0.0.1:{self.port}{path}"

    def _record(self, path: str | None) -> None:
        with self._lock:
            if path is None:
                self.connections += 1
            else:
                self._seen.append(path)

    def requests(self) -> list[str]:
        time.sleep(0.05)  # let a handler that is still reading record its request
        with self._lock:
            return list(self._seen)

    def start(self) -> "PlainHttp":
        self._thread.start()
        return self

    def stop(self) -> None:
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(timeout=5)


class SilentTcp:
    """A loopback port that takes connections and then says nothing, not even
    the first byte of a TLS handshake, until it is stopped."""

    def __init__(self):
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(8)
        self.port = self._sock.getsockname()[1]
        self.connections = 0
        self._held: list[socket.socket] = []
        self._thread = threading.Thread(target=self._accept, daemon=True)

    def _accept(self) -> None:
        while True:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            self.connections += 1
            self._held.append(conn)

    def start(self) -> "SilentTcp":
        self._thread.start()
        return self

    def stop(self) -> None:
        # shutdown() wakes the accept() that close() alone would leave blocked.
        with contextlib.suppress(OSError):
            self._sock.shutdown(socket.SHUT_RDWR)
        self._sock.close()
        self._thread.join(timeout=5)
        for conn in self._held:
            conn.close()


# ---------------------------------------------------------------------------
# One server at a time on the port
# ---------------------------------------------------------------------------


class Servers:
    """Starts the servers a test asks for, one at a time, and stops them."""

    def __init__(self, tls: Tls, workdir: Path):
        self.tls = tls
        self.workdir = Path(workdir)
        self.current = None
        self._count = 0

    def nginx(self, root: Path, limit_rate: str | None = None,
              certificate: CertificatePair | None = None) -> Nginx:
        self.stop()
        self._count += 1
        self.current = Nginx(self.tls, root, self.workdir / f"nginx{self._count}", limit_rate,
                             certificate).start()
        return self.current

    def fault(self, root: Path | None = None) -> FaultServer:
        self.stop()
        wait_port(False)
        self.current = FaultServer(self.tls, root).start()
        return self.current

    def stop(self) -> None:
        if self.current is not None:
            self.current.stop()
            self.current = None
        wait_port(False)
