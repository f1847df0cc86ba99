"""Black-box test harness: the real binary against fake servers on 127.0.0.1.

Standard library only. Every wait is bounded, every thread is a daemon, no fixed ports.

Fake backend
    up = FakeUpstream()                      # context manager; up.stop() closes everything
    up.url("/v1")                            # "http://127.0.0.1:<port>/v1"
    up.set_behaviour(b)                      # answer every request with b
    up.enqueue(b1, b2)                       # answer the next requests in order, then the default
    up.set_handler(lambda req: b)            # compute the answer per RecordedRequest
    up.wait_for_requests(n, timeout) -> [RecordedRequest]  (.method .path .headers .body .json
                                            .header(name) .header_values(name) .connection_id
                                            .bytes_sent .outcome)
    up.wait_for_client_close(n=1, timeout) -> [ClientClose]  (client went away mid-response)
    up.open_connections, up.total_connections, up.wait_for_open_connections(n, timeout)
    up.close_listener()                      # new connections are refused from now on
  Behaviours: Json(status, body, headers), Text(status, text, headers),
    Sse(chunks, status, headers, delay, end="done"|"close"|"reset")  chunks: bytes, (delay, bytes)
        or threading.Event (the stream waits until the test sets it); each chunk is one HTTP chunk,
    ResetMidStream(chunks), DropMidBody(sent, declared_length), Stall(until=None, then=None),
    Trickle(body, piece, interval, chunked), CloseConnection(), Reset().
  Bodies: chat_completion(...) -> dict, chat_completion_json(model, content, p, c) -> bytes,
    stream_deltas(model, pieces) -> [dict], sse_events(dicts, with_usage=(p, c), done, crlf).

Ports: closed_port() -> a 127.0.0.1 port with nothing listening; free_port().
Polling: wait_until(predicate, timeout, what) -> the first truthy value (e.g. of p.stats()).

Proxy
    p = Proxy(config_dict_or_yaml_text, args=(), env=None)   # starts, waits for the port
    base_config(remote=up, local=llm, **sections) -> dict    # server/llm pointed at the fakes
    p.logs(), p.stderr_lines(), p.wait_for_log(regex, timeout) -> re.Match, p.wait_exit(timeout)
    p.request(method, path, body, headers) -> Reply(status, headers, body)  (.header .json())
    p.chat(body, headers), p.stream_chat(body, headers) -> StreamReply(status, headers, body,
        chunks, chunk_times, complete, error), p.open_stream(body, headers) -> RawConnection,
    p.stats(), p.h2_request(method, path, body, headers) (curl; SkipTest without HTTP/2 curl),
    p.raw() -> RawConnection (.send .send_bytewise .send_request .read_response .read_head
        .read_chunk .read_stream .recv_some .wait_closed .close(reset=False))
    run_binary(args, env, timeout) -> CompletedProcess     # for --version, bad configs, ...
  The client helpers live in HttpClient(port), which Proxy extends.
  HarnessTestCase: unittest base with self.upstream(), self.proxy(config) cleaned up for you;
    a failed test prints the proxy's output (KESTORIN_E2E_VERBOSE=1 prints it always).

YAML: to_yaml(value) -> text (mappings, lists, str always safely quoted, int, float, bool, None);
    Raw("text") is emitted verbatim (anchors, duplicate keys, ...).
"""

from __future__ import annotations

import atexit
import http.client
import itertools
import json
import math
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from collections import namedtuple
from dataclasses import dataclass
from http import HTTPStatus
from typing import Any, Callable, Iterable

LOOPBACK = "127.0.0.1"
DEFAULT_TIMEOUT = 10.0
# A scripted wait (gate, stall) never outlives this, so a forgotten gate cannot hang a test run.
MAX_SCRIPTED_WAIT = 60.0


# ---------------------------------------------------------------------------------------------
# Ports


def _listener_owned_by(pid: int | None, port: int) -> bool | None:
    """Whether the socket listening on `port` belongs to process `pid` (with pid None: whether
    anybody listens there, False meaning somebody does); None where /proc cannot tell."""
    inodes = set()
    try:
        for path in ("/proc/net/tcp", "/proc/net/tcp6"):
            with open(path, encoding="ascii") as f:
                for line in f.readlines()[1:]:
                    fields = line.split()
                    if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                        inodes.add(fields[9])
    except (OSError, IndexError, ValueError):
        return None
    if pid is None:
        return False if inodes else None
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:[") and target[8:-1] in inodes:
                return True
    except OSError:
        return None
    return False


def free_port() -> int:
    """A port that was free a moment ago (bound to 0, then released)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((LOOPBACK, 0))
        return s.getsockname()[1]


_reserved_ports: list[socket.socket] = []
atexit.register(lambda: [s.close() for s in _reserved_ports])


def closed_port() -> int:
    """A port on 127.0.0.1 where connections are refused, for the life of the test process."""
    # A socket bound without listening refuses connections, and keeps the port from being handed
    # out again (no SO_REUSEADDR), so nothing starts listening there behind the test's back.
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((LOOPBACK, 0))
    _reserved_ports.append(s)
    return s.getsockname()[1]


def wait_until(predicate: Callable[[], Any], timeout: float = DEFAULT_TIMEOUT,
               what: str = "condition", interval: float = 0.02):
    """Polls predicate until it returns something truthy, and returns that; AssertionError
    naming `what` and the last value once timeout passes. Exceptions count as not yet."""
    deadline = time.monotonic() + timeout
    value: Any = None
    while True:
        try:
            value = predicate()
        except Exception as e:  # e.g. the server is not answering yet
            value = e
        else:
            if value:
                return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for {what}; "
                                 f"last value: {value!r}")
        time.sleep(interval)


# ---------------------------------------------------------------------------------------------
# Bodies


def chat_completion(model: str, content: str, prompt_tokens: int | None = None,
                    completion_tokens: int | None = None, id: str = "chatcmpl-test") -> dict:
    body = {
        "id": id,
        "object": "chat.completion",
        "created": 1700000000,
        "model": model,
        "choices": [{
            "index": 0,
            "message": {"role": "assistant", "content": content},
            "finish_reason": "stop",
        }],
    }
    if prompt_tokens is not None or completion_tokens is not None:
        p, c = prompt_tokens or 0, completion_tokens or 0
        body["usage"] = {"prompt_tokens": p, "completion_tokens": c, "total_tokens": p + c}
    return body


def tool_call_completion(model: str, usage: dict | None = None) -> dict:
    """An answer that calls get_weather, as a client's tool round trip starts."""
    body = chat_completion(model, "")
    message = body["choices"][0]["message"]
    message["content"] = None
    message["tool_calls"] = [{"id": "call_w1", "type": "function", "function": {
        "name": "get_weather", "arguments": '{"city":"Oslo","unit":"c"}'}}]
    body["choices"][0]["finish_reason"] = "tool_calls"
    if usage is not None:
        body["usage"] = usage
    return body


def client_env(**extra) -> dict:
    """The environment for a client program: no proxy variables, so loopback stays direct."""
    env = {k: v for k, v in os.environ.items()
           if k.lower() not in {"http_proxy", "https_proxy", "all_proxy", "no_proxy"}
           and not k.startswith("NODE_")}
    env.update(extra)
    return env


def run_node_client(test: unittest.TestCase, script: str, args: list[str], label: str) -> dict:
    """Runs one client program of tests/e2e/clients and returns the JSON it prints."""
    clients = os.path.join(os.path.dirname(os.path.abspath(__file__)), "clients")
    # One client program run; the libraries' own timeouts are shorter.
    done = subprocess.run(["node", script, *args], cwd=clients, env=client_env(), capture_output=True,
                          timeout=60, stdin=subprocess.DEVNULL)
    out = done.stdout.decode(errors="replace")
    test.assertEqual(done.returncode, 0, f"{label}: {out}\n{done.stderr.decode(errors='replace')}")
    return json.loads(out)


def chat_completion_json(model: str, content: str, prompt_tokens: int | None = None,
                         completion_tokens: int | None = None) -> bytes:
    return json.dumps(chat_completion(model, content, prompt_tokens, completion_tokens),
                      separators=(",", ":")).encode()


def stream_deltas(model: str, pieces: Iterable[str], id: str = "chatcmpl-test") -> list[dict]:
    """Streaming chunk objects: one content delta per piece, then a finish chunk."""
    out = []
    for i, piece in enumerate(pieces):
        delta = {"content": piece}
        if i == 0:
            delta = {"role": "assistant", "content": piece}
        out.append({"id": id, "object": "chat.completion.chunk", "created": 1700000000,
                    "model": model,
                    "choices": [{"index": 0, "delta": delta, "finish_reason": None}]})
    out.append({"id": id, "object": "chat.completion.chunk", "created": 1700000000,
                "model": model, "choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]})
    return out


def sse_events(events: Iterable[dict], with_usage: tuple[int, int] | None = None,
               done: bool = True, crlf: bool = False) -> list[bytes]:
    """One SSE event (b"data: {...}\\n\\n") per dict; optional usage event and [DONE]."""
    nl = b"\r\n" if crlf else b"\n"
    payloads = [json.dumps(e, separators=(",", ":")).encode() for e in events]
    if with_usage is not None:
        p, c = with_usage
        payloads.append(json.dumps({"object": "chat.completion.chunk", "choices": [],
                                    "usage": {"prompt_tokens": p, "completion_tokens": c,
                                              "total_tokens": p + c}},
                                   separators=(",", ":")).encode())
    if done:
        payloads.append(b"[DONE]")
    return [b"data: " + p + nl + nl for p in payloads]


# ---------------------------------------------------------------------------------------------
# Fake backend: recorded requests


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


# ---------------------------------------------------------------------------------------------
# Fake backend: behaviours. Each run() returns True when the connection may be kept alive.


def _encode_value(value: str | bytes) -> bytes:
    return value if isinstance(value, bytes) else str(value).encode("utf-8")


def _body_bytes(body: Any) -> bytes:
    if body is None:
        return b""
    if isinstance(body, bytes):
        return body
    if isinstance(body, str):
        return body.encode("utf-8")
    return json.dumps(body, separators=(",", ":")).encode()


def _has_header(headers, name: str) -> bool:
    return any(n.lower() == name.lower() for n, _ in headers)


class Behaviour:
    def run(self, conn: "_UpstreamConnection", req: RecordedRequest) -> bool:
        raise NotImplementedError


class Json(Behaviour):
    """A whole answer with Content-Length. body: bytes, str or a JSON value."""

    def __init__(self, status: int = 200, body: Any = b"{}", headers=(),
                 content_type: str | None = "application/json", reason: str | None = None,
                 close: bool = False):
        self.status, self.body, self.headers = status, _body_bytes(body), list(headers)
        self.content_type, self.reason, self.close = content_type, reason, close

    def run(self, conn, req):
        headers = list(self.headers)
        if self.content_type and not _has_header(headers, "content-type"):
            headers.insert(0, ("Content-Type", self.content_type))
        if not _has_header(headers, "content-length"):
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
        super().__init__(status, _body_bytes(text), headers, content_type, **kw)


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
        if self.content_type and not _has_header(headers, "content-type"):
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
        self.body, self.piece, self.interval = _body_bytes(body), max(1, piece), interval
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


# ---------------------------------------------------------------------------------------------
# Fake backend: server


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
        lines += [_encode_value(n) + b": " + _encode_value(v) for n, v in headers]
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


# ---------------------------------------------------------------------------------------------
# Client side: raw HTTP/1.1 over a socket, so chunk boundaries and timing stay visible.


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


def _serialize_request(method: str, path: str, body: Any, headers, host: str) -> bytes:
    headers = list(headers.items()) if isinstance(headers, dict) else list(headers or [])
    if not _has_header(headers, "host"):
        headers.insert(0, ("Host", host))
    data = None
    if body is not None:
        data = _body_bytes(body)
        if not isinstance(body, (bytes, str)) and not _has_header(headers, "content-type"):
            headers.append(("Content-Type", "application/json"))
        if not _has_header(headers, "content-length") and \
                not _has_header(headers, "transfer-encoding"):
            headers.append(("Content-Length", str(len(data))))
    head = f"{method} {path} HTTP/1.1\r\n".encode()
    head += b"".join(_encode_value(n) + b": " + _encode_value(v) + b"\r\n" for n, v in headers)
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


# ---------------------------------------------------------------------------------------------
# YAML emitter (block style; every string double-quoted, so no value is ever re-typed)


class Raw(str):
    """Text emitted verbatim as a YAML value (or whole document)."""


_PLAIN_KEY = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\Z")
_RESERVED = {"true", "false", "null", "yes", "no", "on", "off", "y", "n", "~"}


def _yaml_str(s: str) -> str:
    out = ['"']
    for ch in s:
        code = ord(ch)
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\t":
            out.append("\\t")
        elif ch == "\r":
            out.append("\\r")
        elif 0xD800 <= code <= 0xDFFF:
            raise ValueError(f"lone surrogate in YAML string: {s!r}")
        elif code < 0x20 or 0x7F <= code <= 0x9F or code in (0x2028, 0x2029, 0xFEFF):
            # Control, NEL and Unicode line separators would be re-read as breaks or BOMs.
            out.append(f"\\u{code:04X}")
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def _yaml_scalar(v: Any) -> str:
    if isinstance(v, Raw):
        return str(v)
    if v is None:
        return "null"
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        if math.isnan(v):
            return ".nan"
        if math.isinf(v):
            return ".inf" if v > 0 else "-.inf"
        return repr(v)
    if isinstance(v, str):
        return _yaml_str(v)
    raise TypeError(f"cannot write {type(v).__name__} as YAML")


def _yaml_key(k: Any) -> str:
    if not isinstance(k, str):
        raise TypeError(f"YAML mapping keys must be strings, got {k!r}")
    if _PLAIN_KEY.match(k) and k.lower() not in _RESERVED:
        return k
    return _yaml_str(k)


def _yaml_lines(v: Any, indent: int) -> list[str]:
    pad = " " * indent
    if isinstance(v, dict):
        if not v:
            return [pad + "{}"]
        lines = []
        for k, item in v.items():
            key = pad + _yaml_key(k) + ":"
            if isinstance(item, (dict, list)) and item:
                lines.append(key)
                lines += _yaml_lines(item, indent + 2)
            else:
                lines.append(key + " " + _yaml_inline(item))
        return lines
    if isinstance(v, (list, tuple)):
        if not v:
            return [pad + "[]"]
        lines = []
        for item in v:
            if isinstance(item, (dict, list, tuple)) and item:
                sub = _yaml_lines(item, indent + 2)
                lines.append(pad + "- " + sub[0][indent + 2:])
                lines += sub[1:]
            else:
                lines.append(pad + "- " + _yaml_inline(item))
        return lines
    return [pad + _yaml_scalar(v)]


def _yaml_inline(v: Any) -> str:
    if isinstance(v, dict):
        return "{}"
    if isinstance(v, (list, tuple)):
        return "[]"
    return _yaml_scalar(v)


def to_yaml(value: Any) -> str:
    if isinstance(value, Raw):
        return str(value)
    return "\n".join(_yaml_lines(value, 0)) + "\n"


# ---------------------------------------------------------------------------------------------
# The binary


class ProxyStartError(AssertionError):
    pass


class PortTaken(ProxyStartError):
    """The proxy could not listen: another process holds its port."""


def binary_path() -> str:
    path = os.environ.get("KESTORIN_BIN")
    if not path:
        raise unittest.SkipTest("KESTORIN_BIN is not set (run through CTest)")
    return path


_PROXY_ENV_VARS = ("http_proxy", "https_proxy", "all_proxy", "no_proxy",
                   "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY")


def _hermetic_env(home: str, extra: dict | None) -> dict:
    env = {k: v for k, v in os.environ.items() if k not in _PROXY_ENV_VARS}
    # A per-user config file of the machine must never leak into a test.
    env.update({"NO_COLOR": "1", "HOME": home, "XDG_CONFIG_HOME": os.path.join(home, ".config")})
    for k, v in (extra or {}).items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = v
    return env


def run_binary(args=(), env: dict | None = None, timeout: float = DEFAULT_TIMEOUT,
               cwd: str | None = None) -> subprocess.CompletedProcess:
    """Runs the binary to completion (text output); cwd defaults to an empty temp dir."""
    with tempfile.TemporaryDirectory(prefix="kestorin-e2e-") as tmp:
        return subprocess.run([binary_path(), *args], cwd=cwd or tmp,
                              env=_hermetic_env(tmp, env), capture_output=True,
                              timeout=timeout, text=True, errors="replace")


def base_config(remote: FakeUpstream | str | None = None, local: FakeUpstream | str | None = None,
                **sections) -> dict:
    """A config whose remote base URL and local endpoint point at the fakes (or closed ports).

    remote: FakeUpstream (base URL = its /v1) or a URL; local: FakeUpstream (endpoint = its
    /v1/chat/completions) or a URL. Extra keyword sections are merged in one level deep.
    """
    def url_of(x, path):
        if x is None:
            return f"http://{LOOPBACK}:{closed_port()}{path}"
        return x.url(path) if isinstance(x, FakeUpstream) else x
    config = {
        "server": {"upstream_url": url_of(remote, "/v1")},
        "llm": {"endpoint": url_of(local, "/v1/chat/completions")},
    }
    for name, value in sections.items():
        if isinstance(value, dict) and isinstance(config.get(name), dict):
            config[name].update(value)
        else:
            config[name] = value
    return config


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
        headers = list(headers.items()) if isinstance(headers, dict) else list(headers or [])
        data = None
        if body is not None:
            data = _body_bytes(body)
            if not isinstance(body, (bytes, str)) and not _has_header(headers, "content-type"):
                headers.append(("Content-Type", "application/json"))
        conn = http.client.HTTPConnection(LOOPBACK, self.port, timeout=timeout)
        try:
            conn.putrequest(method, path, skip_accept_encoding=True)
            for n, v in headers:
                conn.putheader(n, v)
            if data is not None and not _has_header(headers, "content-length"):
                conn.putheader("Content-Length", str(len(data)))
            conn.endheaders(data)
            resp = conn.getresponse()
            return Reply(resp.status, resp.getheaders(), resp.read())
        finally:
            conn.close()

    def chat(self, body: Any, headers=None, timeout: float = DEFAULT_TIMEOUT) -> Reply:
        headers = list(headers.items()) if isinstance(headers, dict) else list(headers or [])
        if not _has_header(headers, "content-type"):
            headers.append(("Content-Type", "application/json"))
        return self.request("POST", "/v1/chat/completions", body, headers, timeout)

    def raw(self, timeout: float = DEFAULT_TIMEOUT) -> RawConnection:
        return RawConnection(self.port, timeout)

    def open_stream(self, body: Any, headers=None, path: str = "/v1/chat/completions",
                    timeout: float = DEFAULT_TIMEOUT) -> RawConnection:
        """Sends a chat request and reads the response head; read_chunk()/close() are yours."""
        headers = list(headers.items()) if isinstance(headers, dict) else list(headers or [])
        if not _has_header(headers, "content-type"):
            headers.append(("Content-Type", "application/json"))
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
        headers = list(headers.items()) if isinstance(headers, dict) else list(headers or [])
        data = None
        if body is not None:
            data = _body_bytes(body)
            if not isinstance(body, (bytes, str)) and not _has_header(headers, "content-type"):
                headers.append(("Content-Type", "application/json"))
        with tempfile.TemporaryDirectory(prefix="kestorin-h2-") as tmp:
            head_path, body_path = os.path.join(tmp, "head"), os.path.join(tmp, "body")
            cmd = ["curl", "--http2-prior-knowledge", "-sS", "--max-time", str(timeout),
                   "-X", method, "-D", head_path, "-o", body_path]
            for n, v in headers:
                cmd += ["-H", f"{n}: {v}"]
            if data is not None:
                # --data-binary adds a form content type unless one is given; remove it.
                if not _has_header(headers, "content-type"):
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



class Proxy(HttpClient):
    """The real binary on an ephemeral port with a generated config; a context manager."""

    def __init__(self, config: dict | str | None = None, args=(), env: dict | None = None,
                 wait_ready: bool = True, ready_timeout: float = 10.0, bind: str | None = None,
                 port: int | None = None):
        """config: dict (server.bind is filled in unless given) or YAML text (then pass the
        port it binds as `port`). args come after "--config <file>"; env entries set to None
        are removed from the child's environment."""
        super().__init__(port or free_port())
        if config is None:
            config = base_config()
        # A port picked here was only free a moment ago: another test running in parallel
        # may take it first. Then the proxy cannot bind it, and it starts again on another.
        picked = (port is None and bind is None and isinstance(config, dict)
                  and not (config.get("server") or {}).get("bind"))
        for attempt in range(3):
            self._launch(config, args, env, bind)
            if not wait_ready:
                break
            try:
                self.wait_ready(ready_timeout)
                break
            except PortTaken:
                self.stop()
                if not picked or attempt == 2:
                    raise
                self.port = free_port()
            except BaseException:
                self.stop()
                raise

    def _launch(self, config, args, env, bind):
        self.tmp = tempfile.mkdtemp(prefix="kestorin-e2e-")
        if isinstance(config, dict):
            config = dict(config)
            server = dict(config.get("server") or {})
            server.setdefault("bind", bind or f"{LOOPBACK}:{self.port}")
            config["server"] = server
            m = re.match(r"^\[?[^\]]*\]?:(\d+)$", server["bind"])
            if m:
                self.port = int(m.group(1))
        self.config_text = config if isinstance(config, str) else to_yaml(config)
        self.config_path = os.path.join(self.tmp, "config.yaml")
        with open(self.config_path, "w", encoding="utf-8") as f:
            f.write(self.config_text)
        self.args = ["--config", self.config_path, *args]
        self._lines: list[tuple[str, str]] = []  # (stream, line) in arrival order
        self._cond = threading.Condition()
        self.proc = subprocess.Popen([binary_path(), *self.args], cwd=self.tmp,
                                     env=_hermetic_env(self.tmp, env), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._readers = [threading.Thread(target=self._read, args=(s, name), daemon=True)
                         for s, name in ((self.proc.stdout, "stdout"),
                                         (self.proc.stderr, "stderr"))]
        for r in self._readers:
            r.start()

    # -- process and output
    def _read(self, stream, name):
        for raw in iter(stream.readline, b""):
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            with self._cond:
                self._lines.append((name, line))
                self._cond.notify_all()
        stream.close()

    def logs(self) -> list[str]:
        with self._cond:
            return [line for _, line in self._lines]

    def stdout_lines(self) -> list[str]:
        with self._cond:
            return [line for s, line in self._lines if s == "stdout"]

    def stderr_lines(self) -> list[str]:
        with self._cond:
            return [line for s, line in self._lines if s == "stderr"]

    def log_text(self) -> str:
        return "\n".join(self.logs())

    def wait_for_log(self, pattern: str, timeout: float = DEFAULT_TIMEOUT,
                     count: int = 1) -> re.Match:
        """The count-th line matching the regex (re.search); AssertionError with logs otherwise."""
        rx = re.compile(pattern)
        found: list[re.Match] = []

        def matched():
            found[:] = [m for m in (rx.search(line) for _, line in self._lines) if m]
            return len(found) >= count
        with self._cond:
            if not self._cond.wait_for(matched, timeout):
                raise AssertionError(f"no log line matching {pattern!r} (x{count}) within "
                                     f"{timeout}s; output:\n{self.log_text_unlocked()}")
            return found[count - 1]

    def log_text_unlocked(self) -> str:
        return "\n".join(line for _, line in self._lines)

    def wait_ready(self, timeout: float = 10.0):
        """Until this proxy listens on its port (not merely somebody: see PortTaken)."""
        deadline = time.monotonic() + timeout
        while True:
            if self.proc.poll() is not None:
                self._join_readers()
                if _listener_owned_by(None, self.port) is False:
                    raise PortTaken(f"port {self.port} was taken by another process; output:\n"
                                    f"{self.log_text()}")
                raise ProxyStartError(f"kestorin exited with {self.proc.returncode} before "
                                      f"listening; output:\n{self.log_text()}")
            try:
                with socket.create_connection((LOOPBACK, self.port), timeout=0.5):
                    if _listener_owned_by(self.proc.pid, self.port) is not False:
                        return
            except OSError:
                pass
            if time.monotonic() >= deadline:
                raise ProxyStartError(f"kestorin did not listen on {self.port} within "
                                      f"{timeout}s; output:\n{self.log_text()}")
            time.sleep(0.02)

    def wait_exit(self, timeout: float = DEFAULT_TIMEOUT) -> int:
        """Exit status of a process expected to end by itself (start-up failures)."""
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"kestorin still running after {timeout}s; output:\n"
                                 f"{self.log_text()}") from None
        self._join_readers()
        return code

    def _join_readers(self):
        for r in self._readers:
            r.join(timeout=5)

    def stop(self) -> int | None:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        self._join_readers()
        if os.environ.get("KESTORIN_E2E_VERBOSE"):
            print(f"--- kestorin output (port {self.port}) ---\n{self.log_text()}", flush=True)
        shutil.rmtree(self.tmp, ignore_errors=True)
        return self.proc.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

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


# ---------------------------------------------------------------------------------------------
# unittest glue


class HarnessTestCase(unittest.TestCase):
    """Creates fakes and proxies that are torn down after each test, in reverse order."""

    def upstream(self, behaviour: Behaviour | None = None) -> FakeUpstream:
        up = FakeUpstream(behaviour)
        self.addCleanup(up.stop)
        return up

    def proxy(self, config: dict | str | None = None, **kw) -> Proxy:
        p = Proxy(config, **kw)
        self.addCleanup(self._stop_proxy, p)
        return p

    def _stop_proxy(self, p: Proxy):
        p.stop()
        # The proxy's own output is the first thing one needs when a black-box test fails.
        if self._failed() and not os.environ.get("KESTORIN_E2E_VERBOSE"):
            print(f"\n--- kestorin output of {self.id()} (port {p.port}) ---\n{p.log_text()}",
                  file=sys.stderr, flush=True)

    def _failed(self) -> bool:
        result = getattr(getattr(self, "_outcome", None), "result", None)
        if result is None:
            return False
        return any(getattr(test, "test_case", test) is self
                   for test, _ in [*result.failures, *result.errors])
