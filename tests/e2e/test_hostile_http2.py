"""HTTP/2 clients that push request bodies the proxy must not hold without bound: hand-made
frames over a raw socket with prior knowledge. Unfinished bodies on many streams are held
back by flow control and memory stays bounded; a client that ignores the windows is stopped
with FLOW_CONTROL_ERROR; a large body within the limit still gets through, and one past it is
answered 413 before the client could send it all.

(The idle and stall time-outs of HTTP/2 streams are covered by the unit tests, which can
shorten them.)"""

import os
import select
import time
import unittest

from kestorin_harness import (HarnessTestCase, Json, base_config, chat_completion_json)
from harness.h2_frames import (DATA, FLOW_CONTROL_ERROR, MAX_FRAME, NO_ERROR, QUIET, REFUSED_STREAM,
                               SETTINGS_INITIAL_WINDOW_SIZE, SETTINGS_MAX_CONCURRENT_STREAMS, H2Client,
                               frame, post_head)

MiB = 1024 * 1024
MAX_REQUEST_BODY = 2 * MiB  # one byte more is 413, on either protocol


def vm_rss(pid: int) -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS in /proc/PID/status")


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
        # The chat route, and the Messages route forwarding natively to the same fake.
        p = self.proxy(base_config(remote=up, upstreams=[{"name": "m", "url": up.url("/v1"), "api": "messages",
                                                          "models": ["messages-model"]}]))
        routes = [
            (b"/v1/chat/completions", b'{"model":"remote-model","messages":[{"role":"user","content":"',
             b"Failed to buffer the request body: length limit exceeded"),
            (b"/v1/messages", b'{"model":"messages-model","max_tokens":5,"messages":[{"role":"user","content":"',
             b'{"type":"error","error":{"type":"request_too_large",'
             b'"message":"Request exceeds the maximum allowed number of bytes"}}'),
        ]
        cases = [
            # (name, body size, forwarded)
            ("1.5 MiB", MiB + MiB // 2, True),
            ("2.5 MiB", 2 * MiB + MiB // 2, False),
        ]
        forwarded_so_far = 0
        for path, prefix, too_large in routes:
            for name, size, forwarded in cases:
                with self.subTest(name, path=path):
                    suffix = b'"}]}'
                    body = prefix + b"z" * (size - len(prefix) - len(suffix)) + suffix
                    c = H2Client(p.port)
                    self.addCleanup(c.close)
                    c.wait_settings()
                    c.open(1, post_head(path))
                    sent = self.send_within_windows(c, 1, body)
                    c.wait(lambda: 1 in c.ended or 1 in c.resets)
                    self.assertIn(1, c.ended, f"no whole answer (reset {c.resets.get(1)})")
                    if forwarded:
                        forwarded_so_far += 1
                        self.assertEqual(sent, len(body))
                        self.assertEqual(c.data.get(1), answer)
                        recorded = up.wait_for_requests(forwarded_so_far)[-1]
                        self.assertEqual(recorded.body, body)
                    else:
                        self.assertEqual(c.data.get(1), too_large)
                        # Answered once the body passed the limit, not after all of it was sent;
                        # then the client is told to stop, without error.
                        self.assertLess(sent, len(body))
                        self.assertLessEqual(sent, MAX_REQUEST_BODY + 2 * 64 * 1024)
                        c.wait(lambda: 1 in c.resets)
                        self.assertEqual(c.resets.get(1), NO_ERROR)
                        self.assertEqual(len(up.requests), forwarded_so_far)

if __name__ == "__main__":
    unittest.main()
