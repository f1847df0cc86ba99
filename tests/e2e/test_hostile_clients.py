"""Hostile HTTP/1.1 clients against the real binary: raw bytes on a socket, nothing else.

Oversized trailers and chunk extensions, transfer codings the proxy does not implement,
Connection fields split over several lines, and absolute-form targets. Every refusal must
close only the offending connection; the process and its other clients carry on.
"""

import json
import unittest

from kestorin_harness import LOOPBACK, HarnessTestCase, closed_port

CHAT = "/v1/chat/completions"
MESSAGES = "/v1/messages"  # the second front door gets the same hostile input
HEADER_LIMIT = 64 * 1024
CHUNK_LINE_LIMIT = 4 * 1024


def config():
    return {"server": {"upstream_url": "https://api.example.test/v1"},
            "llm": {"endpoint": f"http://{LOOPBACK}:{closed_port()}/v1/chat/completions"}}


def chunked_head(method="GET", path="/health", extra=""):
    return (f"{method} {path} HTTP/1.1\r\nHost: {LOOPBACK}\r\n{extra}"
            "Transfer-Encoding: chunked\r\n\r\n").encode()


class HostileClientTestCase(HarnessTestCase):
    def setUp(self):
        self.p = self.proxy(config())

    def assertHealthy(self, reply):
        self.assertEqual(reply.status, 200)
        self.assertEqual(json.loads(reply.body)["status"], "healthy")

    def assertRefusedAndClosed(self, conn, statuses, method="GET", http11=True):
        """The next answer is one of `statuses`, and nothing follows it but the close."""
        reply = conn.read_response(method)
        self.assertIn(reply.status, statuses)
        if http11:
            self.assertEqual((reply.header("connection") or "").lower(), "close")
        self.assertTrue(conn.wait_closed())
        self.assertEqual(conn.buf, b"")  # no second answer before the close

    def assertStillServing(self, *idle_connections):
        """The process lives, connections opened before the attack still answer, and so does a
        new one."""
        self.assertIsNone(self.p.proc.poll(), "the proxy exited")
        for conn in idle_connections:
            conn.send_request("GET", "/health")
            self.assertHealthy(conn.read_response("GET"))
        self.assertHealthy(self.p.request("GET", "/health"))


class OversizedTrailers(HostileClientTestCase):
    def test_trailer_field_past_the_header_limit_ends_only_its_connection(self):
        # A single trailer field this long once made the field store throw and ended the process.
        for path, value_size in (("/health", 65534), ("/health", 70000), (CHAT, 65534),
                                 (MESSAGES, 65534), ("/nope", 100000)):
            with self.subTest(path=path, value_size=value_size), \
                    self.p.raw() as bystander, self.p.raw(timeout=30) as conn:
                bystander.send_request("GET", "/health")
                self.assertHealthy(bystander.read_response("GET"))
                try:
                    conn.send(chunked_head(path=path) + b"0\r\nX: " + b"a" * value_size +
                              b"\r\n\r\n")
                except OSError:
                    pass  # the proxy may answer and stop reading before all of it is sent
                self.assertRefusedAndClosed(conn, (431,))
                self.assertStillServing(bystander)

    def test_trailer_section_is_counted_with_the_head(self):
        # Many fields each well under the limit: their sum is what counts.
        cases = [
            ("two halves", [b"A: " + b"a" * (HEADER_LIMIT // 2)] * 2),
            ("many small fields", [b"F%d: %s" % (i, b"v" * 1000) for i in range(70)]),
        ]
        for name, fields in cases:
            with self.subTest(name), self.p.raw(timeout=30) as conn:
                trailer = b"".join(f + b"\r\n" for f in fields)
                try:
                    conn.send(chunked_head() + b"2\r\nok\r\n0\r\n" + trailer + b"\r\n")
                except OSError:
                    pass
                self.assertRefusedAndClosed(conn, (431,))
        self.assertStillServing()

    def test_trailer_stream_is_cut_off_before_it_ends(self):
        # Trailer fields that never end: answered long before the client stops sending.
        with self.p.raw(timeout=30) as conn:
            conn.send(chunked_head() + b"0\r\n")
            field = b"X-Pad: " + b"p" * 1000 + b"\r\n"
            try:
                for _ in range(1024):  # 1 MB, never the blank line
                    conn.send(field)
            except OSError:
                pass
            self.assertRefusedAndClosed(conn, (431,))
        self.assertStillServing()

    def test_small_trailers_are_read_and_kept_out_of_the_headers(self):
        # A trailer is not a header: this Content-Type must not make the body JSON.
        body = b'{"messages":[]}'
        for path in (CHAT, MESSAGES):
            with self.subTest(path), self.p.raw() as conn:
                conn.send(chunked_head("POST", path) + b"%x\r\n" % len(body) + body +
                          b"\r\n0\r\nContent-Type: application/json\r\nX-Sum: 1\r\n\r\n")
                reply = conn.read_response()
                self.assertEqual(reply.status, 415)
                # The connection stays usable.
                conn.send(chunked_head() + b"0\r\nX-Sum: 1\r\n\r\n")
                self.assertHealthy(conn.read_response("GET"))


class ChunkExtensions(HostileClientTestCase):
    def test_chunk_lines_past_the_limit_are_400(self):
        cases = [
            ("long extension", b"2;ext=" + b"e" * CHUNK_LINE_LIMIT + b"\r\nok\r\n0\r\n\r\n"),
            ("long extension on a later chunk",
             b"2\r\nok\r\n2;" + b"x" * (CHUNK_LINE_LIMIT + 10) + b"\r\nok\r\n0\r\n\r\n"),
            ("long extension on the last chunk", b"0;" + b"z" * CHUNK_LINE_LIMIT + b"\r\n\r\n"),
            ("many extensions", b"2" + b";a=b" * 2000 + b"\r\nok\r\n0\r\n\r\n"),
            ("leading zeros", b"0" * (CHUNK_LINE_LIMIT + 1) + b"2\r\nok\r\n0\r\n\r\n"),
        ]
        for name, body in cases:
            with self.subTest(name), self.p.raw() as conn:
                conn.send(chunked_head() + body)
                self.assertRefusedAndClosed(conn, (400,))
        self.assertStillServing()

    def test_short_extensions_are_ignored(self):
        with self.p.raw() as conn:
            conn.send(chunked_head() + b"2;name=value;flag\r\nok\r\n0;last=1\r\n\r\n")
            self.assertHealthy(conn.read_response("GET"))

    def test_endless_extension_is_cut_off_before_it_ends(self):
        with self.p.raw(timeout=30) as conn:
            conn.send(chunked_head() + b"10;ext=")
            piece = b"e" * 65536
            try:
                for _ in range(16):  # 1 MB, never the end of the line
                    conn.send(piece)
            except OSError:
                pass
            self.assertRefusedAndClosed(conn, (400,))
        self.assertStillServing()


class TransferCodings(HostileClientTestCase):
    def test_codings_other_than_a_single_final_chunked_are_refused(self):
        # The body carries a second request: it must never be read as one.
        smuggled = f"GET /stats HTTP/1.1\r\nHost: {LOOPBACK}\r\n\r\n".encode()
        chunked_smuggled = b"%x\r\n" % len(smuggled) + smuggled + b"\r\n0\r\n\r\n"
        cases = [
            ("chunked, identity", "Transfer-Encoding: chunked, identity\r\n", smuggled, 400),
            ("gzip", "Transfer-Encoding: gzip\r\n", smuggled, 400),
            ("xchunked", "Transfer-Encoding: xchunked\r\n", smuggled, 400),
            ("identity", "Transfer-Encoding: identity\r\n", smuggled, 400),
            ("chunked twice", "Transfer-Encoding: chunked, chunked\r\n", chunked_smuggled, 400),
            ("chunked with a parameter", "Transfer-Encoding: chunked;x=1\r\n", chunked_smuggled,
             400),
            ("empty", "Transfer-Encoding: \r\n", smuggled, 400),
            ("gzip with a length",
             f"Transfer-Encoding: gzip\r\nContent-Length: {len(smuggled)}\r\n", smuggled, 400),
            ("gzip then chunked", "Transfer-Encoding: gzip, chunked\r\n", chunked_smuggled, 501),
            ("gzip then chunked in two fields",
             "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", chunked_smuggled, 501),
        ]
        for name, field, body, status in cases:
            with self.subTest(name), self.p.raw() as conn:
                conn.send(f"POST /health HTTP/1.1\r\nHost: {LOOPBACK}\r\n{field}\r\n".encode()
                          + body)
                self.assertRefusedAndClosed(conn, (status,), "POST")
        self.assertStillServing()

    def test_transfer_encoding_in_http10_is_refused(self):
        with self.p.raw() as conn:
            conn.send(b"POST /health HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n")
            self.assertRefusedAndClosed(conn, (400,), "POST", http11=False)


class ConnectionFields(HostileClientTestCase):
    def test_close_in_any_connection_field_ends_the_connection(self):
        cases = [
            ("close second", ["keep-alive", "close"]),
            ("close among options", ["keep-alive", "x-opt, close"]),
            ("close third", ["keep-alive", "x-opt", "Close"]),
            ("close first", ["close", "keep-alive"]),
        ]
        for name, values in cases:
            for method, framing in (("GET", ""), ("POST", "Content-Length: 2\r\n")):
                with self.subTest(name, method=method), self.p.raw() as conn:
                    fields = "".join(f"Connection: {v}\r\n" for v in values)
                    body = b"{}" if framing else b""
                    pipelined = f"GET /stats HTTP/1.1\r\nHost: {LOOPBACK}\r\n\r\n".encode()
                    conn.send(f"{method} /health HTTP/1.1\r\nHost: {LOOPBACK}\r\n{fields}"
                              f"{framing}\r\n".encode() + body + pipelined)
                    self.assertHealthy(conn.read_response(method))
                    self.assertTrue(conn.wait_closed())
                    self.assertEqual(conn.buf, b"")  # the pipelined request was not answered

    def test_keep_alive_fields_alone_keep_the_connection(self):
        with self.p.raw() as conn:
            for _ in range(2):
                conn.send(f"GET /health HTTP/1.1\r\nHost: {LOOPBACK}\r\n"
                          "Connection: keep-alive\r\nConnection: x-opt\r\n\r\n".encode())
                self.assertHealthy(conn.read_response("GET"))


class AbsoluteFormTargets(HostileClientTestCase):
    def test_absolute_form_is_routed_by_its_path(self):
        port = self.p.port
        cases = [
            (f"http://{LOOPBACK}:{port}/health", 200),
            (f"http://{LOOPBACK}:{port}/health?probe=1", 200),
            ("HTTP://api.example.test/health", 200),
            (f"http://[::1]:{port}/v1/models", 200),
            (f"http://{LOOPBACK}:{port}/nope", 404),
            (f"http://{LOOPBACK}:{port}", 404),
            (f"http://{LOOPBACK}:{port}{CHAT}", 415),  # the chat route: no JSON content type
            (f"http://{LOOPBACK}:{port}{MESSAGES}?beta=true", 415),
            (f"http://{LOOPBACK}:{port}{MESSAGES}/count_tokens", 415),
        ]
        with self.p.raw() as conn:
            for target, status in cases:
                with self.subTest(target):
                    conn.send(f"GET {target} HTTP/1.1\r\nHost: {LOOPBACK}\r\n\r\n".encode())
                    reply = conn.read_response("GET")
                    self.assertEqual(reply.status, status)
                    self.assertTrue(reply.complete, reply.error)

    def test_absolute_form_through_the_general_reader(self):
        # Chunked, so the quick reader leaves it to the general one.
        with self.p.raw() as conn:
            conn.send(f"GET http://{LOOPBACK}:{self.p.port}/health HTTP/1.1\r\n"
                      f"Host: {LOOPBACK}\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n".encode())
            self.assertHealthy(conn.read_response("GET"))


if __name__ == "__main__":
    unittest.main()
