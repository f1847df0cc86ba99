"""Self-test of the black-box harness: the fake backend, the raw client and the YAML writer."""

import http.client
import json
import os
import re
import shutil
import signal
import socket
import sys
import tempfile
import threading
import time
import unittest
from unittest import mock

from kestorin_harness import (
    CloseConnection, DropMidBody, HarnessTestCase, HttpClient, Json, Proxy, ProxyStartError, Raw,
    RawConnection, Reset, ResetMidStream, Sse, Stall, Text, Trickle, base_config,
    chat_completion_json, closed_port, free_port, run_binary, sse_events, stream_deltas, to_yaml,
    wait_until)
from harness.h2_frames import frame


def http_conn(up, timeout=5.0):
    return http.client.HTTPConnection("127.0.0.1", up.port, timeout=timeout)


class FakeUpstreamAnswers(HarnessTestCase):
    def test_json_answer_and_recorded_request(self):
        body = chat_completion_json("m1", "hi", 12, 3)
        up = self.upstream(Json(429, body, headers=[("x-ratelimit-remaining", "1"),
                                                    ("x-ratelimit-remaining", "2"),
                                                    ("x-request-id", "req-7")]))
        conn = http_conn(up)
        self.addCleanup(conn.close)
        sent = b'{"model":"m1","messages":[],"extra":{"k":[1,2]}}'
        conn.putrequest("POST", "/v1/chat/completions?x=1", skip_accept_encoding=True)
        for name, value in [("Content-Type", "application/json"), ("X-One", "a:b"),
                            ("x-dup", "1"), ("X-Dup", "2"), ("Content-Length", str(len(sent)))]:
            conn.putheader(name, value)
        conn.endheaders(sent)
        resp = conn.getresponse()
        self.assertEqual((resp.status, resp.reason), (429, "Too Many Requests"))
        self.assertEqual(resp.read(), body)
        self.assertEqual([v for n, v in resp.getheaders() if n == "x-ratelimit-remaining"],
                         ["1", "2"])
        self.assertEqual(resp.getheader("content-type"), "application/json")

        [req] = up.wait_for_requests(1)
        self.assertEqual((req.method, req.path, req.version),
                         ("POST", "/v1/chat/completions?x=1", "HTTP/1.1"))
        self.assertEqual(req.body, sent)
        self.assertEqual(req.json, {"model": "m1", "messages": [], "extra": {"k": [1, 2]}})
        names = [n for n, _ in req.headers]
        self.assertLess(names.index("X-One"), names.index("x-dup"))
        self.assertEqual(req.header("x-one"), "a:b")
        self.assertEqual(req.header_values("X-DUP"), ["1", "2"])
        self.assertIsNone(req.header("authorization"))
        self.assertEqual(req.outcome, "complete")
        self.assertEqual(req.bytes_sent, len(body))

    def test_non_json_request_body_is_recorded_without_json(self):
        up = self.upstream(Text(200, "plain ☃"))
        for sent in (b"not json", b""):
            conn = http_conn(up)
            conn.request("PUT", "/x", body=sent)
            resp = conn.getresponse()
            self.assertEqual(resp.read(), "plain ☃".encode())
            self.assertEqual(resp.getheader("content-type"), "text/plain; charset=utf-8")
            conn.close()
        reqs = up.wait_for_requests(2)
        self.assertEqual([(r.body, r.json) for r in reqs], [(b"not json", None), (b"", None)])

    def test_chunked_request_body_is_reassembled(self):
        up = self.upstream()
        conn = http_conn(up)
        self.addCleanup(conn.close)
        conn.request("POST", "/c", body=iter([b'{"a":', b'"b"}']), encode_chunked=True,
                     headers={"Transfer-Encoding": "chunked"})
        conn.getresponse().read()
        [req] = up.wait_for_requests(1)
        self.assertEqual((req.body, req.json), (b'{"a":"b"}', {"a": "b"}))

    def test_expect_100_continue_is_honoured(self):
        up = self.upstream(Json(200, b'{"ok":true}'))
        with RawConnection(up.port) as raw:
            raw.send(b"POST /e HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n"
                     b"Expect: 100-continue\r\n\r\n")
            self.assertTrue(raw.recv_some().startswith(b"HTTP/1.1 100 Continue\r\n\r\n"))
            raw.send(b"abcd")
            reply = raw.read_response()
        self.assertEqual((reply.status, reply.body), (200, b'{"ok":true}'))
        self.assertEqual(up.wait_for_requests(1)[0].body, b"abcd")

    def test_queue_then_default_and_handler(self):
        up = self.upstream(Text(200, "default"))
        up.enqueue(Text(201, "first"), Text(202, "second"))
        client = HttpClient(up.port)
        got = [(r.status, r.body) for r in (client.request("GET", "/") for _ in range(3))]
        self.assertEqual(got, [(201, b"first"), (202, b"second"), (200, b"default")])

        up.set_handler(lambda req: Text(200 if req.path == "/ok" else 404, req.path))
        self.assertEqual(client.request("GET", "/ok")[:1], (200,))
        self.assertEqual(client.request("GET", "/nope")[::2], (404, b"/nope"))

    def test_keep_alive_and_pipelining_share_one_connection(self):
        up = self.upstream()
        up.set_handler(lambda req: Text(200, req.path))
        with RawConnection(up.port) as raw:
            # Two requests in one write, then a third one byte at a time.
            raw.send(b"GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
                     b"POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi")
            raw.send_bytewise(b"POST /c HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nxyz")
            bodies = [raw.read_response().body for _ in range(3)]
        self.assertEqual(bodies, [b"/a", b"/b", b"/c"])
        reqs = up.wait_for_requests(3)
        self.assertEqual([(r.path, r.body) for r in reqs], [("/a", b""), ("/b", b"hi"),
                                                            ("/c", b"xyz")])
        self.assertEqual({r.connection_id for r in reqs}, {reqs[0].connection_id})
        self.assertEqual(up.total_connections, 1)

    def test_connection_close_request_ends_connection(self):
        up = self.upstream(Text(200, "x"))
        with RawConnection(up.port) as raw:
            raw.send_request("GET", "/", headers=[("Connection", "close")])
            self.assertEqual(raw.read_response().body, b"x")
            self.assertTrue(raw.wait_closed(5))


class FakeUpstreamStreams(HarnessTestCase):
    def test_sse_chunks_arrive_as_separate_chunks_with_their_delays(self):
        events = sse_events(stream_deltas("m", ["Hel", "lo"]), with_usage=(5, 2))
        delay = 0.2
        up = self.upstream(Sse([events[0]] + [(delay, e) for e in events[1:]],
                               headers=[("x-ratelimit-limit", "9")]))
        conn = http_conn(up)
        self.addCleanup(conn.close)
        conn.request("POST", "/v1/chat/completions", body=b"{}")
        resp = conn.getresponse()
        self.assertEqual(resp.getheader("transfer-encoding"), "chunked")
        self.assertEqual(resp.getheader("content-type"), "text/event-stream")
        self.assertEqual(resp.getheader("x-ratelimit-limit"), "9")
        got, times = [], []
        while True:
            piece = resp.read1(65536)
            if not piece:
                break
            got.append(piece)
            times.append(time.monotonic())
        self.assertEqual(got, events)  # read1 stops at chunk ends; the delays keep them apart
        gaps = [b - a for a, b in zip(times, times[1:])]
        self.assertTrue(all(g >= delay * 0.9 for g in gaps), gaps)
        self.assertEqual(up.wait_for_requests(1)[0].outcome, "complete")

    def test_gated_stream_read_with_raw_client(self):
        gate = threading.Event()
        up = self.upstream(Sse([b"data: 1\n\n", gate, b"data: 2\n\n", b"data: [DONE]\n\n"]))
        client = HttpClient(up.port)
        stream = client.open_stream({"stream": True})
        self.addCleanup(stream.close)
        self.assertEqual(stream.status, 200)
        # The first chunk arrives while the gate is still shut.
        self.assertEqual(stream.read_chunk(), b"data: 1\n\n")
        self.assertFalse(gate.is_set())
        gate.set()
        rest = stream.read_stream()
        self.assertTrue(rest.complete, rest.error)
        self.assertEqual(rest.chunks, [b"data: 2\n\n", b"data: [DONE]\n\n"])
        [req] = up.wait_for_requests(1)
        self.assertEqual(req.json, {"stream": True})
        self.assertEqual(req.header("content-type"), "application/json")

    def test_generator_streams_megabytes_to_several_requests(self):
        def big():
            for _ in range(64):
                yield b"x" * 65536
        up = self.upstream(Sse(big))
        client = HttpClient(up.port)
        for _ in range(2):
            reply = client.stream_chat({})
            self.assertTrue(reply.complete, reply.error)
            self.assertEqual(len(reply.body), 64 * 65536)
        self.assertEqual([r.bytes_sent for r in up.wait_for_requests(2)], [64 * 65536] * 2)

    def test_stall_times_out_and_sees_the_client_leave(self):
        up = self.upstream(Stall())
        conn = http_conn(up, timeout=0.3)
        conn.request("GET", "/")
        with self.assertRaises(socket.timeout):
            conn.getresponse()
        conn.close()
        [event] = up.wait_for_client_close(1)
        self.assertEqual((event.during, event.request.outcome), ("stall", "client_closed"))
        up.wait_for_open_connections(0)

    def test_stall_until_released(self):
        release = threading.Event()
        up = self.upstream(Stall(until=release, then=Text(200, "late")))
        result = {}
        t = threading.Thread(target=lambda: result.setdefault(
            "r", HttpClient(up.port).request("GET", "/")), daemon=True)
        t.start()
        up.wait_for_requests(1)
        release.set()
        t.join(10)
        self.assertEqual(result["r"].body, b"late")

    def test_broken_streams_are_errors_for_the_client(self):
        cases = [
            ("reset", lambda g: ResetMidStream([b"data: a\n\n", g, b"data: b\n\n"]), "reset"),
            ("close", lambda g: Sse([b"data: a\n\n", g, b"data: b\n\n"], end="close"), "dropped"),
        ]
        for name, make, outcome in cases:
            with self.subTest(name):
                gate = threading.Event()
                up = self.upstream(make(gate))
                stream = HttpClient(up.port).open_stream({})
                self.addCleanup(stream.close)
                self.assertEqual(stream.read_chunk(), b"data: a\n\n")
                gate.set()
                rest = stream.read_stream()
                self.assertFalse(rest.complete)
                self.assertRegex(rest.error, "ConnectionReset|ConnectionClosed")
                self.assertNotIn(b"data: a", rest.body)
                self.assertEqual(up.wait_for_requests(1)[0].outcome, outcome)

    def test_reset_mid_stream_with_http_client(self):
        gate = threading.Event()
        up = self.upstream(ResetMidStream([b"data: a\n\n", gate, b"data: b\n\n"]))
        conn = http_conn(up)
        self.addCleanup(conn.close)
        conn.request("POST", "/", body=b"{}")
        resp = conn.getresponse()
        self.assertEqual(resp.read1(65536), b"data: a\n\n")
        gate.set()
        with self.assertRaises((ConnectionResetError, http.client.IncompleteRead)):
            while resp.read1(65536):
                pass

    def test_drop_mid_body_and_connection_faults(self):
        up = self.upstream(DropMidBody(b'{"partial":', declared_length=100))
        conn = http_conn(up)
        conn.request("GET", "/")
        with self.assertRaises(http.client.IncompleteRead) as caught:
            conn.getresponse().read()
        self.assertEqual(caught.exception.partial, b'{"partial":')
        conn.close()

        for behaviour, errors in [(CloseConnection(), (http.client.RemoteDisconnected,)),
                                  (Reset(), (ConnectionResetError,
                                             http.client.RemoteDisconnected))]:
            with self.subTest(type(behaviour).__name__):
                up.set_behaviour(behaviour)
                conn = http_conn(up)
                conn.request("GET", "/")
                with self.assertRaises(errors):
                    conn.getresponse()
                conn.close()

    def test_trickle(self):
        body = b'{"slow":"answer"}'
        up = self.upstream(Trickle(body, piece=4, interval=0.01))
        self.assertEqual(HttpClient(up.port).request("GET", "/").body, body)
        up.set_behaviour(Trickle(body, piece=4, interval=0.01, chunked=True))
        reply = HttpClient(up.port).stream_chat({})
        self.assertEqual(reply.chunks, [body[i:i + 4] for i in range(0, len(body), 4)])


class FakeUpstreamObservesClients(HarnessTestCase):
    def test_client_leaving_mid_stream_is_recorded(self):
        for reset in (False, True):
            with self.subTest(reset=reset):
                never = threading.Event()
                up = self.upstream(Sse([b"data: 1\n\n", b"data: 2\n\n", never, b"data: 3\n\n"]))
                stream = HttpClient(up.port).open_stream({})
                self.assertEqual(stream.read_chunk(), b"data: 1\n\n")
                up.wait_for_open_connections(1)
                stream.close(reset=reset)
                [event] = up.wait_for_client_close(1)
                self.assertEqual((event.during, event.chunks_sent), ("stream", 2))
                self.assertEqual(event.request.outcome, "client_closed")
                self.assertEqual(up.connection_closed_events, [event])
                up.wait_for_open_connections(0)

    def test_wait_until_returns_the_first_truthy_value(self):
        up = self.upstream(Text(200, "x"))
        threading.Thread(target=lambda: HttpClient(up.port).request("GET", "/w"),
                         daemon=True).start()
        reqs = wait_until(lambda: up.requests, what="a request")
        self.assertEqual([r.path for r in reqs], ["/w"])

    def test_open_connection_count_and_refusal(self):
        up = self.upstream()
        raws = [RawConnection(up.port) for _ in range(3)]
        up.wait_for_open_connections(3)
        for r in raws:
            r.close()
        up.wait_for_open_connections(0)
        self.assertEqual(up.total_connections, 3)
        self.assertEqual(up.client_closes, [])  # idle closes are not mid-answer closes

        up.close_listener()
        for port in (up.port, closed_port()):
            with self.assertRaises(ConnectionRefusedError):
                socket.create_connection(("127.0.0.1", port), timeout=5).close()

    def test_wait_helpers_are_bounded(self):
        up = self.upstream()
        for wait in (lambda: up.wait_for_requests(1, timeout=0.05),
                     lambda: up.wait_for_client_close(1, timeout=0.05),
                     lambda: up.wait_for_open_connections(2, timeout=0.05),
                     lambda: wait_until(lambda: up.requests, timeout=0.05),
                     lambda: wait_until(lambda: 1 / 0, timeout=0.05)):
            with self.assertRaises(AssertionError):
                wait()


class Bodies(unittest.TestCase):
    def test_sse_events_shapes(self):
        events = sse_events([{"a": 1}], with_usage=(12, 0), done=True, crlf=True)
        self.assertEqual(events[0], b'data: {"a":1}\r\n\r\n')
        self.assertEqual(events[-1], b"data: [DONE]\r\n\r\n")
        usage = json.loads(events[1][len(b"data: "):])["usage"]
        self.assertEqual((usage["prompt_tokens"], usage["completion_tokens"]), (12, 0))
        self.assertEqual(sse_events([{"a": 1}], done=False), [b'data: {"a":1}\n\n'])

    def test_chat_completion_json(self):
        doc = json.loads(chat_completion_json("m", "text", 7, 3))
        self.assertEqual((doc["model"], doc["choices"][0]["message"]["content"]), ("m", "text"))
        self.assertEqual(doc["usage"], {"prompt_tokens": 7, "completion_tokens": 3,
                                        "total_tokens": 10})
        self.assertNotIn("usage", json.loads(chat_completion_json("m", "t")))


# A reader for exactly the YAML subset that to_yaml writes: block mappings and sequences,
# double-quoted strings (JSON escapes), plain keys, null/true/false, numbers, {} and [].
def read_yaml(text):
    lines = [(len(l) - len(l.lstrip(" ")), l.strip(" ")) for l in text.splitlines() if l.strip()]
    value, end = _block(lines, 0, lines[0][0])
    assert end == len(lines), f"trailing lines from {end}"
    return value


_decoder = json.JSONDecoder()


def _scalar(text):
    if text.startswith('"'):
        value, end = _decoder.raw_decode(text)
        assert end == len(text), text
        return value
    fixed = {"null": None, "true": True, "false": False, "{}": {}, "[]": [],
             ".inf": float("inf"), "-.inf": float("-inf")}
    if text in fixed:
        return fixed[text]
    if text == ".nan":
        return float("nan")
    return json.loads(text)


def _key(text):
    """(key, rest after ': ') when text is a mapping entry, else None."""
    if text.startswith('"'):
        key, end = _decoder.raw_decode(text)
    else:
        m = re.match(r"[A-Za-z_][A-Za-z0-9_]*", text)
        if not m:
            return None
        key, end = m.group(0), m.end()
    if text[end:end + 1] != ":":
        return None
    return key, text[end + 1:].strip(" ")


def _block(lines, i, indent):
    if lines[i][1].startswith("- "):
        out = []
        while i < len(lines) and lines[i][0] == indent and lines[i][1].startswith("- "):
            item = lines[i][1][2:]
            if _key(item) or item.startswith("- "):
                lines[i] = (indent + 2, item)
                value, i = _block(lines, i, indent + 2)
            else:
                value, i = _scalar(item), i + 1
            out.append(value)
        return out, i
    if _key(lines[i][1]) is None:
        return _scalar(lines[i][1]), i + 1
    out = {}
    while i < len(lines) and lines[i][0] == indent:
        key, rest = _key(lines[i][1])
        assert key not in out, f"duplicate key {key!r}"
        if rest:
            out[key], i = _scalar(rest), i + 1
        else:
            out[key], i = _block(lines, i + 1, lines[i + 1][0])
    return out, i


class YamlWriter(unittest.TestCase):
    TRICKY = ["a: b", "key: 'x' \"y\"", "  leading and trailing  ", "# not a comment",
              "a # b", "", "ünïcödé ☃ 😀", "yes", "No", "null", "~", "123", "0x1F", "1e3",
              "- dash", "[list]", "{map}", "*alias", "&anchor", "!tag", "|", ">", "%",
              "@", "`", "back\\slash", "line\nbreak", "tab\there", "\r\x00\x07\x1b\x7f",
              "\u0085\u2028\u2029\ufeff", "trailing:", "'single'", '"double"']

    def test_round_trip_of_tricky_strings_and_types(self):
        doc = {
            "server": {"bind": "127.0.0.1:8080", "upstream_timeout_secs": 120,
                       "sanitize_tools": False},
            "routing": {"confidence_threshold": 0.8, "fast_local_intents": ["SHELL", "meta"],
                        "remote_only_intents": []},
            "logging": {"file": None, "level": "kestorin::server=debug,info"},
            "upstreams": [{"name": "a", "url": "http://x/v1", "models": ["m:1", "m 2"],
                           "api_key": "sk-#1"},
                          {"name": "b", "url": "http://y/", "models": []}],
            "api_key_profiles": [],
            "floats": [0.1, -2.5, 1e-05, 1e+16, 3.0, float("inf"), float("-inf")],
            "ints": [0, -1, 18446744073709551615],
            "nested": [[1, [2, {}]], {"x": {"y": {"z": [True]}}}],
            "strings": self.TRICKY,
            "keys": {s: s for s in self.TRICKY},
        }
        self.assertEqual(read_yaml(to_yaml(doc)), doc)
        nan = read_yaml(to_yaml({"v": float("nan")}))["v"]
        self.assertNotEqual(nan, nan)

    def test_layout_is_plain_block_yaml(self):
        text = to_yaml({"server": {"bind": "127.0.0.1:1"}, "yes": 1, "list": [{"a": "b", "c": 1}],
                        "empty": {}, "raw": Raw("&anchor {x: 1}")})
        self.assertEqual(text, 'server:\n  bind: "127.0.0.1:1"\n"yes": 1\nlist:\n'
                               '  - a: "b"\n    c: 1\nempty: {}\nraw: &anchor {x: 1}\n')
        self.assertEqual(to_yaml(Raw("a: 1\na: 2\n")), "a: 1\na: 2\n")

    def test_unwritable_values_are_rejected(self):
        for bad in ({"k": object()}, {1: "int key"}, {"s": "\ud800"}):
            with self.subTest(bad=repr(bad)):
                with self.assertRaises((TypeError, ValueError)):
                    to_yaml(bad)


# Stands in for the binary so the Proxy runner can be checked before the real server serves:
# it reads the bind address from the generated file, reports what it was given, and answers
# /stats and a chunked stream.
STUB_SERVER = r"""
import http.server, json, os, re, sys
config_path = sys.argv[sys.argv.index("--config") + 1]
text = open(config_path, encoding="utf-8").read()
print("Configuration loaded from: " + config_path)
print("cwd=" + os.getcwd() + " no_color=" + os.environ.get("NO_COLOR", "") +
      " http_proxy=" + os.environ.get("http_proxy", "-"))
print("bind=" + re.search(r'bind: "([^"]+)"', text).group(1), flush=True)
print("stderr line", file=sys.stderr, flush=True)
host, port = re.search(r'bind: "([^"]+)"', text).group(1).rsplit(":", 1)

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args):
        pass
    def do_GET(self):
        body = json.dumps({"requests_processed": 0}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_POST(self):
        self.rfile.read(int(self.headers["Content-Length"]))
        print("served " + self.path, flush=True)
        self.send_response(200)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        for piece in (b"data: 1\n\n", b"data: 2\n\n", b""):
            self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.flush()

try:
    server = http.server.ThreadingHTTPServer((host, int(port)), Handler)
except OSError as e:
    # Worded as the proxy words it, so that the harness starts the stub again elsewhere.
    print("Error: AddrInUse" if e.errno == 98 else f"Error: {e}", file=sys.stderr, flush=True)
    sys.exit(1)
server.serve_forever()
"""


class ProxyRunner(HarnessTestCase):
    def setUp(self):
        tmp = tempfile.mkdtemp(prefix="kestorin-stub-")
        self.addCleanup(shutil.rmtree, tmp, True)
        stub = os.path.join(tmp, "kestorin-stub")
        with open(stub, "w") as f:
            f.write(f"#!{sys.executable}\n{STUB_SERVER}")
        os.chmod(stub, 0o755)
        patcher = mock.patch.dict(os.environ, {"KESTORIN_BIN": stub, "http_proxy": "http://x:1"})
        patcher.start()
        self.addCleanup(patcher.stop)

    def test_start_serve_log_and_stop(self):
        up = self.upstream()
        p = self.proxy(base_config(remote=up, routing={"fast_local_intents": []}))
        self.assertEqual(p.wait_for_log(r"^bind=(\S+)").group(1), f"127.0.0.1:{p.port}")
        line = p.wait_for_log(r"^cwd=(\S+) no_color=(\S*) http_proxy=(\S+)")
        self.assertEqual(line.groups(), (p.tmp, "1", "-"))
        p.wait_for_log("^stderr line$")
        self.assertEqual(p.stderr_lines(), ["stderr line"])
        self.assertIn(f'upstream_url: "{up.url("/v1")}"', p.config_text)
        self.assertIn("fast_local_intents: []", p.config_text)

        self.assertEqual(p.stats(), {"requests_processed": 0})
        reply = p.stream_chat({"model": "m", "stream": True})
        self.assertTrue(reply.complete, reply.error)
        self.assertEqual(reply.chunks, [b"data: 1\n\n", b"data: 2\n\n"])
        p.wait_for_log("^served /v1/chat/completions$")
        with self.assertRaises(AssertionError):
            p.wait_for_log("never printed", timeout=0.05)

        self.assertEqual(p.stop(), -signal.SIGTERM)
        self.assertFalse(os.path.exists(p.tmp))

    def test_yaml_text_config_with_its_own_port(self):
        port = free_port()
        p = self.proxy(f'server:\n  bind: "127.0.0.1:{port}"\n', port=port)
        self.assertEqual(p.request("GET", "/health").status, 200)


class TinyH2Server:
    """Just enough cleartext HTTP/2 (prior knowledge) to check the curl-based client: one
    request, answered with status 201, a repeated header and a body echoing the request body."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.request_body = b""
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        conn, _ = self.listener.accept()
        with conn:
            conn.settimeout(10)
            buf = b""

            def need(n):
                nonlocal buf
                while len(buf) < n:
                    data = conn.recv(65536)
                    if not data:
                        raise EOFError
                    buf += data
                out, buf = buf[:n], buf[n:]
                return out
            try:
                need(24)  # client preface
                conn.sendall(frame(4, 0, 0))
                while True:
                    head = need(9)
                    length, kind, flags = int.from_bytes(head[:3], "big"), head[3], head[4]
                    stream = int.from_bytes(head[5:9], "big") & 0x7FFFFFFF
                    payload = need(length)
                    if kind == 4 and not flags & 1:
                        conn.sendall(frame(4, 1, 0))
                    if kind == 0:
                        self.request_body += payload
                    if kind in (0, 1) and flags & 1:  # END_STREAM: answer
                        block = (b"\x08\x03201"  # :status (static index 8) = 201
                                 + b"\x00\x06x-test\x01a" + b"\x00\x06x-test\x01b")
                        conn.sendall(frame(1, 4, stream, block) +
                                     frame(0, 1, stream, b"echo:" + self.request_body))
            except (EOFError, OSError):
                pass

    def stop(self):
        self.listener.close()
        self.thread.join(5)


class H2Client(unittest.TestCase):
    def test_h2_request_through_curl(self):
        server = TinyH2Server()
        self.addCleanup(server.stop)
        reply = HttpClient(server.port).h2_request("POST", "/v1/chat/completions",
                                                   {"model": "m"})
        self.assertEqual(reply.status, 201)
        self.assertEqual(reply.header_values("x-test"), ["a", "b"])
        self.assertEqual(reply.body, b'echo:{"model":"m"}')


class Binary(HarnessTestCase):
    def test_version(self):
        done = run_binary(["--version"])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("kestorin 0.1.0", done.stdout)

    def test_process_that_exits_before_listening_is_reported_with_its_output(self):
        # A host name is not a valid bind address, so start-up must end before listening.
        with self.assertRaises(ProxyStartError) as caught:
            Proxy({"server": {"bind": "localhost:1"}}, ready_timeout=10)
        self.assertIn("exited with", str(caught.exception))


if __name__ == "__main__":
    unittest.main()
