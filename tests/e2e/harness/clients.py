"""Clients of a server on 127.0.0.1: raw HTTP/1.1 over a socket (so chunk boundaries and
timing stay visible), http.client for whole requests, HTTP/2 through curl, and the runner
of the Node client programs in tests/e2e/clients."""

from __future__ import annotations

import http.client
import json
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import unittest
from collections import namedtuple
from typing import Any

from .base import DEFAULT_TIMEOUT, LOOPBACK, body_bytes, encode_value, has_header


class Reply(namedtuple("Reply", "status headers body")):
    def header(self, name: str, default: str | None = None) -> str | None:
        values = self.header_values(name)
        return values[0] if values else default

    def header_values(self, name: str) -> list[str]:
        return [v for n, v in self.headers if n.lower() == name.lower()]

    def json(self):
        return json.loads(self.body)


class StreamReply(namedtuple("StreamReply",
                             "status headers body chunks chunk_times complete error")):
    header = Reply.header
    header_values = Reply.header_values

    def json(self):
        return json.loads(self.body)


class ConnectionClosed(Exception):
    """The peer closed the connection before the expected bytes arrived."""


def header_list(headers) -> list[tuple]:
    """A fresh list of (name, value) pairs from a dict, a sequence of pairs, or None."""
    return list(headers.items()) if isinstance(headers, dict) else list(headers or [])


def chat_headers(headers) -> list[tuple]:
    """The headers of a chat request: Content-Type: application/json unless one is given."""
    headers = header_list(headers)
    if not has_header(headers, "content-type"):
        headers.append(("Content-Type", "application/json"))
    return headers


def request_parts(headers, body: Any) -> tuple[list[tuple], bytes | None]:
    """The header list and body bytes of a request: a body that is not bytes or str is sent
    as JSON, with Content-Type: application/json unless a content type is given."""
    headers = header_list(headers)
    data = None
    if body is not None:
        data = body_bytes(body)
        if not isinstance(body, (bytes, str)) and not has_header(headers, "content-type"):
            headers.append(("Content-Type", "application/json"))
    return headers, data


def _serialize_request(method: str, path: str, body: Any, headers, host: str) -> bytes:
    headers, data = request_parts(headers, body)
    if not has_header(headers, "host"):
        headers.insert(0, ("Host", host))
    if data is not None and not has_header(headers, "content-length") and \
            not has_header(headers, "transfer-encoding"):
        headers.append(("Content-Length", str(len(data))))
    head = f"{method} {path} HTTP/1.1\r\n".encode()
    head += b"".join(encode_value(n) + b": " + encode_value(v) + b"\r\n" for n, v in headers)
    return head + b"\r\n" + (data or b"")


class RawConnection:
    """One client TCP connection for exact bytes: pipelining, byte-at-a-time, chunk timing."""

    def __init__(self, port: int, timeout: float = DEFAULT_TIMEOUT, host: str = LOOPBACK):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.timeout, self.port, self.buf = timeout, port, b""
        self.status = None
        self.headers: list[tuple[str, str]] = []
        self._mode = None  # "chunked", int remaining, or "close" for the response being read

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # -- sending
    def send(self, data: bytes):
        self.sock.sendall(data)

    def send_bytewise(self, data: bytes):
        """Sends one byte per write (TCP_NODELAY is on, so mostly one segment each)."""
        for i in range(len(data)):
            self.sock.sendall(data[i:i + 1])

    def send_request(self, method: str, path: str, body: Any = None, headers=None):
        self.send(_serialize_request(method, path, body, headers, f"{LOOPBACK}:{self.port}"))

    # -- receiving
    def _fill(self, timeout: float | None = None):
        self.sock.settimeout(self.timeout if timeout is None else timeout)
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionClosed("connection closed by peer")
        self.buf += data

    def recv_some(self, timeout: float | None = None) -> bytes:
        """Whatever is buffered or arrives next (b"" when the peer closed)."""
        if not self.buf:
            try:
                self._fill(timeout)
            except ConnectionClosed:
                return b""
        data, self.buf = self.buf, b""
        return data

    def _line(self) -> bytes:
        while b"\r\n" not in self.buf:
            self._fill()
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def _exact(self, n: int) -> bytes:
        while len(self.buf) < n:
            self._fill()
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def read_head(self, method: str = "POST"):
        """Reads the status line and headers (skipping 1xx); returns (status, headers)."""
        while True:
            while b"\r\n\r\n" not in self.buf:
                self._fill()
            head, self.buf = self.buf.split(b"\r\n\r\n", 1)
            lines = head.decode("latin-1").split("\r\n")
            status = int(lines[0].split(" ", 2)[1])
            headers = []
            for line in lines[1:]:
                name, _, value = line.partition(":")
                headers.append((name, value.strip(" \t")))
            if 100 <= status < 200 and status != 101:
                continue
            break
        self.status, self.headers = status, headers
        lower = {n.lower(): v for n, v in headers}
        if method == "HEAD" or status in (204, 304):
            self._mode = 0
        elif "chunked" in lower.get("transfer-encoding", "").lower():
            self._mode = "chunked"
        elif "content-length" in lower:
            self._mode = int(lower["content-length"])
        else:
            self._mode = "close"
        return status, headers

    def read_chunk(self, timeout: float | None = None) -> bytes | None:
        """The next body piece: one HTTP chunk when chunked; None at the end of the body."""
        if timeout is not None:
            self.timeout = timeout
        if self._mode == "chunked":
            size = int(self._line().split(b";")[0].strip(), 16)
            if size == 0:
                while self._line() != b"":
                    pass
                self._mode = 0
                return None
            data = self._exact(size + 2)[:-2]
            return data
        if self._mode == "close":
            try:
                return self.recv_some() or None
            except ConnectionClosed:
                return None
        if not self._mode:
            return None
        if not self.buf:
            self._fill()
        data, self.buf = self.buf[:self._mode], self.buf[self._mode:]
        self._mode -= len(data)
        return data

    def read_stream(self) -> StreamReply:
        """Reads the rest of a response whose head was read, keeping each piece and its time."""
        chunks, times, error = [], [], None
        complete = False
        try:
            while True:
                piece = self.read_chunk()
                if piece is None:
                    complete = True
                    break
                chunks.append(piece)
                times.append(time.monotonic())
        except (ConnectionClosed, OSError, ValueError) as e:
            error = f"{type(e).__name__}: {e}"
        return StreamReply(self.status, self.headers, b"".join(chunks), chunks, times,
                           complete, error)

    def read_response(self, method: str = "POST") -> StreamReply:
        self.read_head(method)
        return self.read_stream()

    def wait_closed(self, timeout: float = DEFAULT_TIMEOUT) -> bool:
        """True when the peer closes (or resets) the connection within timeout."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                self._fill(max(0.01, deadline - time.monotonic()))
            except ConnectionClosed:
                return True
            except socket.timeout:
                return False
            except OSError:
                return True
        return False

    def close(self, reset: bool = False):
        if reset:
            try:
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            except OSError:
                pass
        self.sock.close()


class HttpClient:
    """Client helpers for a server on 127.0.0.1:port (the proxy, or a fake in self-tests)."""

    def __init__(self, port: int):
        self.port = port

    def url(self, path: str = "") -> str:
        return f"http://{LOOPBACK}:{self.port}{path}"

    def request(self, method: str, path: str, body: Any = None, headers=None,
                timeout: float = DEFAULT_TIMEOUT) -> Reply:
        """One request on a fresh HTTP/1.1 connection (http.client); adds only Host and, with a
        body, Content-Length (and Content-Type: application/json for dict/list bodies)."""
        headers, data = request_parts(headers, body)
        conn = http.client.HTTPConnection(LOOPBACK, self.port, timeout=timeout)
        try:
            conn.putrequest(method, path, skip_accept_encoding=True)
            for n, v in headers:
                conn.putheader(n, v)
            if data is not None and not has_header(headers, "content-length"):
                conn.putheader("Content-Length", str(len(data)))
            conn.endheaders(data)
            resp = conn.getresponse()
            return Reply(resp.status, resp.getheaders(), resp.read())
        finally:
            conn.close()

    def chat(self, body: Any, headers=None, timeout: float = DEFAULT_TIMEOUT) -> Reply:
        headers = chat_headers(headers)
        return self.request("POST", "/v1/chat/completions", body, headers, timeout)

    def raw(self, timeout: float = DEFAULT_TIMEOUT) -> RawConnection:
        return RawConnection(self.port, timeout)

    def open_stream(self, body: Any, headers=None, path: str = "/v1/chat/completions",
                    timeout: float = DEFAULT_TIMEOUT) -> RawConnection:
        """Sends a chat request and reads the response head; read_chunk()/close() are yours."""
        headers = chat_headers(headers)
        conn = RawConnection(self.port, timeout)
        try:
            conn.send_request("POST", path, body, headers)
            conn.read_head()
        except BaseException:
            conn.close()
            raise
        return conn

    def stream_chat(self, body: Any, headers=None, timeout: float = DEFAULT_TIMEOUT) -> StreamReply:
        """The whole streamed answer; complete=False (with error) when the body was cut off.
        timeout bounds each read, not the whole stream."""
        with self.open_stream(body, headers, timeout=timeout) as conn:
            return conn.read_stream()

    def stats(self) -> dict:
        reply = self.request("GET", "/stats")
        if reply.status != 200:
            raise AssertionError(f"/stats answered {reply.status}: {reply.body!r}")
        return reply.json()

    def h2_request(self, method: str, path: str, body: Any = None, headers=None,
                   timeout: float = DEFAULT_TIMEOUT) -> Reply:
        """HTTP/2 with prior knowledge through Debian's curl; SkipTest when curl can't."""
        require_h2_curl()
        headers, data = request_parts(headers, body)
        with tempfile.TemporaryDirectory(prefix="kestorin-h2-") as tmp:
            head_path, body_path = os.path.join(tmp, "head"), os.path.join(tmp, "body")
            cmd = ["curl", "--http2-prior-knowledge", "-sS", "--max-time", str(timeout),
                   "-X", method, "-D", head_path, "-o", body_path]
            for n, v in headers:
                cmd += ["-H", f"{n}: {v}"]
            if data is not None:
                # --data-binary adds a form content type unless one is given; remove it.
                if not has_header(headers, "content-type"):
                    cmd += ["-H", "Content-Type:"]
                cmd += ["--data-binary", "@-"]
            cmd.append(self.url(path))
            done = subprocess.run(cmd, input=data or b"", capture_output=True,
                                  timeout=timeout + 5)
            if done.returncode != 0:
                raise AssertionError(f"curl failed ({done.returncode}): "
                                     f"{done.stderr.decode(errors='replace')}")
            with open(head_path, "rb") as f:
                head = f.read().decode("latin-1")
            with open(body_path, "rb") as f:
                payload = f.read()
        # The last header block is the final answer (1xx blocks come first).
        blocks = [b for b in head.split("\r\n\r\n") if b.strip()]
        lines = blocks[-1].split("\r\n")
        if not lines[0].startswith("HTTP/2"):
            raise AssertionError(f"curl did not speak HTTP/2: {lines[0]!r}")
        status = int(lines[0].split()[1])
        hdrs = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            hdrs.append((name, value.strip(" \t")))
        return Reply(status, hdrs, payload)


_h2_curl: bool | None = None


def require_h2_curl():
    global _h2_curl
    if _h2_curl is None:
        curl = shutil.which("curl")
        _h2_curl = False
        if curl:
            out = subprocess.run([curl, "--version"], capture_output=True, text=True, timeout=10)
            _h2_curl = "HTTP2" in out.stdout
    if not _h2_curl:
        raise unittest.SkipTest("curl with HTTP/2 support is not available")


def client_env(**extra) -> dict:
    """The environment for a client program: no proxy variables, so loopback stays direct."""
    env = {k: v for k, v in os.environ.items()
           if k.lower() not in {"http_proxy", "https_proxy", "all_proxy", "no_proxy"}
           and not k.startswith("NODE_")}
    env.update(extra)
    return env


def run_node_client(test: unittest.TestCase, script: str, args: list[str], label: str) -> dict:
    """Runs one client program of tests/e2e/clients and returns the JSON it prints."""
    clients = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "clients")
    # One client program run; the libraries' own timeouts are shorter.
    done = subprocess.run(["node", script, *args], cwd=clients, env=client_env(), capture_output=True,
                          timeout=60, stdin=subprocess.DEVNULL)
    out = done.stdout.decode(errors="replace")
    test.assertEqual(done.returncode, 0, f"{label}: {out}\n{done.stderr.decode(errors='replace')}")
    return json.loads(out)
