"""The Messages API front door: /v1/messages and /v1/messages/count_tokens against a fake
Messages upstream (forwarded natively) and a fake chat-completions local LLM (translated),
driven by the official @anthropic-ai/sdk package and by hand; and chat-completions clients
whose model a Messages upstream serves."""

import json
import os
import shutil
import unittest

from kestorin_harness import (LOOPBACK, DropMidBody, HarnessTestCase, Json, ResetMidStream, Sse, Stall, base_config,
                              chat_completion, closed_port,
                              messages_answer, messages_events, run_node_client, sse_events, stream_deltas,
                              tool_call_completion, tool_call_deltas, wait_until)

HERE = os.path.dirname(os.path.abspath(__file__))
CLIENTS_DIR = os.path.join(HERE, "clients")
REMOTE_MODEL = "claude-test"
LOCAL_MODEL = "qwen2-vl-7b-instruct-q4_k_m"  # the default llm.model
CLIENT_KEY = "sk-ant-client"
MAX_BODY = 2 * 1024 * 1024  # one byte more is 413
WEATHER_SCHEMA = {"type": "object", "properties": {"city": {"type": "string"},
                                                   "unit": {"type": "string", "enum": ["c", "f"]}},
                  "required": ["city"]}


def messages_upstream_config(upstream, local=None, **sections):
    """The remote upstream speaks the Messages API and serves REMOTE_MODEL."""
    return base_config(local=local, upstreams=[{"name": "anthropic", "url": upstream.url("/v1"), "api": "messages",
                                                "models": [REMOTE_MODEL]}], **sections)


def sdk_missing() -> str | None:
    if shutil.which("node") is None:
        return "node is not installed"
    if not os.path.isdir(os.path.join(CLIENTS_DIR, "node_modules", "@anthropic-ai", "sdk")):
        return "tests/e2e/clients/node_modules is missing @anthropic-ai/sdk (npm ci there)"
    return None


def events_of(body: bytes) -> list[tuple[str, dict]]:
    """(event name, data) of each event of a Messages stream."""
    out = []
    for block in body.decode().split("\n\n"):
        name, data = None, None
        for line in block.split("\n"):
            if line.startswith("event: "):
                name = line[7:]
            elif line.startswith("data: "):
                data = json.loads(line[6:])
        if name:
            out.append((name, data))
    return out


@unittest.skipIf(sdk_missing(), sdk_missing() or "")
class AnthropicSdk(HarnessTestCase):
    """Each scenario twice: natively through a Messages upstream, translated to the local LLM."""

    def run_client(self, scenario: str, p, model: str, key: str = CLIENT_KEY) -> dict:
        return run_node_client(self, "anthropic_client.mjs", [scenario, p.url(""), key, model], scenario)

    def native(self, behaviour, **sections):
        upstream = self.upstream(behaviour)
        return upstream, self.proxy(messages_upstream_config(upstream, **sections))

    def translated(self, behaviour, **sections):
        local = self.upstream(behaviour)
        return local, self.proxy(base_config(local=local, **sections))

    def assert_native(self, got, request: dict, path="/v1/messages"):
        """The Messages upstream got the SDK's body as sent, with its version and its key in the
        header the SDK put it in (this release sends an API key as a bearer token)."""
        self.assertEqual(got.path, path)
        self.assertEqual(got.json, request)
        self.assertEqual(got.header("authorization"), f"Bearer {CLIENT_KEY}")
        self.assertTrue(got.header("anthropic-version"))
        self.assertIsNone(got.header("x-api-key"))

    def test_create(self):
        answer = messages_answer(REMOTE_MODEL, "Hello from upstream", 12, 5, cache_read_input_tokens=3)
        upstream, p = self.native(Json(200, answer))
        out = self.run_client("create", p, REMOTE_MODEL)
        self.assertEqual(out["result"]["content"], answer["content"])
        self.assertEqual(out["result"]["usage"], answer["usage"])
        self.assertEqual(out["result"]["id"], "msg_test")
        self.assert_native(upstream.wait_for_requests(1)[0], out["request"])
        self.assertEqual(p.stats()["per_model"][REMOTE_MODEL]["input_tokens"], 15)

        local, p = self.translated(Json(200, chat_completion(LOCAL_MODEL, "Hello from local", 9, 4)))
        out = self.run_client("create", p, LOCAL_MODEL)
        self.assertEqual(out["result"]["content"], [{"type": "text", "text": "Hello from local"}])
        self.assertEqual(out["result"]["stop_reason"], "end_turn")
        self.assertEqual(out["result"]["usage"], {"input_tokens": 9, "output_tokens": 4})
        self.assertEqual(local.wait_for_requests(1)[0].json, {
            "model": LOCAL_MODEL,
            "messages": [{"role": "system", "content": "Answer briefly."},
                         {"role": "user", "content": "Say hello to the proxy"}],
            "temperature": 0.25, "max_tokens": 64})
        self.assertEqual(p.stats()["llm"]["requests"], 1)

    def test_stream_text(self):
        pieces = ["One", ", two", ", thr", "ee \u2014 done \U0001f44d"]
        upstream, p = self.native(Sse(messages_events(REMOTE_MODEL, [("text", pieces)], 11, 6)))
        out = self.run_client("stream_text", p, REMOTE_MODEL)
        self.assertEqual(out["result"]["pieces"], pieces)
        self.assertEqual(out["result"]["usage"]["output_tokens"], 6)
        self.assert_native(upstream.wait_for_requests(1)[0], out["request"])
        p.wait_for_log(r"Stream complete \(model=claude-test ")
        remote = p.stats()["remote"]
        self.assertEqual((remote["stream_requests"], remote["stream_input_tokens"], remote["stream_output_tokens"]),
                         (1, 11, 6))

        local, p = self.translated(Sse(sse_events(stream_deltas(LOCAL_MODEL, pieces), with_usage=(8, 3))))
        out = self.run_client("stream_text", p, LOCAL_MODEL)
        result = out["result"]
        self.assertEqual(result["pieces"], pieces)
        self.assertEqual(result["content"], [{"type": "text", "text": "".join(pieces)}])
        self.assertEqual(result["stop_reason"], "end_turn")
        self.assertEqual(result["usage"]["input_tokens"], 8)
        self.assertEqual(result["usage"]["output_tokens"], 3)
        # The SDK keeps the ping to itself.
        self.assertEqual(result["events"][:2], ["message_start", "content_block_start"])
        self.assertEqual(result["events"][-2:], ["message_delta", "message_stop"])
        got = local.wait_for_requests(1)[0].json
        self.assertIs(got["stream"], True)
        self.assertEqual(got["stream_options"], {"include_usage": True})
        p.wait_for_log(r"Stream complete \(model=qwen2-vl-7b-instruct-q4_k_m ")
        llm = p.stats()["llm"]
        self.assertEqual((llm["stream_requests"], llm["stream_input_tokens"], llm["stream_output_tokens"]), (1, 8, 3))

    def test_stream_tool_call_assembled_by_the_sdk(self):
        fragments = ['{"ci', 'ty": "Os', 'lo", "unit"', ': "c"}']
        expected = [{"type": "tool_use", "id": "toolu_w1", "name": "get_weather",
                     "input": {"city": "Oslo", "unit": "c"}}]
        upstream, p = self.native(Sse(messages_events(
            REMOTE_MODEL, [("tool_use", "toolu_w1", "get_weather", fragments)], 20, 9, stop_reason="tool_use")))
        out = self.run_client("stream_tool", p, REMOTE_MODEL)
        self.assertEqual(out["result"]["content"], expected)
        self.assertEqual(out["result"]["stop_reason"], "tool_use")
        self.assert_native(upstream.wait_for_requests(1)[0], out["request"])

        local, p = self.translated(Sse(sse_events(tool_call_deltas(LOCAL_MODEL, "toolu_w1", "get_weather", fragments),
                                                  with_usage=(20, 9))))
        out = self.run_client("stream_tool", p, LOCAL_MODEL)
        self.assertEqual(out["result"]["content"], expected)
        self.assertEqual(out["result"]["stop_reason"], "tool_use")
        got = local.wait_for_requests(1)[0].json
        self.assertEqual(got["tools"], [{"type": "function", "function": {
            "name": "get_weather", "description": "Current weather for a city", "parameters": WEATHER_SCHEMA}}])
        self.assertEqual(got["tool_choice"], {"type": "function", "function": {"name": "get_weather"}})

    def test_tool_result_follow_up(self):
        answer = messages_answer(REMOTE_MODEL, "About 5 degrees.", 40, 6)
        upstream, p = self.native(Json(200, answer))
        out = self.run_client("tool_followup", p, REMOTE_MODEL)
        self.assertEqual(out["result"]["content"], answer["content"])
        self.assert_native(upstream.wait_for_requests(1)[0], out["request"])

        local, p = self.translated(Json(200, chat_completion(LOCAL_MODEL, "Probably cold.", 40, 3)))
        out = self.run_client("tool_followup", p, LOCAL_MODEL)
        self.assertEqual(out["result"]["content"], [{"type": "text", "text": "Probably cold."}])
        self.assertEqual(local.wait_for_requests(1)[0].json["messages"], [
            {"role": "user", "content": "What is the weather in Oslo?"},
            {"role": "assistant", "content": "Let me look.", "tool_calls": [
                {"id": "toolu_01", "type": "function",
                 "function": {"name": "get_weather", "arguments": '{"city":"Oslo","unit":"c"}'}}]},
            {"role": "tool", "content": "Error: weather service down", "tool_call_id": "toolu_01"},
            {"role": "user", "content": "Try to guess then."}])

    def test_count_tokens(self):
        upstream, p = self.native(Json(200, {"input_tokens": 42}))
        out = self.run_client("count_tokens", p, REMOTE_MODEL)
        self.assertEqual(out["result"], {"input_tokens": 42})
        got = upstream.wait_for_requests(1)[0]
        self.assertEqual(got.path.split("?")[0], "/v1/messages/count_tokens")
        self.assertEqual(got.json, out["request"])

        local, p = self.translated(Json(500, {}))
        out = self.run_client("count_tokens", p, LOCAL_MODEL)
        # About a token per four bytes of the JSON of system, messages and tools.
        self.assertGreater(out["result"]["input_tokens"], 30)
        self.assertLess(out["result"]["input_tokens"], 150)
        self.assertEqual(local.requests, [])
        self.assertEqual(p.stats()["requests_processed"], 0)

    def test_errors_surface_as_the_sdks_classes(self):
        body = {"type": "error", "error": {"type": "rate_limit_error", "message": "Slow down"}}
        upstream, p = self.native(Json(429, body, headers=[("retry-after", "1")]))
        result = self.run_client("error", p, REMOTE_MODEL)["result"]
        self.assertIs(result["isRateLimitError"], True, result)
        self.assertEqual((result["status"], result["type"], result["errorMessage"]), (429, "rate_limit_error", "Slow down"))

        local, p = self.translated(Json(400, {"error": {"message": "bad sampling value", "type": "invalid"}}))
        result = self.run_client("error", p, LOCAL_MODEL)["result"]
        self.assertIs(result["isBadRequestError"], True, result)
        self.assertEqual((result["status"], result["type"], result["errorMessage"]),
                         (400, "invalid_request_error", "bad sampling value"))

        _, p = self.translated(Json(200, {}), api_key_profiles=[{"name": "team", "key": "k-team", "chain": []}])
        result = self.run_client("error", p, LOCAL_MODEL, key="k-wrong")["result"]
        self.assertIs(result["isAuthenticationError"], True, result)
        self.assertEqual((result["status"], result["type"]), (401, "authentication_error"))
        self.assertEqual(result["errorMessage"], "Unauthorized: Invalid or missing API key")


class MessagesRoute(HarnessTestCase):
    def post(self, p, body, headers=(), path="/v1/messages"):
        headers = list(headers)
        if not any(n.lower() == "content-type" for n, _ in headers):
            headers.append(("Content-Type", "application/json"))
        return p.request("POST", path, body, headers)

    def test_intake_errors_in_the_messages_shape(self):
        p = self.proxy(base_config(api_key_profiles=[{"name": "team", "key": "k-team", "chain": []}]))
        ok = {"model": "m", "max_tokens": 5, "messages": [{"role": "user", "content": "hi"}]}
        key = [("x-api-key", "k-team")]
        cases = [
            ("too large", "/v1/messages", b"{" + b" " * (2 * 1024 * 1024) + b"}", key, 413, "request_too_large"),
            ("no json type", "/v1/messages", json.dumps(ok), key + [("Content-Type", "text/plain")], 415,
             "invalid_request_error"),
            ("not json", "/v1/messages", b"{nope", key, 400, "invalid_request_error"),
            ("no max_tokens", "/v1/messages", {**ok, "max_tokens": None}, key, 400, "invalid_request_error"),
            ("bad role", "/v1/messages", {**ok, "messages": [{"role": "system", "content": "x"}]}, key, 400,
             "invalid_request_error"),
            ("bad block", "/v1/messages", {**ok, "messages": [{"role": "user", "content": [{"type": "text"}]}]}, key,
             400, "invalid_request_error"),
            ("no key", "/v1/messages", ok, [], 401, "authentication_error"),
            ("wrong key", "/v1/messages?beta=true", ok, [("x-api-key", "k-other")], 401, "authentication_error"),
            ("count_tokens without messages", "/v1/messages/count_tokens", {"model": "m"}, key, 400,
             "invalid_request_error"),
            ("count_tokens wrong key", "/v1/messages/count_tokens", ok, [("authorization", "Bearer x")], 401,
             "authentication_error"),
        ]
        for name, path, body, headers, status, type_ in cases:
            with self.subTest(name):
                reply = self.post(p, body, headers, path)
                self.assertEqual(reply.status, status, reply.body)
                self.assertEqual(reply.header("content-type"), "application/json")
                self.assertEqual(reply.header("access-control-allow-origin"), "*")
                doc = reply.json()
                self.assertEqual(doc["type"], "error")
                self.assertEqual(doc["error"]["type"], type_)
                self.assertTrue(doc["error"]["message"])
        self.assertEqual(p.stats()["requests_processed"], 0)
        preflight = p.request("OPTIONS", "/v1/messages", headers=[("Origin", "http://x.example")])
        self.assertEqual(preflight.status, 200)
        self.assertEqual(preflight.header("access-control-allow-methods"), "GET,POST,OPTIONS")

    def test_the_chat_routes_intake_cases_in_the_messages_shape(self):
        """The body limit exactly, chunked past it and over HTTP/2, and JSON types with parameters."""
        p = self.proxy(base_config())
        json_type = [("Content-Type", "application/json")]
        start = b'{"messages":[]}'
        exact = start + b" " * (MAX_BODY - len(start))

        def chunked_past_the_limit(path):
            piece = b" " * 65536
            with p.raw(timeout=30) as conn:
                conn.send(f"POST {path} HTTP/1.1\r\nHost: {LOOPBACK}\r\nContent-Type: application/json\r\n"
                          "Transfer-Encoding: chunked\r\n\r\n".encode())
                try:
                    for _ in range(MAX_BODY // len(piece) + 1):
                        conn.send(b"%x\r\n" % len(piece) + piece + b"\r\n")
                    conn.send(b"0\r\n\r\n")
                except OSError:
                    pass  # the proxy may stop reading once it has answered
                return conn.read_response()

        for path in ("/v1/messages", "/v1/messages/count_tokens"):
            cases = [
                ("exactly the limit reaches the reader", lambda: self.post(p, exact, json_type, path), 400,
                 "invalid_request_error", "model: Field required"),
                ("one byte past it", lambda: self.post(p, exact + b" ", json_type, path), 413, "request_too_large", ""),
                ("chunked past it", lambda: chunked_past_the_limit(path), 413, "request_too_large", ""),
                ("a JSON type with parameters", lambda: self.post(p, start, [("Content-Type", "Application/JSON; charset=utf-8")], path),
                 400, "invalid_request_error", "model: Field required"),
                ("HTTP/2: no JSON type", lambda: p.h2_request("POST", path, start, [("Content-Type", "text/plain")]), 415,
                 "invalid_request_error", ""),
                ("HTTP/2: past the limit", lambda: p.h2_request("POST", path, exact + b" ", json_type, timeout=30), 413,
                 "request_too_large", ""),
                ("HTTP/2: not JSON", lambda: p.h2_request("POST", path, b'{"model":', json_type), 400,
                 "invalid_request_error", "The request body is not valid JSON"),
            ]
            for name, send, status, type_, message in cases:
                with self.subTest(path=path, case=name):
                    reply = send()
                    doc = reply.json()
                    self.assertEqual(reply.status, status, doc)
                    self.assertEqual((doc["type"], doc["error"]["type"]), ("error", type_))
                    self.assertTrue(doc["error"]["message"].startswith(message), doc)
        self.assertEqual(p.stats()["requests_processed"], 0)

    def test_a_query_such_as_beta_true_on_both_routes(self):
        upstream = self.upstream()
        upstream.set_handler(lambda req: Json(200, {"input_tokens": 3} if "count_tokens" in req.path
                                              else messages_answer(REMOTE_MODEL, "native")))
        local = self.upstream(Json(200, chat_completion(LOCAL_MODEL, "local", 2, 1)))
        p = self.proxy(messages_upstream_config(upstream, local=local))
        betas = [("x-api-key", "k"), ("anthropic-beta", "tools-1")]
        for model, path, expected in (
                (REMOTE_MODEL, "/v1/messages?beta=true", "native"),
                (REMOTE_MODEL, "/v1/messages/count_tokens?beta=true", {"input_tokens": 3}),
                (LOCAL_MODEL, "/v1/messages?beta=true", "local"),
                (LOCAL_MODEL, "/v1/messages/count_tokens?beta=true", None)):
            with self.subTest(model=model, path=path):
                reply = self.post(p, {"model": model, "max_tokens": 5, "messages": [{"role": "user", "content": "hi"}]},
                                  betas, path)
                self.assertEqual(reply.status, 200, reply.body)
                doc = reply.json()
                if isinstance(expected, str):
                    self.assertEqual(doc["content"], [{"type": "text", "text": expected}])
                elif expected:
                    self.assertEqual(doc, expected)
                else:
                    self.assertGreater(doc["input_tokens"], 0)
        got = upstream.wait_for_requests(2)
        self.assertEqual([r.path for r in got], ["/v1/messages?beta=true", "/v1/messages/count_tokens?beta=true"])
        for r in got:
            self.assertEqual((r.header("anthropic-beta"), r.header("anthropic-version")), ("tools-1", "2023-06-01"))
        self.assertEqual([r.path for r in local.wait_for_requests(1)], ["/v1/chat/completions"])

    def test_the_proxys_own_failures_in_the_messages_shape(self):
        # Nothing listens where the local LLM and the Messages upstream should be.
        p = self.proxy(base_config(upstreams=[{"name": "anthropic", "url": f"http://{LOOPBACK}:{closed_port()}/v1",
                                               "api": "messages", "models": [REMOTE_MODEL]}]))
        for model, stream in ((LOCAL_MODEL, False), (LOCAL_MODEL, True), (REMOTE_MODEL, False), (REMOTE_MODEL, True)):
            with self.subTest(model=model, stream=stream):
                reply = self.post(p, {"model": model, "max_tokens": 5, "stream": stream,
                                      "messages": [{"role": "user", "content": "hi"}]})
                self.assertEqual(reply.status, 502, reply.body)
                self.assertEqual(reply.header("content-type"), "application/json")
                doc = reply.json()
                self.assertEqual((doc["type"], doc["error"]["type"]), ("error", "api_error"))
                self.assertTrue(doc["error"]["message"].startswith("Upstream error: "), doc)
        reply = self.post(p, {"model": REMOTE_MODEL, "messages": [{"role": "user", "content": "hi"}]},
                          path="/v1/messages/count_tokens")
        self.assertEqual((reply.status, reply.json()["error"]["type"]), (502, "api_error"))

    def test_failed_count_tokens_forwards_count_as_their_upstreams_failures(self):
        """Counted as a chat request's failed exchanges are, but a side route is no chat request: no
        request series, and its rate-limit headers (a budget of their own) are not the upstream's."""
        limited = [("anthropic-ratelimit-requests-limit", "50"), ("anthropic-ratelimit-requests-remaining", "0")]
        behaviours = {
            "answering": Json(200, {"input_tokens": 3}),
            "broken": DropMidBody(b'{"input_tokens":'),
            "failing": Json(503, {"type": "error", "error": {"type": "overloaded_error", "message": "busy"}}),
            "limited": Json(429, {"type": "error", "error": {"type": "rate_limit_error", "message": "slow"}},
                            headers=limited),
            "stalled": Stall(),
        }
        entries = [{"name": name, "url": self.upstream(b).url("/v1"), "api": "messages", "models": [f"m-{name}"]}
                   for name, b in behaviours.items()]
        entries.append({"name": "gone", "url": f"http://{LOOPBACK}:{closed_port()}/v1", "api": "messages",
                        "models": ["m-gone"]})
        p = self.proxy(base_config(upstreams=entries, server={"upstream_timeout_secs": 1}))
        cases = [("answering", 200, None), ("broken", 502, "mid-body"), ("failing", 503, "5xx"),
                 ("limited", 429, "4xx"), ("stalled", 502, "timeout"), ("gone", 502, "connect")]
        for name, status, _ in cases:
            with self.subTest(name):
                reply = self.post(p, {"model": f"m-{name}", "messages": [{"role": "user", "content": "hi"}]},
                                  path="/v1/messages/count_tokens")
                self.assertEqual(reply.status, status, reply.body)
        proxy = p.stats()["proxy"]
        failed = {upstream: {kind: n for kind, n in kinds.items() if n}
                  for upstream, kinds in proxy["failures"].items()}
        self.assertEqual(failed, {name: {kind: 1} for name, _, kind in cases if kind})
        self.assertEqual(proxy["rate_limits"], {})
        self.assertEqual((proxy["in_flight"], p.stats()["requests_processed"]), (0, 0))
        self.assertEqual({r: c["requests"] + c["stream_requests"] for r, c in proxy["routes"].items() if
                          c["requests"] + c["stream_requests"]}, {})

    def test_native_forwarding_keeps_the_body_and_passes_the_version_and_betas(self):
        upstream = self.upstream(Json(201, b'{"odd": "answer" }', headers=[("x-ratelimit-remaining-requests", "7")]))
        p = self.proxy(messages_upstream_config(upstream))
        body = (b'{"model": "claude-test", "max_tokens": 1.0e1,\n "x_unknown": {"k": [1, 2.50]},'
                b' "system": [{"type": "text", "text": "sys", "cache_control": {"type": "ephemeral"}}],'
                b' "messages": [{"role": "user", "content": "\\u00e9"}]}')
        reply = self.post(p, body, [("x-api-key", "client"), ("anthropic-version", "2023-06-01"),
                                    ("anthropic-beta", "a-1"), ("anthropic-beta", "b-2")],
                          "/v1/messages?beta=true")
        self.assertEqual((reply.status, reply.body), (201, b'{"odd": "answer" }'))
        self.assertEqual(reply.header("x-ratelimit-remaining-requests"), "7")
        got = upstream.wait_for_requests(1)[0]
        self.assertEqual(got.path, "/v1/messages?beta=true")
        self.assertEqual(got.body, body)
        self.assertEqual(got.header("anthropic-version"), "2023-06-01")
        self.assertEqual(got.header_values("anthropic-beta"), ["a-1", "b-2"])
        self.assertEqual(got.header("x-api-key"), "client")

    def test_a_messages_client_gets_the_headers_its_sdk_backs_off_by(self):
        sent = [("retry-after", "3"), ("anthropic-ratelimit-requests-remaining", "0"), ("request-id", "req_9"),
                ("x-ratelimit-remaining-requests", "0"), ("x-other", "no")]
        error = {"type": "error", "error": {"type": "rate_limit_error", "message": "Slow down"}}
        upstream = self.upstream(Json(429, error, headers=sent))
        chat_upstream = self.upstream(Json(429, {"error": {"message": "busy"}}, headers=sent))
        config = messages_upstream_config(upstream)
        config["upstreams"].append({"name": "openai", "url": chat_upstream.url("/v1"), "models": ["gpt-test"]})
        p = self.proxy(config)
        body = {"model": REMOTE_MODEL, "max_tokens": 5, "messages": [{"role": "user", "content": "hi"}]}
        translated = {"type": "error", "error": {"type": "rate_limit_error", "message": "busy"}}
        cases = [
            ("native", "/v1/messages", body, error),
            ("native stream", "/v1/messages", {**body, "stream": True}, error),
            ("native count_tokens", "/v1/messages/count_tokens", body, error),
            ("translated", "/v1/messages", {**body, "model": "gpt-test"}, translated),
            ("translated stream", "/v1/messages", {**body, "model": "gpt-test", "stream": True}, translated),
        ]
        for name, path, request, answer in cases:
            with self.subTest(name):
                reply = self.post(p, request, path=path)
                self.assertEqual((reply.status, reply.json()), (429, answer))
                self.assertEqual(reply.header("content-type"), "application/json")
                self.assertEqual(reply.header("x-ratelimit-remaining-requests"), "0")
                self.assertEqual([reply.header("anthropic-ratelimit-requests-remaining"), reply.header("retry-after"),
                                  reply.header("request-id")], ["0", "3", "req_9"])
                self.assertIsNone(reply.header("x-other"))
        # A chat client of the same upstream keeps the chat route's rule: rate-limit headers only.
        reply = p.chat(body)
        self.assertEqual(reply.status, 429)
        self.assertEqual(reply.header("x-ratelimit-remaining-requests"), "0")
        self.assertEqual([reply.header("retry-after"), reply.header("request-id")], [None, None])

    def test_messages_traffic_in_the_statistics(self):
        """Native and translated, whole and streamed, under the caller's profile: one picture."""
        upstream = self.upstream()
        upstream.enqueue(Json(200, messages_answer(REMOTE_MODEL, "a", 10, 2, cache_read_input_tokens=5)),
                         Sse(messages_events(REMOTE_MODEL, [("text", ["b"])], 7, 3)))
        local = self.upstream()
        local.enqueue(Json(200, chat_completion(LOCAL_MODEL, "c", 4, 1)),
                      Sse(sse_events(stream_deltas(LOCAL_MODEL, ["d"]), with_usage=(6, 2))))
        p = self.proxy(messages_upstream_config(upstream, local=local, api_key_profiles=[
            {"name": "team", "key": "k-team", "chain": ["anthropic"]}]))
        for model, stream in ((REMOTE_MODEL, False), (REMOTE_MODEL, True), (LOCAL_MODEL, False), (LOCAL_MODEL, True)):
            reply = self.post(p, {"model": model, "max_tokens": 5, "stream": stream,
                                  "messages": [{"role": "user", "content": "hi"}]}, [("x-api-key", "k-team")])
            self.assertEqual(reply.status, 200, reply.body)
        wait_until(lambda: p.stats()["llm"]["stream_output_tokens"] == 2 and
                   p.stats()["remote"]["stream_output_tokens"] == 3, what="both streams' usage")
        stats = p.stats()
        remote, llm = stats["remote"], stats["llm"]
        self.assertEqual((remote["requests"], remote["input_tokens"], remote["output_tokens"]), (1, 15, 2))
        self.assertEqual((remote["stream_requests"], remote["stream_input_tokens"], remote["stream_output_tokens"]),
                         (1, 7, 3))
        self.assertEqual((llm["requests"], llm["input_tokens"], llm["output_tokens"]), (1, 4, 1))
        self.assertEqual((llm["stream_requests"], llm["stream_input_tokens"], llm["stream_output_tokens"]), (1, 6, 2))
        self.assertEqual((stats["per_model"][REMOTE_MODEL]["input_tokens"],
                          stats["per_model"][REMOTE_MODEL]["output_tokens"]), (22, 5))
        routes = stats["proxy"]["routes"]  # whole and streamed answers apart
        self.assertEqual([(routes[r]["requests"], routes[r]["stream_requests"]) for r in ("remote", "local")],
                         [(1, 1), (1, 1)])
        self.assertEqual(stats["requests_processed"], 4)
        # A local answer read whole counts for no profile, as on the chat route.
        team = stats["per_profile"]["team"]
        self.assertEqual((team["requests"], team["stream_requests"], team["input_tokens"], team["output_tokens"]),
                         (1, 2, 15 + 7 + 6, 2 + 3 + 2))

    def test_keys_from_either_header_and_the_upstreams_own_key(self):
        upstream = self.upstream(Json(200, messages_answer(REMOTE_MODEL, "ok")))
        config = messages_upstream_config(upstream, api_key_profiles=[
            {"name": "team", "key": "k-team", "chain": ["anthropic"]}])
        config["upstreams"][0]["api_key"] = "sk-configured"
        p = self.proxy(config)
        body = {"model": REMOTE_MODEL, "max_tokens": 5, "messages": [{"role": "user", "content": "hi"}]}
        for headers in ([("x-api-key", "k-team")], [("authorization", "Bearer k-team")]):
            with self.subTest(headers=headers):
                self.assertEqual(self.post(p, body, headers).status, 200)
        for got in upstream.wait_for_requests(2):
            self.assertEqual(got.header("x-api-key"), "sk-configured")
            self.assertEqual(got.header("anthropic-version"), "2023-06-01")
            self.assertIsNone(got.header("authorization"))
        self.assertEqual(p.stats()["per_profile"]["team"]["requests"], 2)

    def test_a_page_of_another_origin_may_not_spend_the_configured_key(self):
        upstream = self.upstream(Json(200, messages_answer(REMOTE_MODEL, "ok")))
        config = messages_upstream_config(upstream)
        config["upstreams"][0]["api_key"] = "sk-configured"
        p = self.proxy(config)
        body = {"model": REMOTE_MODEL, "max_tokens": 5, "messages": [{"role": "user", "content": "hi"}]}
        for path in ("/v1/messages", "/v1/messages/count_tokens"):
            with self.subTest(path):
                reply = self.post(p, body, [("Origin", "https://evil.example")], path)
                self.assertEqual(reply.status, 403)
                self.assertEqual(reply.json()["error"]["type"], "permission_error")
        self.assertEqual(upstream.requests, [])

    def test_fast_local_intent_goes_local_and_falls_back_natively(self):
        local = self.upstream(Json(200, chat_completion(LOCAL_MODEL, "ls -la", 4, 2)))
        upstream = self.upstream(Json(200, messages_answer(REMOTE_MODEL, "from remote", 3, 1)))
        p = self.proxy(messages_upstream_config(upstream, local=local))
        body = {"model": REMOTE_MODEL, "max_tokens": 50, "system": "You help with shells.",
                "messages": [{"role": "user", "content": "list the files in this directory"}]}
        reply = self.post(p, body)
        self.assertEqual(reply.json()["content"], [{"type": "text", "text": "ls -la"}])
        got = local.wait_for_requests(1)[0].json
        self.assertEqual(got["model"], LOCAL_MODEL)
        self.assertEqual(got["messages"][0], {"role": "system", "content": "You help with shells."})
        p.wait_for_log(r"Fast routing \(non-stream\): intent=SHELL")

        local.close_listener()
        local.stop()
        reply = self.post(p, body)
        self.assertEqual(reply.json()["content"], [{"type": "text", "text": "from remote"}])
        self.assertEqual(upstream.wait_for_requests(1)[0].json, body)

    def test_a_streamed_fast_local_request_falls_back_natively_and_the_bypass_header_skips_local(self):
        local = self.upstream()
        local.close_listener()
        local.stop()
        upstream = self.upstream()
        upstream.enqueue(Sse(messages_events(REMOTE_MODEL, [("text", ["from ", "remote"])], 3, 2)),
                         Json(200, messages_answer(REMOTE_MODEL, "bypassed", 3, 1)))
        p = self.proxy(messages_upstream_config(upstream, local=local))
        body = {"model": REMOTE_MODEL, "max_tokens": 50, "stream": True,
                "messages": [{"role": "user", "content": "list the files in this directory"}]}
        reply = self.post(p, body)
        self.assertEqual(reply.status, 200)
        text = "".join(d["delta"]["text"] for e, d in events_of(reply.body) if e == "content_block_delta")
        self.assertEqual(text, "from remote")
        p.wait_for_log(r"Local LLM stream failed .* falling back to remote")
        # Not streamed, the bypass header skips the local attempt (streamed, it only shows in the log).
        reply = self.post(p, {**body, "stream": False}, [("x-kestorin-bypass", "TRUE")])
        self.assertEqual(reply.json()["content"], [{"type": "text", "text": "bypassed"}])
        self.assertEqual([r.json for r in upstream.wait_for_requests(2)], [body, {**body, "stream": False}])
        stats = p.stats()
        self.assertEqual((stats["proxy"]["fallbacks"]["local-failed"], stats["remote"]["bypass_requests"]), (1, 1))

    def test_truncation_keeps_a_tool_use_with_its_result(self):
        local = self.upstream(Json(200, chat_completion(LOCAL_MODEL, "done", 4, 2)))
        p = self.proxy(base_config(local=local, llm={"max_context": 2000}))
        big = "x" * 1200
        body = {"model": "remote-model", "max_tokens": 50, "messages": [
            {"role": "user", "content": big},
            {"role": "assistant", "content": [{"type": "tool_use", "id": "t1", "name": "ls", "input": {}}]},
            {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "t1", "content": big},
                                         {"type": "text", "text": "now run the shell command ls"}]}]}
        self.assertEqual(self.post(p, body).status, 200)
        got = local.wait_for_requests(1)[0].json["messages"]
        # The budget fits the newest text but not the result with its call: both are left out.
        self.assertEqual(got, [{"role": "user", "content": "now run the shell command ls"}])

    def test_a_broken_translated_stream_ends_with_an_error_event(self):
        first = sse_events(stream_deltas(LOCAL_MODEL, ["par", "tial"]), done=False)
        local = self.upstream(ResetMidStream(first))
        p = self.proxy(base_config(local=local))
        body = {"model": LOCAL_MODEL, "max_tokens": 5, "stream": True, "messages": [{"role": "user", "content": "hi"}]}
        reply = self.post(p, body)
        events = events_of(reply.body)
        self.assertEqual([e for e, _ in events][:3], ["message_start", "ping", "content_block_start"])
        self.assertEqual(events[-1][0], "error")
        self.assertEqual(events[-1][1]["error"]["type"], "api_error")
        self.assertIn("broke off", events[-1][1]["error"]["message"])
        wait_until(lambda: p.stats()["remote"]["stream_mid_errors"] == 1, what="the break counted")

    def test_translated_stream_of_an_error_status_is_a_messages_error(self):
        local = self.upstream(Sse([b'{"error":{"message":"no such model"}}'], status=404,
                                  content_type="application/json"))
        p = self.proxy(base_config(local=local))
        body = {"model": LOCAL_MODEL, "max_tokens": 5, "stream": True, "messages": [{"role": "user", "content": "hi"}]}
        reply = self.post(p, body)
        self.assertEqual(reply.status, 404)
        self.assertEqual(reply.header("content-type"), "application/json")
        self.assertEqual(reply.json(), {"type": "error", "error": {"type": "not_found_error", "message": "no such model"}})


class ChatClientsOfAMessagesUpstream(HarnessTestCase):
    def test_non_streamed(self):
        answer = messages_answer(REMOTE_MODEL, [
            {"type": "thinking", "thinking": "Let me see", "signature": "sig"},
            {"type": "text", "text": "Calling."},
            {"type": "tool_use", "id": "toolu_1", "name": "get_weather", "input": {"city": "Oslo"}}],
            30, 9, stop_reason="tool_use", cache_read_input_tokens=10)
        upstream = self.upstream(Json(200, answer))
        p = self.proxy(messages_upstream_config(upstream))
        request = {"model": REMOTE_MODEL, "max_tokens": 40, "temperature": 0.5, "user": "u-1", "stop": "END",
                   "messages": [{"role": "system", "content": "Be brief."},
                                {"role": "user", "content": [{"type": "text", "text": "Weather?"},
                                                             {"type": "image_url",
                                                              "image_url": {"url": "data:image/png;base64,AAAA"}}]},
                                {"role": "assistant", "content": None, "tool_calls": [
                                    {"id": "c1", "type": "function",
                                     "function": {"name": "get_weather", "arguments": '{"city":"Bergen"}'}}]},
                                {"role": "tool", "tool_call_id": "c1", "content": "rain"}],
                   "tools": [{"type": "function", "function": {"name": "get_weather", "parameters": WEATHER_SCHEMA}}],
                   "tool_choice": "required"}
        reply = p.chat(request, headers=[("Authorization", "Bearer sk-chat")])
        self.assertEqual(reply.status, 200, reply.body)
        doc = reply.json()
        self.assertEqual(doc["object"], "chat.completion")
        self.assertEqual(doc["choices"][0]["message"], {
            "role": "assistant", "content": "Calling.", "reasoning_content": "Let me see",
            "tool_calls": [{"id": "toolu_1", "type": "function",
                            "function": {"name": "get_weather", "arguments": '{"city":"Oslo"}'}}]})
        self.assertEqual(doc["choices"][0]["finish_reason"], "tool_calls")
        self.assertEqual(doc["usage"], {"prompt_tokens": 40, "completion_tokens": 9, "total_tokens": 49,
                                        "prompt_tokens_details": {"cached_tokens": 10}})
        got = upstream.wait_for_requests(1)[0]
        self.assertEqual(got.path, "/v1/messages")
        self.assertEqual(got.header("x-api-key"), "sk-chat")
        self.assertEqual(got.json, {
            "model": REMOTE_MODEL,
            "messages": [
                {"role": "user", "content": [
                    {"type": "text", "text": "Weather?"},
                    {"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": "AAAA"}}]},
                {"role": "assistant", "content": [
                    {"type": "tool_use", "id": "c1", "name": "get_weather", "input": {"city": "Bergen"}}]},
                {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "c1", "content": "rain"}]}],
            "system": "Be brief.", "max_tokens": 40, "temperature": 0.5, "stop_sequences": ["END"],
            "tools": [{"name": "get_weather", "input_schema": WEATHER_SCHEMA}],
            "tool_choice": {"type": "any"}, "metadata": {"user_id": "u-1"}})
        self.assertEqual(p.stats()["per_model"][REMOTE_MODEL]["input_tokens"], 40)

    def test_streamed(self):
        upstream = self.upstream(Sse(messages_events(REMOTE_MODEL, [
            ("text", ["Hel", "lo"]), ("tool_use", "toolu_2", "ls", ['{"p"', ':1}'])], 7, 5, stop_reason="tool_use")))
        p = self.proxy(messages_upstream_config(upstream))
        reply = p.stream_chat({"model": REMOTE_MODEL, "stream": True,
                               "messages": [{"role": "user", "content": "hi"}]})
        self.assertEqual(reply.status, 200)
        lines = [l[6:] for l in reply.body.decode().split("\n") if l.startswith("data: ")]
        self.assertEqual(lines[-1], "[DONE]")
        chunks = [json.loads(l) for l in lines[:-1]]
        text = "".join(c["choices"][0]["delta"].get("content", "") for c in chunks if c["choices"])
        args = "".join(t["function"]["arguments"] for c in chunks if c["choices"]
                       for t in c["choices"][0]["delta"].get("tool_calls", []))
        self.assertEqual((text, args), ("Hello", '{"p":1}'))
        self.assertEqual([c["choices"][0]["finish_reason"] for c in chunks if c["choices"]][-1], "tool_calls")
        self.assertEqual(chunks[-1]["usage"], {"prompt_tokens": 7, "completion_tokens": 5, "total_tokens": 12})
        got = upstream.wait_for_requests(1)[0].json
        self.assertEqual((got["stream"], got["max_tokens"]), (True, 4096))
        self.assertNotIn("stream_options", got)
        p.wait_for_log(r"Stream complete \(model=claude-test ")
        remote = p.stats()["remote"]
        self.assertEqual((remote["stream_input_tokens"], remote["stream_output_tokens"]), (7, 5))


if __name__ == "__main__":
    unittest.main()
