"""Fake upstreams: a scriptable HTTP/1.1 server on 127.0.0.1 that records what it receives
and answers with behaviours (whole JSON, SSE streams, trickles, stalls, drops, resets).
Each behaviour's run() returns True when the connection may be kept alive."""

from __future__ import annotations

import itertools
import json
import select
import socket
import struct
import threading
import time
from dataclasses import dataclass
from http import HTTPStatus
from typing import Any, Callable, Iterable

from .base import (DEFAULT_TIMEOUT, LOOPBACK, MAX_SCRIPTED_WAIT, body_bytes, encode_value,
                   has_header)
from .bodies import chat_completion_json


@dataclass
class RecordedRequest:
    method: str
    path: str
    version: str
    headers: list[tuple[str, str]]
    body: bytes
    connection_id: int
    index: int
    json: Any = None
    # Updated while the answer is sent, each just before the write that lets the client see it:
    # body bytes handed to the socket, and how the answer ended.
    bytes_sent: int = 0
    outcome: str = "pending"  # complete | client_closed | reset | dropped | stalled | closed

    def header(self, name: str, default: str | None = None) -> str | None:
        values = self.header_values(name)
        return values[0] if values else default

    def header_values(self, name: str) -> list[str]:
        lname = name.lower()
        return [v for n, v in self.headers if n.lower() == lname]


@dataclass
class ClientClose:
    """The client closed (or reset) the connection while an answer was in progress."""
    request: RecordedRequest
    during: str  # "stream", "stall", "trickle", "body"
    chunks_sent: int


class _PeerGone(Exception):
    """The client closed the connection while we were answering."""


class _Abort(Exception):
    """The fake is stopping, or a scripted wait ran out: drop the connection, record nothing."""


class Behaviour:
    def run(self, conn: "_UpstreamConnection", req: RecordedRequest) -> bool:
        raise NotImplementedError


class Json(Behaviour):
    """A whole answer with Content-Length. body: bytes, str or a JSON value."""

    def __init__(self, status: int = 200, body: Any = b"{}", headers=(),
                 content_type: str | None = "application/json", reason: str | None = None,
                 close: bool = False):
        self.status, self.body, self.headers = status, body_bytes(body), list(headers)
        self.content_type, self.reason, self.close = content_type, reason, close

    def run(self, conn, req):
        headers = list(self.headers)
        if self.content_type and not has_header(headers, "content-type"):
            headers.insert(0, ("Content-Type", self.content_type))
        if not has_header(headers, "content-length"):
            headers.append(("Content-Length", str(len(self.body))))
        if self.close:
            headers.append(("Connection", "close"))
        conn.send_head(self.status, headers, self.reason)
        req.outcome = "complete"
        conn.send_body(req, self.body)
        return not self.close


class Text(Json):
    def __init__(self, status: int = 200, text: str | bytes = "", headers=(),
                 content_type: str = "text/plain; charset=utf-8", **kw):
        super().__init__(status, body_bytes(text), headers, content_type, **kw)


class Sse(Behaviour):
    """A chunked answer, each given chunk sent (and flushed) as its own HTTP chunk.

    chunks items: bytes; (delay_seconds, bytes) to wait before that chunk; or a threading.Event
    to wait for (set by the test). Any iterable works; pass a callable returning a fresh iterable
    (e.g. a generator function streaming megabytes) when the behaviour answers several requests.
    end: "done" sends the last chunk, "close" closes without it, "reset" sends a TCP RST.
    """

    def __init__(self, chunks: Iterable = (), status: int = 200, headers=(),
                 content_type: str | None = "text/event-stream", delay: float = 0.0,
                 end: str = "done", reason: str | None = None):
        assert end in ("done", "close", "reset"), end
        self.chunks, self.status, self.headers = chunks, status, list(headers)
        self.content_type, self.delay, self.end, self.reason = content_type, delay, end, reason

    def run(self, conn, req):
        headers = list(self.headers)
        if self.content_type and not has_header(headers, "content-type"):
            headers.insert(0, ("Content-Type", self.content_type))
        headers.append(("Transfer-Encoding", "chunked"))
        conn.send_head(self.status, headers, self.reason)
        sent = 0
        chunks = self.chunks() if callable(self.chunks) else self.chunks
        try:
            for i, item in enumerate(chunks):
                if isinstance(item, threading.Event):
                    conn.wait_for_event(item)
                    continue
                if isinstance(item, tuple):
                    pause, item = item
                    conn.pause(pause)
                elif self.delay and i > 0:
                    conn.pause(self.delay)
                if item:
                    req.bytes_sent += len(item)
                    sent += 1
                    conn.send_raw(b"%x\r\n" % len(item) + item + b"\r\n")
            if self.end == "done":
                req.outcome = "complete"
                conn.send_raw(b"0\r\n\r\n")
                return True
        except _PeerGone:
            conn.record_client_close(req, "stream", sent)
            raise
        if self.end == "reset":
            req.outcome = "reset"
            conn.reset()
        else:
            req.outcome = "dropped"
        return False


def ResetMidStream(chunks: Iterable = (), **kw) -> Sse:
    """Sends the head and the chunks, then resets the connection (SO_LINGER 0)."""
    return Sse(chunks, end="reset", **kw)


class DropMidBody(Behaviour):
    """Declares Content-Length declared_length, sends only `sent`, then closes (FIN)."""

    def __init__(self, sent: bytes, declared_length: int | None = None, status: int = 200,
                 headers=(), content_type: str = "application/json"):
        self.sent, self.status, self.headers = sent, status, list(headers)
        self.declared = declared_length if declared_length is not None else len(sent) + 100
        self.content_type = content_type

    def run(self, conn, req):
        headers = [("Content-Type", self.content_type)] + self.headers
        headers.append(("Content-Length", str(self.declared)))
        conn.send_head(self.status, headers)
        req.outcome = "dropped"
        conn.send_body(req, self.sent)
        return False


class Trickle(Behaviour):
    """Sends body in pieces of `piece` bytes, `interval` seconds apart.

    With chunked=False the head declares the full Content-Length; otherwise each piece is a chunk.
    """

    def __init__(self, body: Any, piece: int = 1, interval: float = 0.05, status: int = 200,
                 headers=(), content_type: str = "application/json", chunked: bool = False):
        self.body, self.piece, self.interval = body_bytes(body), max(1, piece), interval
        self.status, self.headers, self.content_type = status, list(headers), content_type
        self.chunked = chunked

    def run(self, conn, req):
        headers = [("Content-Type", self.content_type)] + self.headers
        headers.append(("Transfer-Encoding", "chunked") if self.chunked
                       else ("Content-Length", str(len(self.body))))
        conn.send_head(self.status, headers)
        pieces = [self.body[i:i + self.piece] for i in range(0, len(self.body), self.piece)]
        try:
            for i, p in enumerate(pieces):
                if i:
                    conn.pause(self.interval)
                req.bytes_sent += len(p)
                if i == len(pieces) - 1:
                    req.outcome = "complete"
                conn.send_raw(b"%x\r\n" % len(p) + p + b"\r\n" if self.chunked else p)
            req.outcome = "complete"
            if self.chunked:
                conn.send_raw(b"0\r\n\r\n")
        except _PeerGone:
            conn.record_client_close(req, "trickle", req.bytes_sent)
            raise
        return True


class Stall(Behaviour):
    """Accepts the request and answers nothing until `until` is set (then runs `then`, or closes),
    the client goes away, or the fake stops."""

    def __init__(self, until: threading.Event | None = None, then: Behaviour | None = None):
        self.until, self.then = until, then

    def run(self, conn, req):
        req.outcome = "stalled"
        try:
            if self.until is None:
                conn.pause(MAX_SCRIPTED_WAIT)
                return False
            conn.wait_for_event(self.until)
        except _PeerGone:
            conn.record_client_close(req, "stall", 0)
            raise
        if self.then is None:
            req.outcome = "closed"
            return False
        return self.then.run(conn, req)


class CloseConnection(Behaviour):
    """Closes the connection without any answer."""

    def run(self, conn, req):
        req.outcome = "closed"
        return False


class Reset(Behaviour):
    """Resets the connection without any answer."""

    def run(self, conn, req):
        req.outcome = "reset"
        conn.reset()
        return False


class _UpstreamConnection:
    def __init__(self, server: "FakeUpstream", sock: socket.socket, conn_id: int):
        self.server, self.sock, self.id = server, sock, conn_id
        self.buf = b""
        self.closed_by_peer = False

    # -- reading
    def _fill(self) -> bool:
        try:
            data = self.sock.recv(65536)
        except OSError:
            data = b""
        if not data:
            self.closed_by_peer = True
            return False
        self.buf += data
        return True

    def _read_line(self, limit: int = 65536) -> bytes | None:
        while b"\r\n" not in self.buf:
            if len(self.buf) > limit or not self._fill():
                return None
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def _read_exact(self, n: int) -> bytes | None:
        while len(self.buf) < n:
            if not self._fill():
                return None
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def read_request(self) -> RecordedRequest | None:
        while b"\r\n\r\n" not in self.buf:
            if len(self.buf) > 1 << 20 or not self._fill():
                return None
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        parts = lines[0].split(" ")
        if len(parts) != 3:
            return None
        method, path, version = parts
        headers = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.append((name, value.strip(" \t")))
        lower = {n.lower(): v for n, v in headers}
        if lower.get("expect", "").lower() == "100-continue":
            self.send_raw(b"HTTP/1.1 100 Continue\r\n\r\n")
        body = b""
        if "chunked" in lower.get("transfer-encoding", "").lower():
            while True:
                size_line = self._read_line()
                if size_line is None:
                    return None
                size = int(size_line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while True:  # trailers up to the empty line
                        trailer = self._read_line()
                        if trailer is None:
                            return None
                        if trailer == b"":
                            break
                    break
                piece = self._read_exact(size + 2)
                if piece is None:
                    return None
                body += piece[:-2]
        elif "content-length" in lower:
            body = self._read_exact(int(lower["content-length"]))
            if body is None:
                return None
        req = RecordedRequest(method, path, version, headers, body, self.id, 0)
        try:
            req.json = json.loads(body) if body else None
        except ValueError:
            req.json = None
        return req

    # -- writing
    def send_raw(self, data: bytes):
        try:
            self.sock.sendall(data)
        except OSError as e:
            raise _PeerGone() from e

    def send_head(self, status: int, headers, reason: str | None = None):
        if reason is None:
            try:
                reason = HTTPStatus(status).phrase
            except ValueError:
                reason = "Unknown"
        lines = [b"HTTP/1.1 %d %s" % (status, reason.encode("latin-1"))]
        lines += [encode_value(n) + b": " + encode_value(v) for n, v in headers]
        self.send_raw(b"\r\n".join(lines) + b"\r\n\r\n")

    def send_body(self, req: RecordedRequest, body: bytes):
        req.bytes_sent += len(body)
        try:
            self.send_raw(body)
        except _PeerGone:
            self.record_client_close(req, "body", 0)
            raise

    def reset(self):
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        self.sock.close()

    # -- waiting while watching the client
    def pause(self, seconds: float):
        """Waits `seconds`; raises _PeerGone as soon as the client closes the connection."""
        deadline = time.monotonic() + min(seconds, MAX_SCRIPTED_WAIT)
        while True:
            self._check_peer(max(0.0, min(0.05, deadline - time.monotonic())))
            if self.server._stopping.is_set():
                raise _Abort()
            if time.monotonic() >= deadline:
                return

    def wait_for_event(self, event: threading.Event):
        deadline = time.monotonic() + MAX_SCRIPTED_WAIT
        while not event.is_set():
            if time.monotonic() >= deadline or self.server._stopping.is_set():
                raise _Abort()
            self._check_peer(0.02)

    def _check_peer(self, wait: float):
        try:
            readable, _, _ = select.select([self.sock], [], [], wait)
        except (OSError, ValueError):
            raise _PeerGone()
        if readable:
            # Pipelined bytes are kept for the next request; EOF or a reset means the client left.
            if not self._fill():
                raise _PeerGone()

    def record_client_close(self, req: RecordedRequest, during: str, chunks_sent: int):
        if self.server._stopping.is_set():
            return
        req.outcome = "client_closed"
        self.server._record_close(ClientClose(req, during, chunks_sent))

    def serve(self):
        try:
            while not self.server._stopping.is_set():
                req = self.read_request()
                if req is None:
                    return
                self.server._record_request(req)
                behaviour = self.server._behaviour_for(req)
                try:
                    keep = behaviour.run(self, req)
                except (_PeerGone, _Abort):
                    return
                if not keep or (req.header("connection", "") or "").lower() == "close":
                    return
        except Exception as e:  # a fake must never take the test process down
            self.server.errors.append(repr(e))
        finally:
            try:
                self.sock.close()
            except OSError:
                pass
            self.server._connection_done(self)


class FakeUpstream:
    """A scriptable HTTP/1.1 server on 127.0.0.1 that records what it receives."""

    def __init__(self, behaviour: Behaviour | None = None):
        self.default = behaviour or Json(200, chat_completion_json("fake-model", "hello", 1, 1))
        self._queue: list[Behaviour] = []
        self._handler: Callable[[RecordedRequest], Behaviour] | None = None
        self._cond = threading.Condition()
        self._requests: list[RecordedRequest] = []
        self._closes: list[ClientClose] = []
        self._conns: dict[int, _UpstreamConnection] = {}
        self._threads: list[threading.Thread] = []
        self._ids = itertools.count(1)
        self._stopping = threading.Event()
        self.total_connections = 0
        self.errors: list[str] = []  # exceptions inside the fake (should stay empty)
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind((LOOPBACK, 0))
        self._listener.listen(128)
        self.port = self._listener.getsockname()[1]
        self._accept_thread = threading.Thread(target=self._accept_loop, daemon=True,
                                               name=f"fake-upstream-{self.port}")
        self._accept_thread.start()

    # -- scripting
    def url(self, path: str = "") -> str:
        return f"http://{LOOPBACK}:{self.port}{path}"

    def set_behaviour(self, behaviour: Behaviour):
        with self._cond:
            self.default, self._queue, self._handler = behaviour, [], None

    def enqueue(self, *behaviours: Behaviour):
        with self._cond:
            self._queue.extend(behaviours)

    def set_handler(self, handler: Callable[[RecordedRequest], Behaviour]):
        with self._cond:
            self._handler = handler

    def _behaviour_for(self, req: RecordedRequest) -> Behaviour:
        with self._cond:
            if self._queue:
                return self._queue.pop(0)
            handler, default = self._handler, self.default
        return handler(req) if handler else default

    # -- observing
    @property
    def requests(self) -> list[RecordedRequest]:
        with self._cond:
            return list(self._requests)

    @property
    def client_closes(self) -> list[ClientClose]:
        with self._cond:
            return list(self._closes)

    connection_closed_events = client_closes

    @property
    def open_connections(self) -> int:
        with self._cond:
            return len(self._conns)

    def _wait(self, predicate, timeout, what):
        with self._cond:
            if not self._cond.wait_for(predicate, timeout):
                raise AssertionError(f"fake upstream {self.port}: timed out after {timeout}s "
                                     f"waiting for {what}; have {len(self._requests)} requests, "
                                     f"{len(self._closes)} client closes, "
                                     f"{len(self._conns)} open connections")

    def wait_for_requests(self, n: int = 1, timeout: float = DEFAULT_TIMEOUT):
        self._wait(lambda: len(self._requests) >= n, timeout, f"{n} requests")
        return self.requests

    def wait_for_client_close(self, n: int = 1, timeout: float = DEFAULT_TIMEOUT):
        self._wait(lambda: len(self._closes) >= n, timeout, f"{n} client closes")
        return self.client_closes

    def wait_for_open_connections(self, n: int, timeout: float = DEFAULT_TIMEOUT):
        self._wait(lambda: len(self._conns) == n, timeout, f"{n} open connections")

    def _record_request(self, req: RecordedRequest):
        with self._cond:
            req.index = len(self._requests)
            self._requests.append(req)
            self._cond.notify_all()

    def _record_close(self, event: ClientClose):
        with self._cond:
            self._closes.append(event)
            self._cond.notify_all()

    def _connection_done(self, conn: _UpstreamConnection):
        with self._cond:
            self._conns.pop(conn.id, None)
            self._cond.notify_all()

    # -- lifecycle
    def _accept_loop(self):
        while not self._stopping.is_set():
            try:
                sock, _ = self._listener.accept()
            except OSError:
                return
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            conn = _UpstreamConnection(self, sock, next(self._ids))
            with self._cond:
                if self._stopping.is_set():
                    sock.close()
                    return
                self._conns[conn.id] = conn
                self.total_connections += 1
                self._cond.notify_all()
            t = threading.Thread(target=conn.serve, daemon=True,
                                 name=f"fake-upstream-{self.port}-conn-{conn.id}")
            self._threads.append(t)
            t.start()

    def close_listener(self):
        """Stops listening: new connections to this port are refused; open ones go on."""
        try:
            # shutdown wakes the accept() blocked in the other thread; close alone may not.
            self._listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._listener.close()
        self._accept_thread.join(timeout=5)

    def stop(self):
        self._stopping.set()
        self.close_listener()
        with self._cond:
            conns = list(self._conns.values())
        for c in conns:
            try:
                c.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for t in self._threads:
            t.join(timeout=5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
