"""HTTP/2 as hand-made frames over a raw socket with prior knowledge: a client that sends
exactly what a test tells it, answers SETTINGS and PING, keeps the windows the server
granted it and records what came back."""

from __future__ import annotations

import select
import socket
import struct
import time

from .base import LOOPBACK

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE = 0x0, 0x1, 0x3, 0x4, 0x6, 0x7, 0x8
END_STREAM, END_HEADERS, ACK = 0x1, 0x4, 0x1
SETTINGS_MAX_CONCURRENT_STREAMS, SETTINGS_INITIAL_WINDOW_SIZE = 0x3, 0x4
NO_ERROR, FLOW_CONTROL_ERROR, REFUSED_STREAM = 0x0, 0x3, 0x7
DEFAULT_WINDOW = 65535
MAX_FRAME = 16384  # SETTINGS_MAX_FRAME_SIZE, which the proxy leaves at its default
QUIET = 5.0  # a proxy that neither opens a window nor answers for this long is stuck


def frame(type_: int, flags: int, stream: int, payload: bytes = b"") -> bytes:
    return struct.pack(">I", len(payload))[1:] + bytes([type_, flags]) + struct.pack(">I", stream) + payload


def hpack_int(value: int, prefix_bits: int, first: int) -> bytes:
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out, value = bytearray([first | limit]), value - limit
    while value >= 128:
        out.append(0x80 | (value & 0x7f))
        value >>= 7
    out.append(value)
    return bytes(out)


def hpack_literal(name_index: int, value: bytes) -> bytes:
    """A field with a static-table name and a literal value, not indexed."""
    return hpack_int(name_index, 4, 0x00) + hpack_int(len(value), 7, 0x00) + value


def post_head(path: bytes = b"/v1/chat/completions") -> bytes:
    """POST, http, path, authority and content-type: application/json."""
    return (b"\x83\x86" + hpack_literal(4, path) + hpack_literal(1, LOOPBACK.encode())
            + hpack_literal(31, b"application/json"))


class H2Client:
    """One connection: sends what it is told, reads and answers the proxy's frames, and
    keeps the windows the proxy granted it."""

    def __init__(self, port: int):
        self.sock = socket.create_connection((LOOPBACK, port), timeout=10)
        self.buf = b""
        self.settings: dict[int, int] | None = None
        self.conn_window = DEFAULT_WINDOW
        self.connection_grants: list[int] = []  # WINDOW_UPDATE increments on stream 0
        self.stream_windows: dict[int, int] = {}
        self.resets: dict[int, int] = {}
        self.goaway: tuple[int, int] | None = None  # (last stream, error code)
        self.heads: set[int] = set()
        self.data: dict[int, bytes] = {}
        self.ended: set[int] = set()
        self.closed = False
        self.sock.sendall(PREFACE + frame(SETTINGS, 0, 0))

    def close(self):
        self.sock.close()

    def wait_settings(self):
        deadline = time.monotonic() + QUIET
        while self.settings is None:
            if self.closed or time.monotonic() > deadline:
                raise AssertionError("no SETTINGS from the proxy")
            self.pump(0.2)

    def open(self, stream: int, head: bytes, end_stream: bool = False):
        self.stream_windows[stream] = self.settings.get(SETTINGS_INITIAL_WINDOW_SIZE, DEFAULT_WINDOW)
        self.sock.sendall(frame(HEADERS, END_HEADERS | (END_STREAM if end_stream else 0), stream, head))

    def may_send(self, stream: int) -> int:
        if stream in self.resets or self.goaway or self.closed:
            return 0
        return max(0, min(self.conn_window, self.stream_windows[stream], MAX_FRAME))

    def send_data(self, stream: int, payload: bytes, end_stream: bool = False, honest: bool = True):
        if honest:
            assert len(payload) <= self.may_send(stream)
        self.conn_window -= len(payload)
        self.stream_windows[stream] -= len(payload)
        self.sock.sendall(frame(DATA, END_STREAM if end_stream else 0, stream, payload))

    def wait(self, done, timeout: float = QUIET) -> bool:
        """Reads frames until done() holds; False when the proxy closed or stayed silent."""
        deadline = time.monotonic() + timeout
        while not done():
            left = deadline - time.monotonic()
            if left <= 0 or not self.pump(min(left, 0.2)):
                return done()
        return True

    def pump(self, timeout: float) -> bool:
        """Reads what arrives within `timeout` and acts on it; False once the proxy closed."""
        if self.closed:
            return False
        ready, _, _ = select.select([self.sock], [], [], timeout)
        if not ready:
            return True
        try:
            got = self.sock.recv(1 << 16)
        except (ConnectionResetError, OSError):
            got = b""
        if not got:
            self.closed = True
            return False
        self.buf += got
        while len(self.buf) >= 9:
            length = int.from_bytes(self.buf[:3], "big")
            if len(self.buf) < 9 + length:
                break
            type_, flags = self.buf[3], self.buf[4]
            stream = int.from_bytes(self.buf[5:9], "big") & 0x7fffffff
            payload, self.buf = self.buf[9:9 + length], self.buf[9 + length:]
            self.on_frame(type_, flags, stream, payload)
        return True

    def on_frame(self, type_: int, flags: int, stream: int, payload: bytes):
        if type_ == SETTINGS and not flags & ACK:
            self.settings = {int.from_bytes(payload[i:i + 2], "big"): int.from_bytes(payload[i + 2:i + 6], "big")
                             for i in range(0, len(payload), 6)}
            self.sock.sendall(frame(SETTINGS, ACK, 0))
        elif type_ == WINDOW_UPDATE:
            increment = int.from_bytes(payload, "big") & 0x7fffffff
            if stream == 0:
                self.conn_window += increment
                self.connection_grants.append(increment)
            elif stream in self.stream_windows:
                self.stream_windows[stream] += increment
        elif type_ == RST_STREAM:
            self.resets[stream] = int.from_bytes(payload, "big")
        elif type_ == GOAWAY:
            self.goaway = (int.from_bytes(payload[:4], "big") & 0x7fffffff, int.from_bytes(payload[4:8], "big"))
        elif type_ == PING and not flags & ACK:
            self.sock.sendall(frame(PING, ACK, 0, payload))
        elif type_ in (HEADERS, DATA):
            if type_ == HEADERS:
                self.heads.add(stream)
            if type_ == DATA and payload:
                self.data[stream] = self.data.get(stream, b"") + payload
                # Our own windows stay open: answers are never held back by us.
                increment = struct.pack(">I", len(payload))
                self.sock.sendall(frame(WINDOW_UPDATE, 0, 0, increment) + frame(WINDOW_UPDATE, 0, stream, increment))
            if flags & END_STREAM:
                self.ended.add(stream)
