"""HTTP/2 clients that push request bodies the proxy must not hold without bound: hand-made
frames over a raw socket with prior knowledge. Unfinished bodies on many streams are held
back by flow control and memory stays bounded; a client that ignores the windows is stopped
with FLOW_CONTROL_ERROR; a large body within the limit still gets through, and one past it is
answered 413 before the client could send it all.

(The idle and stall time-outs of HTTP/2 streams are covered by the unit tests, which can
shorten them.)"""

import os
import select
import socket
import struct
import time
import unittest

from kestorin_harness import (HarnessTestCase, Json, LOOPBACK, base_config, chat_completion_json)

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE = 0x0, 0x1, 0x3, 0x4, 0x6, 0x7, 0x8
END_STREAM, END_HEADERS, ACK = 0x1, 0x4, 0x1
SETTINGS_MAX_CONCURRENT_STREAMS, SETTINGS_INITIAL_WINDOW_SIZE = 0x3, 0x4
NO_ERROR, FLOW_CONTROL_ERROR, REFUSED_STREAM = 0x0, 0x3, 0x7
DEFAULT_WINDOW = 65535
MAX_FRAME = 16384  # SETTINGS_MAX_FRAME_SIZE, which the proxy leaves at its default

MiB = 1024 * 1024
MAX_REQUEST_BODY = 2 * MiB  # one byte more is 413, on either protocol
QUIET = 5.0                 # a proxy that neither opens a window nor answers for this long is stuck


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


def vm_rss(pid: int) -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS in /proc/PID/status")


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


class FlowControl(HarnessTestCase):
    def test_unfinished_bodies_on_many_streams_are_held_back_and_memory_stays_bounded(self):
        connections, streams_each, per_stream = 4, 20, MiB + MiB // 2   # 120 MiB offered
        # Under AddressSanitizer freed memory waits in a quarantine, which RSS would count.
        asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=4"]))
        p = self.proxy(base_config(remote=self.upstream()), env={"ASAN_OPTIONS": asan})
        clients = [H2Client(p.port) for _ in range(connections)]
        self.addCleanup(lambda: [c.close() for c in clients])
        for c in clients:
            c.wait_settings()
            # Modest windows, announced up front, and a bounded number of streams.
            self.assertIn(SETTINGS_INITIAL_WINDOW_SIZE, c.settings)
            self.assertLessEqual(c.settings[SETTINGS_INITIAL_WINDOW_SIZE], 64 * 1024)
            self.assertLessEqual(c.settings.get(SETTINGS_MAX_CONCURRENT_STREAMS, 1 << 31), 128)
        baseline = peak = vm_rss(p.proc.pid)

        remaining = []
        for c in clients:
            self.assertLessEqual(c.conn_window, MiB, "connection window granted before any body byte")
            for i in range(streams_each):
                c.open(2 * i + 1, post_head())
            remaining.append({2 * i + 1: per_stream for i in range(streams_each)})
        chunk = b"x" * MAX_FRAME
        quiet_since = time.monotonic()
        while any(n > 0 and s not in c.resets for c, left in zip(clients, remaining) for s, n in left.items()):
            sent = False
            for c, left in zip(clients, remaining):
                c.pump(0)
                for stream, n in left.items():
                    size = min(n, c.may_send(stream))
                    if size > 0:
                        c.send_data(stream, chunk[:size])
                        left[stream] -= size
                        sent = True
            peak = max(peak, vm_rss(p.proc.pid))
            for c in clients:
                self.assertIsNone(c.goaway, "a client keeping to its windows was sent away")
                self.assertFalse(c.closed, "a client keeping to its windows was disconnected")
            if sent:
                quiet_since = time.monotonic()
            else:
                self.assertLess(time.monotonic() - quiet_since, QUIET,
                                "the proxy neither reopened a window nor refused a stream")
                select.select([c.sock for c in clients], [], [], 0.5)
        peak = max(peak, vm_rss(p.proc.pid))

        self.assertLess(peak - baseline, 64 * MiB,
                        f"the proxy grew by {(peak - baseline) / MiB:.0f} MiB for "
                        f"{connections * streams_each * per_stream / MiB:.0f} MiB of unfinished bodies")
        for c in clients:
            # Past its budget a connection refuses streams still sending rather than hold them.
            self.assertTrue(c.resets, "no stream was refused")
            self.assertEqual(set(c.resets.values()), {REFUSED_STREAM})
        # The proxy still serves.
        self.assertEqual(p.request("GET", "/health").status, 200)

    def test_bytes_beyond_the_window_are_a_flow_control_error(self):
        p = self.proxy(base_config(remote=self.upstream()))
        c = H2Client(p.port)
        self.addCleanup(c.close)
        c.wait_settings()
        streams = [1, 3, 5, 7]
        for stream in streams:
            c.open(stream, post_head())
        # Each body stays under the size limit; together they are more than one connection may
        # hold. Sent without looking at any window.
        per_stream = MAX_REQUEST_BODY - 64 * 1024
        frames = [frame(DATA, 0, s, b"y" * MAX_FRAME) for _ in range(per_stream // MAX_FRAME) for s in streams]
        pending = memoryview(b"".join(frames))
        c.sock.setblocking(False)
        deadline = time.monotonic() + 30
        while pending and c.goaway is None and not c.closed:
            self.assertLess(time.monotonic(), deadline)
            readable, writable, _ = select.select([c.sock], [c.sock], [], 1.0)
            if writable:
                try:
                    pending = pending[c.sock.send(pending[:1 << 20]):]
                except BlockingIOError:
                    pass
                except (BrokenPipeError, ConnectionResetError):
                    break
            if readable:
                c.pump(0)
        c.sock.setblocking(True)
        c.wait(lambda: c.goaway is not None)
        self.assertIsNotNone(c.goaway, f"{len(frames) * MAX_FRAME} body bytes were taken without a word")
        self.assertEqual(c.goaway[1], FLOW_CONTROL_ERROR)
        self.assertEqual(p.request("GET", "/health").status, 200)


class LargeBodies(HarnessTestCase):
    def send_within_windows(self, c: H2Client, stream: int, body: bytes) -> int:
        """Sends `body` as the windows allow, ending the stream with its last byte; stops when
        the stream is answered or reset. Returns the bytes sent."""
        sent, quiet_since = 0, time.monotonic()
        while sent < len(body) and stream not in c.ended and stream not in c.resets:
            size = min(len(body) - sent, c.may_send(stream))
            if size > 0:
                c.send_data(stream, body[sent:sent + size], end_stream=sent + size == len(body))
                sent += size
                quiet_since = time.monotonic()
                c.pump(0)
            else:
                self.assertTrue(c.pump(0.5), "the proxy closed the connection")
                self.assertLess(time.monotonic() - quiet_since, QUIET, "the windows stayed shut")
        return sent

    def test_body_within_the_limit_gets_through_and_one_past_it_is_answered_early(self):
        answer = chat_completion_json("remote-model", "read it all", 10, 5)
        up = self.upstream(Json(200, answer))
        p = self.proxy(base_config(remote=up))
        cases = [
            # (name, body size, forwarded)
            ("1.5 MiB", MiB + MiB // 2, True),
            ("2.5 MiB", 2 * MiB + MiB // 2, False),
        ]
        for name, size, forwarded in cases:
            with self.subTest(name):
                prefix = b'{"model":"remote-model","messages":[{"role":"user","content":"'
                suffix = b'"}]}'
                body = prefix + b"z" * (size - len(prefix) - len(suffix)) + suffix
                c = H2Client(p.port)
                self.addCleanup(c.close)
                c.wait_settings()
                c.open(1, post_head())
                sent = self.send_within_windows(c, 1, body)
                c.wait(lambda: 1 in c.ended or 1 in c.resets)
                self.assertIn(1, c.ended, f"no whole answer (reset {c.resets.get(1)})")
                if forwarded:
                    self.assertEqual(sent, len(body))
                    self.assertEqual(c.data.get(1), answer)
                    (recorded,) = up.wait_for_requests(1)
                    self.assertEqual(recorded.body, body)
                else:
                    self.assertEqual(c.data.get(1), b"Failed to buffer the request body: length limit exceeded")
                    # Answered once the body passed the limit, not after all of it was sent;
                    # then the client is told to stop, without error.
                    self.assertLess(sent, len(body))
                    self.assertLessEqual(sent, MAX_REQUEST_BODY + 2 * 64 * 1024)
                    c.wait(lambda: 1 in c.resets)
                    self.assertEqual(c.resets.get(1), NO_ERROR)
                    self.assertEqual(len(up.requests), 1)


if __name__ == "__main__":
    unittest.main()
