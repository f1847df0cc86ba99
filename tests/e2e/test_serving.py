"""Serving seen from outside: routes, CORS, request intake, introspection documents, HTTP/2,
connection handling and the bind address, against the real binary.

Nothing here reaches a backend: the configured URLs point at names that are never contacted,
so every expected document can be written out literally.
"""

import os
import socket
import time
import unittest

from kestorin_harness import (LOOPBACK, HarnessTestCase, Proxy, RawConnection, free_port,
                              wait_until)

CHAT = "/v1/chat/completions"
TEXT_PLAIN = "text/plain; charset=utf-8"
VARY = "origin, access-control-request-method, access-control-request-headers"
METHODS = ("GET", "POST", "PUT", "DELETE", "PATCH")
MAX_BODY = 2 * 1024 * 1024

UPSTREAM_URL = "https://api.example.test/v1"
LLM_ENDPOINT = "http://127.0.0.1:8081/v1/chat/completions"
LOCAL_MODEL = "qwen2-vl-7b-instruct-q4_k_m"

HEALTH = b'{"service":"kestorin","status":"healthy","version":"0.1.0"}'

DEFAULT_MODELS = (b'{"data":[{"created":1700000000,"id":"qwen2-vl-7b-instruct-q4_k_m",'
                  b'"object":"model","owned_by":"kestorin-local"}],"object":"list"}')

ZERO_COUNTERS = (
    b'"llm":{"input_tokens":0,"output_tokens":0,"requests":0,"stream_input_tokens":0,'
    b'"stream_output_tokens":0,"stream_requests":0,"total_tokens":0},'
    b'"local":{"input_tokens_estimated":0,"requests":0},'
    b'"local_llm":"http://127.0.0.1:8081/v1/chat/completions",'
    b'"per_model":{},"per_profile":{},'
    b'"proxy":{"added_latency_seconds":{"bounds":[5e-05,0.0001,0.00025,0.0005,0.001,0.0025,0.005,'
    b'0.01,0.025,0.05,0.1,0.25,0.5,1,2.5,5,10],"count":0,'
    b'"counts":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"sum":0},'
    b'"failures":{},"fallbacks":{"local-failed":0,"local-overflow":0},"in_flight":0,"rate_limits":{},'
    b'"request_duration_seconds":{"bounds":[0.001,0.0025,0.005,0.01,0.025,0.05,0.1,0.25,0.5,1,2.5,'
    b'5,10,30,60,120,300],"count":0,"counts":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"sum":0},'
    b'"routes":{"bypass":{"input_tokens":0,"output_tokens":0,"requests":0,"stream_requests":0},'
    b'"fallback":{"input_tokens":0,"output_tokens":0,"requests":0,"stream_requests":0},'
    b'"local":{"input_tokens":0,"output_tokens":0,"requests":0,"stream_requests":0},'
    b'"remote":{"input_tokens":0,"output_tokens":0,"requests":0,"stream_requests":0}}},'
    b'"remote":{"bypass_requests":0,"input_tokens":0,"output_tokens":0,"requests":0,'
    b'"stream_input_tokens":0,"stream_mid_errors":0,"stream_output_tokens":0,'
    b'"stream_requests":0,"total_input_tokens":0,"total_output_tokens":0,"total_tokens":0},'
    b'"requests_processed":0,')

FRESH_STATS = (b'{"image_pipeline_enabled":true,' + ZERO_COUNTERS +
               b'"tool_execution_enabled":true,"upstream":"https://api.example.test/v1",'
               b'"upstreams":[]}')

# Upstreams that list the local model again, an empty model list, an empty API key, a
# user agent, and names that need escaping and sorting nowhere (arrays keep their order).
UPSTREAMS = [
    {"name": "alpha", "url": "https://alpha.example.test/v1", "api_key": "sk-alpha",
     "models": ["gpt-x", LOCAL_MODEL, "gpt-y"]},
    {"name": "beta", "url": "https://beta.example.test/v1", "user_agent": "agent/1.0",
     "models": []},
    {"name": "gamma", "url": "https://gamma.example.test/v1", "api_key": "",
     "models": ["b-model", 'quo"te\\d']},
]

UPSTREAM_MODELS = (
    b'{"data":['
    b'{"created":1700000000,"id":"qwen2-vl-7b-instruct-q4_k_m","object":"model",'
    b'"owned_by":"kestorin-local"},'
    b'{"created":1700000000,"id":"gpt-x","object":"model","owned_by":"alpha"},'
    b'{"created":1700000000,"id":"gpt-y","object":"model","owned_by":"alpha"},'
    b'{"created":1700000000,"id":"b-model","object":"model","owned_by":"gamma"},'
    b'{"created":1700000000,"id":"quo\\"te\\\\d","object":"model","owned_by":"gamma"}'
    b'],"object":"list"}')

UPSTREAM_STATS = (
    b'{"image_pipeline_enabled":false,' + ZERO_COUNTERS +
    b'"tool_execution_enabled":false,"upstream":"https://api.example.test/v1","upstreams":['
    b'{"has_api_key":true,"models":["gpt-x","qwen2-vl-7b-instruct-q4_k_m","gpt-y"],'
    b'"name":"alpha","url":"https://alpha.example.test/v1","user_agent":null},'
    b'{"has_api_key":false,"models":[],"name":"beta","url":"https://beta.example.test/v1",'
    b'"user_agent":"agent/1.0"},'
    b'{"has_api_key":true,"models":["b-model","quo\\"te\\\\d"],"name":"gamma",'
    b'"url":"https://gamma.example.test/v1","user_agent":null}]}')


def config(**sections):
    cfg = {"server": {"upstream_url": UPSTREAM_URL}, "llm": {"endpoint": LLM_ENDPOINT}}
    cfg.update(sections)
    return cfg


def header_map(reply):
    return {n.lower(): v for n, v in reply.headers}


class ServingTestCase(HarnessTestCase):
    def assertCors(self, reply):
        self.assertEqual(reply.header_values("access-control-allow-origin"), ["*"])
        self.assertEqual(reply.header_values("vary"), [VARY])

    def assertJsonDocument(self, reply, body):
        self.assertEqual(reply.status, 200)
        self.assertEqual(reply.header("content-type"), "application/json")
        self.assertEqual(reply.body, body)
        self.assertCors(reply)

    def assertPlainText(self, reply, status, text):
        self.assertEqual((reply.status, reply.body.decode()), (status, text))
        self.assertEqual(reply.header("content-type"), TEXT_PLAIN)
        self.assertCors(reply)

    def assertPreflight(self, reply):
        self.assertEqual((reply.status, reply.body), (200, b""))
        h = header_map(reply)
        self.assertEqual(h.get("access-control-allow-origin"), "*")
        self.assertEqual(h.get("access-control-allow-methods"), "GET,POST,OPTIONS")
        self.assertEqual(h.get("access-control-allow-headers"), "*")
        self.assertEqual(h.get("vary"), VARY)


class Routes(ServingTestCase):
    def setUp(self):
        self.p = self.proxy(config())

    def test_introspection_routes_answer_every_method_alike(self):
        for path, body in (("/health", HEALTH), ("/v1/models", DEFAULT_MODELS),
                           ("/stats", FRESH_STATS)):
            for method in METHODS:
                for payload in (None, b'{"ignored": true}'):
                    with self.subTest(path=path, method=method, body=payload is not None):
                        self.assertJsonDocument(self.p.request(method, path, payload), body)

    def test_metrics_and_the_dashboard_answer_every_method_alike(self):
        # As the other documents: every method, with or without a body, a query ignored; HEAD
        # gets the head alone.
        for path, content_type in (("/metrics", "text/plain; version=0.0.4; charset=utf-8"),
                                   ("/dashboard", "text/html; charset=utf-8")):
            first = self.p.request("GET", path)
            self.assertEqual((first.status, first.header("content-type")), (200, content_type))
            self.assertTrue(first.body)
            for method in METHODS:
                for payload in (None, b'{"ignored": true}'):
                    for target in (path, path + "?x=1"):
                        with self.subTest(path=target, method=method, body=payload is not None):
                            reply = self.p.request(method, target, payload)
                            self.assertEqual((reply.status, reply.header("content-type"), reply.body),
                                             (200, content_type, first.body))
                            self.assertCors(reply)
            head = self.p.request("HEAD", path)
            self.assertEqual((head.status, head.body), (200, b""))
            self.assertEqual(head.header("content-length"), str(len(first.body)))
            self.assertPreflight(self.p.request("OPTIONS", path, headers={"Origin": "http://app.example.test"}))

    def test_unknown_paths_are_404_with_empty_body_and_cors(self):
        paths = ("/", "/nope", CHAT + "/", "/health/", "/stats/", "/v1/models/", "/HEALTH",
                 "/v1", "/v1/chat", "/v1/models/x", "//health", "/nope?path=/health", "/metrics/",
                 "/METRICS", "/dashboard/", "/dashboard/index.html")
        for path in paths:
            for method in ("GET", "POST", "DELETE"):
                with self.subTest(path=path, method=method):
                    reply = self.p.request(method, path)
                    self.assertEqual((reply.status, reply.body), (404, b""))
                    self.assertEqual(reply.header("content-length"), "0")
                    self.assertCors(reply)

    def test_query_string_is_ignored(self):
        for path, body in (("/health?x=1", HEALTH), ("/v1/models?limit=1&after=a",
                                                    DEFAULT_MODELS), ("/stats?", FRESH_STATS)):
            with self.subTest(path=path):
                self.assertJsonDocument(self.p.request("GET", path), body)
        reply = self.p.request("POST", CHAT + "?stream=true", {"messages": []})
        self.assertEqual(reply.status, 422)

    def test_preflight_on_any_path_with_or_without_origin(self):
        cases = [
            {},
            {"Origin": "http://app.example.test"},
            {"Origin": "http://app.example.test", "Access-Control-Request-Method": "POST",
             "Access-Control-Request-Headers": "authorization, content-type"},
        ]
        for path in ("/health", CHAT, "/stats", "/nope", "/v1/models/"):
            for headers in cases:
                with self.subTest(path=path, headers=headers):
                    self.assertPreflight(self.p.request("OPTIONS", path, headers=headers))

    def test_preflight_of_chat_path_never_reaches_intake(self):
        # A body that intake would refuse (no JSON content type) is not looked at.
        reply = self.p.request("OPTIONS", CHAT, b"not json", {"Content-Type": "text/plain"})
        self.assertPreflight(reply)


class Intake(ServingTestCase):
    def setUp(self):
        self.p = self.proxy(config())

    def test_get_without_body_is_415_and_not_counted(self):
        reply = self.p.request("GET", CHAT)
        self.assertPlainText(reply, 415, "Expected request with `Content-Type: application/json`")
        self.assertEqual(self.p.stats()["requests_processed"], 0)

    def test_content_types_that_are_not_json_are_415(self):
        body = b'{"model":"m","messages":[]}'
        for content_type in (None, "text/plain", "text/json", "application/x-json",
                             "application/jsonx", "application/+json", "multipart/form-data",
                             "application", ""):
            with self.subTest(content_type=content_type):
                headers = {} if content_type is None else {"Content-Type": content_type}
                reply = self.p.request("POST", CHAT, body, headers)
                self.assertPlainText(reply, 415,
                                     "Expected request with `Content-Type: application/json`")

    def test_json_content_types_with_parameters_and_suffixes_are_accepted(self):
        # A body of the wrong shape: getting its 422 shows the content type was accepted.
        for content_type in ("application/json", "application/json; charset=utf-8",
                             "APPLICATION/JSON", "Application/Json ;charset=UTF-8",
                             "application/vnd.api+json", "application/merge-patch+json; q=1",
                             "application/problem+JSON"):
            with self.subTest(content_type=content_type):
                reply = self.p.request("POST", CHAT, b'{"messages":[]}',
                                       {"Content-Type": content_type})
                self.assertEqual(reply.status, 422, reply.body)

    def test_bodies_that_do_not_parse_carry_the_parser_message(self):
        syntax = "Failed to parse the request body as JSON: "
        shape = "Failed to deserialize the JSON body into the target type: "
        cases = (
            (b'{"model":', 400, syntax + "EOF while parsing a value at line 1 column 9"),
            (b"", 400, syntax + "EOF while parsing a value at line 1 column 0"),
            (b'{"model":"m",}', 400, syntax + "trailing comma at line 1 column 14"),
            (b'{"messages":[]}', 422, shape + "missing field `model` at line 1 column 15"),
            (b'{"model":"m"}', 422, shape + "missing field `messages` at line 1 column 13"),
            (b"[1,2]", 422,
             shape + "invalid type: sequence, expected struct ChatCompletionRequest at line 1 column 1"),
        )
        for body, status, text in cases:
            with self.subTest(body=body):
                reply = self.p.request("POST", CHAT, body, {"Content-Type": "application/json"})
                self.assertPlainText(reply, status, text)

    def test_body_of_exactly_the_limit_reaches_the_parser(self):
        start = b'{"messages":[]}'
        body = start + b" " * (MAX_BODY - len(start))
        self.assertEqual(len(body), MAX_BODY)
        reply = self.p.request("POST", CHAT, body, {"Content-Type": "application/json"},
                               timeout=30)
        self.assertEqual(reply.status, 422, reply.body[:200])
        self.assertTrue(reply.body.startswith(
            b"Failed to deserialize the JSON body into the target type: missing field `model`"))

    def test_one_byte_over_the_limit_is_413(self):
        start = b'{"messages":[]}'
        body = start + b" " * (MAX_BODY + 1 - len(start))
        for content_type in ("application/json", "text/plain"):
            with self.subTest(content_type=content_type):
                reply = self.p.request("POST", CHAT, body, {"Content-Type": content_type},
                                       timeout=30)
                self.assertPlainText(reply, 413,
                                     "Failed to buffer the request body: length limit exceeded")

    def test_chunked_body_over_the_limit_is_413(self):
        piece = b" " * 65536
        with self.p.raw(timeout=30) as conn:
            head = (f"POST {CHAT} HTTP/1.1\r\nHost: {LOOPBACK}\r\n"
                    "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n")
            conn.send(head.encode())
            sent = 0
            try:
                while sent <= MAX_BODY:
                    conn.send(b"%x\r\n" % len(piece) + piece + b"\r\n")
                    sent += len(piece)
                conn.send(b"0\r\n\r\n")
            except OSError:
                pass  # the proxy may stop reading once it has answered
            reply = conn.read_response()
        self.assertEqual(reply.status, 413)
        self.assertEqual(reply.body, b"Failed to buffer the request body: length limit exceeded")


class Documents(ServingTestCase):
    def test_fresh_documents_with_default_sections(self):
        p = self.proxy(config())
        self.assertJsonDocument(p.request("GET", "/health"), HEALTH)
        self.assertJsonDocument(p.request("GET", "/v1/models"), DEFAULT_MODELS)
        self.assertJsonDocument(p.request("GET", "/stats"), FRESH_STATS)

    def test_documents_with_upstreams(self):
        p = self.proxy(config(upstreams=UPSTREAMS, image_pipeline={"enabled": False},
                              tool_execution={"enabled": False}))
        self.assertJsonDocument(p.request("GET", "/v1/models"), UPSTREAM_MODELS)
        self.assertJsonDocument(p.request("GET", "/stats"), UPSTREAM_STATS)


class Http2(ServingTestCase):
    def setUp(self):
        self.p = self.proxy(config())

    def test_documents_over_h2_match_http1(self):
        for method in ("GET", "POST", "DELETE"):
            for path, body in (("/health", HEALTH), ("/v1/models", DEFAULT_MODELS),
                               ("/stats", FRESH_STATS), ("/health?q=1", HEALTH)):
                with self.subTest(method=method, path=path):
                    self.assertJsonDocument(self.p.h2_request(method, path), body)
            for path in ("/metrics", "/dashboard"):
                with self.subTest(method=method, path=path):
                    http1, h2 = self.p.request("GET", path), self.p.h2_request(method, path)
                    self.assertEqual((h2.status, h2.header("content-type"), h2.body),
                                     (200, http1.header("content-type"), http1.body))

    def test_404_preflight_and_intake_over_h2(self):
        reply = self.p.h2_request("GET", CHAT + "/")
        self.assertEqual((reply.status, reply.body), (404, b""))
        self.assertCors(reply)
        self.assertPreflight(self.p.h2_request("OPTIONS", "/anything",
                                               headers={"Origin": "http://x.test"}))
        self.assertPlainText(self.p.h2_request("GET", CHAT), 415,
                             "Expected request with `Content-Type: application/json`")
        self.assertPlainText(self.p.h2_request("POST", CHAT, b'{"model":',
                                               {"Content-Type": "application/json"}),
                             400, "Failed to parse the request body as JSON: "
                                  "EOF while parsing a value at line 1 column 9")
        reply = self.p.h2_request("POST", CHAT, b'{"messages":[]}',
                                  {"Content-Type": "application/json"})
        self.assertEqual(reply.status, 422)

    def test_h2_body_limit(self):
        start = b'{"messages":[]}'
        exact = start + b" " * (MAX_BODY - len(start))
        reply = self.p.h2_request("POST", CHAT, exact, {"Content-Type": "application/json"},
                                  timeout=30)
        self.assertEqual(reply.status, 422)
        reply = self.p.h2_request("POST", CHAT, exact + b" ",
                                  {"Content-Type": "application/json"}, timeout=30)
        self.assertPlainText(reply, 413, "Failed to buffer the request body: length limit exceeded")


class Connections(ServingTestCase):
    def setUp(self):
        self.p = self.proxy(config())

    def test_keep_alive_serves_many_requests_on_one_connection(self):
        with self.p.raw() as conn:
            for path, body in (("/health", HEALTH), ("/stats", FRESH_STATS),
                               ("/nope", b""), ("/v1/models", DEFAULT_MODELS), ("/health", HEALTH)):
                conn.send_request("GET", path)
                reply = conn.read_response("GET")
                self.assertTrue(reply.complete, reply.error)
                self.assertEqual(reply.body, body)
            # The proxy did not close it: one more answer comes on the same socket.
            conn.send_request("OPTIONS", "/health")
            self.assertEqual(conn.read_response("OPTIONS").status, 200)

    def test_pipelined_requests_are_answered_in_order(self):
        requests = [("GET", "/health", None, HEALTH, 200),
                    ("POST", "/nope", None, b"", 404),
                    ("POST", CHAT, b'{"messages":[]}', None, 422),
                    ("GET", CHAT, None,
                     b"Expected request with `Content-Type: application/json`", 415),
                    ("DELETE", "/v1/models", None, DEFAULT_MODELS, 200),
                    ("OPTIONS", "/x", None, b"", 200)]
        wire = b""
        for method, path, body, _, _ in requests:
            headers = {"Content-Type": "application/json"} if body else {}
            wire += (f"{method} {path} HTTP/1.1\r\nHost: {LOOPBACK}\r\n"
                     + "".join(f"{n}: {v}\r\n" for n, v in headers.items())
                     + (f"Content-Length: {len(body)}\r\n" if body else "")
                     + "\r\n").encode() + (body or b"")
        with self.p.raw() as conn:
            conn.send(wire)
            for method, path, _, expected, status in requests:
                with self.subTest(method=method, path=path):
                    reply = conn.read_response(method)
                    self.assertEqual(reply.status, status)
                    if expected is not None:
                        self.assertEqual(reply.body, expected)

    def test_request_sent_one_byte_at_a_time(self):
        with self.p.raw() as conn:
            conn.send_bytewise(f"GET /health HTTP/1.1\r\nHost: {LOOPBACK}\r\n"
                               "Accept: */*\r\n\r\n".encode())
            reply = conn.read_response("GET")
            self.assertEqual((reply.status, reply.body), (200, HEALTH))
            body = b'{"model":'
            conn.send_bytewise(f"POST {CHAT} HTTP/1.1\r\nHost: {LOOPBACK}\r\n"
                               f"Content-Type: application/json\r\n"
                               f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
            reply = conn.read_response()
            self.assertEqual(reply.status, 400)
            self.assertEqual(reply.body, b"Failed to parse the request body as JSON: "
                                         b"EOF while parsing a value at line 1 column 9")

    def test_connection_close_is_honoured(self):
        with self.p.raw() as conn:
            conn.send(f"GET /health HTTP/1.1\r\nHost: {LOOPBACK}\r\n"
                      "Connection: close\r\n\r\n".encode())
            reply = conn.read_response("GET")
            self.assertEqual(reply.body, HEALTH)
            self.assertTrue(conn.wait_closed())

    def test_http10_request_is_answered_and_closed(self):
        with self.p.raw() as conn:
            conn.send(b"GET /health HTTP/1.0\r\n\r\n")
            reply = conn.read_response("GET")
            self.assertEqual((reply.status, reply.body), (200, HEALTH))
            self.assertTrue(conn.wait_closed())


def ipv6_loopback_available():
    if not socket.has_ipv6:
        return False
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def free_port_v6():
    with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
        s.bind(("::1", 0))
        return s.getsockname()[1]


class BindAddress(ServingTestCase):
    def test_host_names_and_malformed_addresses_are_rejected(self):
        expected = ('Error: Config(Validation("Invalid bind address: '
                    'invalid socket address syntax"))')
        for bind in ("localhost:8080", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "::1:8080",
                     "[::1]"):
            with self.subTest(bind=bind):
                p = self.proxy(config(server={"upstream_url": UPSTREAM_URL, "bind": bind}),
                               wait_ready=False)
                self.assertEqual(p.wait_exit(), 1)
                self.assertIn(expected, p.stderr_lines())
                self.assertNotIn("Starting KESTORIN proxy server", p.log_text())

    def test_ipv6_loopback_is_served(self):
        if not ipv6_loopback_available():
            self.skipTest("IPv6 loopback is not available")
        port = free_port_v6()
        p = self.proxy(config(server={"upstream_url": UPSTREAM_URL, "bind": f"[::1]:{port}"}),
                       wait_ready=False)
        p.wait_for_log(rf"Starting KESTORIN proxy server on \[::1\]:{port}$")

        def health():
            with socket.create_connection(("::1", port), timeout=2) as s:
                s.sendall(b"GET /health HTTP/1.1\r\nHost: [::1]\r\nConnection: close\r\n\r\n")
                data = b""
                while True:
                    got = s.recv(65536)
                    if not got:
                        return data
                    data += got
        answer = wait_until(health, what="an answer on [::1]")
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer)
        self.assertTrue(answer.endswith(b"\r\n\r\n" + HEALTH), answer)

    def test_busy_address_logs_the_start_line_then_fails(self):
        holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(holder.close)
        holder.bind((LOOPBACK, 0))
        holder.listen(1)
        port = holder.getsockname()[1]
        p = self.proxy(config(server={"upstream_url": UPSTREAM_URL,
                                      "bind": f"{LOOPBACK}:{port}"}), wait_ready=False)
        self.assertEqual(p.wait_exit(), 1)
        start_lines = [line for line in p.stdout_lines()
                       if line.endswith(f"Starting KESTORIN proxy server on {LOOPBACK}:{port}")]
        self.assertEqual(len(start_lines), 1, p.log_text())
        self.assertIn(" INFO ", start_lines[0])
        self.assertIn("kestorin::server", start_lines[0])
        self.assertEqual(p.stderr_lines(), [
            'Error: Io(Os { code: 98, kind: AddrInUse, message: "Address already in use" })'])


if __name__ == "__main__":
    unittest.main()
