"""Streaming chat completions seen from outside: routing, what the backends receive, the
event-stream relay, fallbacks from the local LLM, the reachability probe and /stats."""

import json
import threading
import unittest

from kestorin_harness import (HarnessTestCase, Json, ResetMidStream, Sse, Stall, base_config,
                              closed_port, sse_events, stream_deltas, wait_until)

LOCAL_MODEL = "qwen2-vl-7b-instruct-q4_k_m"
# Classified SHELL at confidence 0.8 (a default fast-local intent at the default threshold).
SHELL_TEXT = "list the files here"
EVENT_STREAM_HEADERS = [("content-type", "text/event-stream"), ("cache-control", "no-cache"),
                        ("x-accel-buffering", "no")]
OVERFLOW_BODY = b'{"error":{"code":400,"message":"maximum context length exceeded"}}'


def user(text):
    return {"role": "user", "content": text}


def chat(model="remote-model", messages=None, **extra):
    body = {"model": model, "messages": messages or [user("hello there")], "stream": True}
    body.update(extra)
    return body


def events(model, pieces, usage=None, crlf=False):
    return sse_events(stream_deltas(model, pieces), with_usage=usage, crlf=crlf)


def usage_chunks(p, c):
    return sse_events([], with_usage=(p, c), done=False)


def relayed_headers(reply):
    """The proxy's own headers of a streamed answer, transport framing left out."""
    skip = {"transfer-encoding", "date", "connection", "content-length", "vary"}
    return [(n.lower(), v) for n, v in reply.headers
            if n.lower() not in skip and not n.lower().startswith("access-control-")]


class StreamTestCase(HarnessTestCase):
    def assert_upstream_error(self, reply, prefix):
        self.assertEqual(reply.status, 502, reply.body)
        message = reply.json()["error"]["message"]
        self.assertTrue(message.startswith("Upstream error: " + prefix), message)

    def fallback_config(self, remote, local, **sections):
        """The remote model is served by a configured upstream with its own key."""
        return base_config(remote=remote, local=local, upstreams=[{
            "name": "primary", "url": remote.url("/v1"), "api_key": "sk-upstream",
            "models": ["remote-model"]}], **sections)


class Relay(StreamTestCase):
    def test_bytes_headers_and_body_pass_unchanged(self):
        chunks = events("remote-model", ["Hel", "lo", " wor", "ld"], usage=(11, 4))
        remote = self.upstream(Sse(chunks, headers=[
            ("X-RateLimit-Remaining-Requests", "10"), ("x-ratelimit-bad", "caf\u00e9".encode()),
            ("x-request-limit-minute", "60"), ("x-other", "no")]))
        p = self.proxy(base_config(remote=remote))
        reply = p.stream_chat(chat(), {"Authorization": "Bearer client-key"})
        self.assertTrue(reply.complete, reply.error)
        self.assertEqual(reply.status, 200)
        self.assertEqual(reply.body, b"".join(chunks))
        self.assertEqual(relayed_headers(reply), EVENT_STREAM_HEADERS + [
            ("x-ratelimit-remaining-requests", "10"), ("x-request-limit-minute", "60")])
        got = remote.wait_for_requests(1)[0]
        self.assertEqual(got.path, "/v1/chat/completions")
        self.assertEqual(got.header("authorization"), "Bearer client-key")
        p.wait_for_log(r"Stream complete \(model=remote-model elapsed=\d+\.\ds bytes=%d\)"
                       % len(reply.body))

    def test_stream_options_added_only_when_absent(self):
        remote = self.upstream(Sse(events("remote-model", ["x"])))
        p = self.proxy(base_config(remote=remote))
        cases = [
            ({}, {"include_usage": True}),
            ({"stream_options": {"include_usage": False}}, {"include_usage": False}),
            ({"stream_options": {"include_usage": True}}, {"include_usage": True}),
        ]
        for i, (extra, expected) in enumerate(cases, start=1):
            with self.subTest(extra=extra):
                body = json.dumps(chat(temperature=0.5, x_custom="@", **extra))
                body = body.replace('"@"', '{"keep": [1, 2.50]}').encode()
                reply = p.stream_chat(body)
                self.assertTrue(reply.complete, reply.error)
                got = remote.wait_for_requests(i)[i - 1]
                sent = json.loads(got.body)
                self.assertEqual(sent["stream_options"], expected)
                self.assertIs(sent["stream"], True)
                self.assertEqual(sent["model"], "remote-model")
                # Unknown keys travel as written, numbers included.
                self.assertIn(b'"x_custom":{"keep":[1,2.50]}', got.body)

    def test_usage_read_from_split_crlf_and_unspaced_events(self):
        split = usage_chunks(12, 7)[0]
        cut = len(split) // 2
        plans = [
            ("split", [split[:cut], split[cut:], b"data: [DONE]\n\n"], (12, 7)),
            ("crlf", events("remote-model", ["a"], usage=(5, 1), crlf=True), (5, 1)),
            ("unspaced", [b'data:{"usage":{"prompt_tokens":3,"completion_tokens":2}}\n\n'], (3, 2)),
            ("zero", usage_chunks(0, 0), (0, 0)),
        ]
        remote = self.upstream()
        remote.enqueue(*[Sse(chunks) for _, chunks, _ in plans])
        p = self.proxy(base_config(remote=remote))
        for name, _, _ in plans:
            with self.subTest(plan=name):
                self.assertTrue(p.stream_chat(chat()).complete)
        p.wait_for_log(r"Stream complete", count=len(plans))
        stats = p.stats()
        want_in = sum(u[0] for _, _, u in plans)
        want_out = sum(u[1] for _, _, u in plans)
        self.assertEqual(stats["remote"]["stream_requests"], len(plans))
        self.assertEqual(stats["remote"]["stream_input_tokens"], want_in)
        self.assertEqual(stats["remote"]["stream_output_tokens"], want_out)
        model = stats["per_model"]["remote-model"]
        self.assertEqual((model["stream_requests"], model["requests"]), (len(plans), 0))
        self.assertEqual((model["input_tokens"], model["output_tokens"]), (want_in, want_out))
        self.assertEqual(stats["llm"]["stream_requests"], 0)

    def test_non_2xx_first_attempt_is_streamed_and_logged(self):
        body = b'{"error":{"message":"slow down"}}'
        remote = self.upstream(Sse([body], status=429, content_type="application/json",
                                   headers=[("x-ratelimit-remaining-requests", "0")]))
        p = self.proxy(base_config(remote=remote))
        reply = p.stream_chat(chat())
        self.assertEqual(reply.status, 429)
        self.assertEqual(reply.body, body)
        self.assertEqual(relayed_headers(reply), EVENT_STREAM_HEADERS + [
            ("x-ratelimit-remaining-requests", "0")])
        p.wait_for_log(r"ERROR.*Stream upstream returned non-2xx: 429 Too Many Requests "
                       r"\(model=remote-model local=false\)")
        stats = p.stats()
        self.assertEqual(stats["per_model"]["remote-model"]["rate_limits"],
                         {"x-ratelimit-remaining-requests": "0"})
        self.assertEqual(stats["remote"]["stream_input_tokens"], 0)

    def test_profile_gets_stream_request_and_usage(self):
        remote = self.upstream(Sse(usage_chunks(8, 2)))
        p = self.proxy(base_config(remote=remote, api_key_profiles=[
            {"name": "alice", "key": "k-alice", "chain": []}]))
        self.assertTrue(p.stream_chat(chat(), {"Authorization": "Bearer k-alice"}).complete)
        p.wait_for_log(r"Stream complete")
        profile = p.stats()["per_profile"]["alice"]
        self.assertEqual((profile["stream_requests"], profile["requests"],
                          profile["input_tokens"], profile["output_tokens"]), (1, 0, 8, 2))


class LocalRouting(StreamTestCase):
    def test_fast_local_stream_records_under_the_local_model(self):
        remote = self.upstream()
        local = self.upstream(Sse(events(LOCAL_MODEL, ["ls"], usage=(9, 3))))
        p = self.proxy(base_config(remote=remote, local=local))
        # The bypass header does not change the routing of a streaming request.
        reply = p.stream_chat(chat(messages=[user(SHELL_TEXT)]), {
            "Authorization": "Bearer secret", "X-Kestorin-Bypass": "true"})
        self.assertTrue(reply.complete, reply.error)
        got = local.wait_for_requests(1)[0]
        self.assertEqual(got.json["model"], LOCAL_MODEL)
        self.assertEqual(got.json["stream_options"], {"include_usage": True})
        self.assertIsNone(got.header("authorization"))
        self.assertIsNone(got.header("user-agent"))
        self.assertEqual(remote.requests, [])
        p.wait_for_log(r"INFO.*Fast routing: intent=SHELL conf=0\.80 → local LLM, messages 1/1")
        p.wait_for_log(r"Stream complete \(model=%s " % LOCAL_MODEL)
        stats = p.stats()
        self.assertEqual((stats["llm"]["stream_requests"], stats["llm"]["stream_input_tokens"],
                          stats["llm"]["stream_output_tokens"]), (1, 9, 3))
        self.assertEqual(stats["remote"]["stream_requests"], 0)
        self.assertEqual(stats["remote"]["stream_input_tokens"], 0)
        self.assertEqual(stats["per_model"][LOCAL_MODEL]["input_tokens"], 9)
        self.assertNotIn("remote-model", stats["per_model"])

    def test_nothing_fits_goes_remote_with_every_message(self):
        remote = self.upstream(Sse(events("remote-model", ["x"])))
        local = self.upstream()
        p = self.proxy(base_config(remote=remote, local=local))
        messages = [user("a" * 20000), user(SHELL_TEXT + " " + "b" * 20000)]
        body = chat(messages=messages)
        self.assertTrue(p.stream_chat(body).complete)
        got = remote.wait_for_requests(1)[0]
        self.assertEqual(got.json["messages"], messages)
        self.assertEqual(got.json["model"], "remote-model")
        self.assertEqual(local.requests, [])
        p.wait_for_log(r"INFO.*Fast routing: intent=\w+ conf=\d\.\d\d — all 2 messages exceed "
                       r"local budget, falling back to remote")
        self.assertEqual(p.stats()["remote"]["stream_requests"], 1)


class LocalFallbacks(StreamTestCase):
    def test_local_down_on_the_fast_path_streams_the_remote(self):
        chunks = events("remote-model", ["from", " remote"])
        remote = self.upstream(Sse(chunks))
        local_url = f"http://127.0.0.1:{closed_port()}/v1/chat/completions"
        p = self.proxy(self.fallback_config(remote, local_url))
        messages = [{"role": "system", "content": "s"}, user("old"),
                    {"role": "assistant", "content": "ok"}, user(SHELL_TEXT)]
        reply = p.stream_chat(chat(messages=messages), {"Authorization": "Bearer client"})
        self.assertTrue(reply.complete, reply.error)
        self.assertEqual(reply.body, b"".join(chunks))
        got = remote.wait_for_requests(1)[0]
        self.assertEqual(got.json["model"], "remote-model")
        self.assertEqual(got.json["messages"], messages)
        self.assertEqual(got.json["stream_options"], {"include_usage": True})
        self.assertEqual(got.header("authorization"), "Bearer sk-upstream")
        p.wait_for_log(r"ERROR.*Local LLM stream failed \(model=remote-model elapsed=\d+\.\ds "
                       r"connect=true timeout=false\): .* — falling back to remote")
        p.wait_for_log(r"Stream complete \(model=remote-model ")
        logs = p.log_text()
        self.assertNotIn("Fallback request", logs)
        self.assertNotIn("non-2xx", logs)
        stats = p.stats()
        # Counted once, as the local stream it was routed as.
        self.assertEqual((stats["llm"]["stream_requests"], stats["remote"]["stream_requests"]),
                         (1, 0))

    def test_connect_fallback_relays_a_remote_error_without_the_non_2xx_line(self):
        remote = self.upstream(Sse([b'{"error":"boom"}'], status=500))
        p = self.proxy(self.fallback_config(
            remote, f"http://127.0.0.1:{closed_port()}/v1/chat/completions"))
        reply = p.stream_chat(chat(messages=[user(SHELL_TEXT)]))
        self.assertEqual(reply.status, 500)
        self.assertEqual(reply.body, b'{"error":"boom"}')
        self.assertEqual(relayed_headers(reply)[:3], EVENT_STREAM_HEADERS)
        p.wait_for_log(r"Stream complete")
        self.assertNotIn("non-2xx", p.log_text())

    def test_explicit_local_down_is_502_without_remote_call(self):
        remote = self.upstream()
        p = self.proxy(base_config(
            remote=remote, local=f"http://127.0.0.1:{closed_port()}/v1/chat/completions"))
        reply = p.chat(chat(model=LOCAL_MODEL))
        self.assert_upstream_error(reply, "Local LLM unavailable: ")
        p.wait_for_log(r"ERROR.*Local LLM stream failed \(model=%s .* — explicit local request, "
                       r"not falling back" % LOCAL_MODEL)
        self.assertEqual(remote.requests, [])

    def test_local_overflow_on_the_fast_path_falls_back_to_remote(self):
        chunks = events("remote-model", ["remote", " answer"], usage=(20, 2))
        remote = self.upstream(Sse(chunks))
        local = self.upstream(Json(400, OVERFLOW_BODY))
        p = self.proxy(self.fallback_config(remote, local))
        messages = [user("first"), {"role": "assistant", "content": "ok"}, user(SHELL_TEXT)]
        reply = p.stream_chat(chat(messages=messages, stream_options={"include_usage": True}))
        self.assertTrue(reply.complete, reply.error)
        self.assertEqual(reply.status, 200)
        self.assertEqual(reply.body, b"".join(chunks))
        got = remote.wait_for_requests(1)[0]
        self.assertEqual(got.json["model"], "remote-model")
        self.assertEqual(got.json["messages"], messages)
        self.assertEqual(got.header("authorization"), "Bearer sk-upstream")
        p.wait_for_log(r"ERROR.*Local LLM 400 \(model=remote-model\): "
                       r".*maximum context length exceeded")
        p.wait_for_log(r"ERROR.*Context overflow — falling back to remote for model=remote-model")
        p.wait_for_log(r"ERROR.*Fallback request: url=%s model=remote-model "
                       r"auth_source=upstream-config" % remote.url("/v1/chat/completions"))
        p.wait_for_log(r"ERROR.*Fallback to remote succeeded: status=200 OK")
        p.wait_for_log(r"Stream complete \(model=remote-model ")
        stats = p.stats()
        self.assertEqual(stats["llm"]["stream_requests"], 1)
        self.assertEqual(stats["remote"]["stream_requests"], 0)
        # After a fallback the usage is the remote's, under the requested model.
        self.assertEqual(stats["remote"]["stream_input_tokens"], 20)
        self.assertEqual(stats["per_model"]["remote-model"]["input_tokens"], 20)

    def test_failed_overflow_fallback_passes_the_remote_error_through(self):
        remote = self.upstream(Json(503, b'{"error":"down"}'))
        local = self.upstream(Json(400, OVERFLOW_BODY))
        p = self.proxy(base_config(remote=remote, local=local))
        reply = p.chat(chat(messages=[user(SHELL_TEXT)]), {"Authorization": "Bearer c"})
        self.assertEqual(reply.status, 503)
        self.assertEqual(reply.header("content-type"), "application/json")
        self.assertEqual(reply.body, b'{"error":"down"}')
        p.wait_for_log(r"auth_source=client-passthrough")
        p.wait_for_log(r"ERROR.*Fallback to remote failed: status=503 Service Unavailable "
                       r'body=\{"error":"down"\}')

    def test_local_400_without_fallback_is_passed_through(self):
        cases = [
            # (model, local body, overflow line expected)
            (LOCAL_MODEL, OVERFLOW_BODY, True),          # explicit: never falls back
            ("remote-model", b'{"error":"Context too long"}', False),  # no overflow word
        ]
        for model, body, overflow in cases:
            with self.subTest(model=model):
                remote = self.upstream()
                local = self.upstream(Json(400, body, content_type="text/plain"))
                p = self.proxy(base_config(remote=remote, local=local))
                reply = p.chat(chat(model=model, messages=[user(SHELL_TEXT)]))
                self.assertEqual(reply.status, 400)
                self.assertEqual(reply.header("content-type"), "application/json")
                self.assertEqual(reply.body, body)
                p.wait_for_log(r"ERROR.*Local LLM 400 \(model=%s\)" % model)
                explicit = (r"Context overflow on explicit local request \(model=%s\) — "
                            r"not falling back" % LOCAL_MODEL)
                if overflow:
                    p.wait_for_log(explicit)
                else:
                    self.assertNotIn("Context overflow", p.log_text())
                self.assertEqual(remote.requests, [])


class LogLines(StreamTestCase):
    def test_backend_bodies_in_log_lines_stay_on_one_line(self):
        forged = b"2024-01-01T00:00:00.000Z ERROR kestorin::server: forged"
        body = b'{"error":"context"}\r\n' + forged + b"\x1b[2J\tend"
        escaped = r'\{"error":"context"\}\\r\\n2024-01-01T00:00:00\.000Z ERROR kestorin::server: ' \
                  r'forged\\u\{1b\}\[2J\\tend$'
        cases = [
            # (local behaviour, remote behaviour, log line before the escaped body)
            (Json(400, body), None, r"Local LLM 400 \(model=%s\): " % LOCAL_MODEL),
            (Json(400, OVERFLOW_BODY), Json(503, body),
             r"Fallback to remote failed: status=503 Service Unavailable body="),
        ]
        for local_behaviour, remote_behaviour, prefix in cases:
            with self.subTest(prefix=prefix):
                local = self.upstream(local_behaviour)
                remote = self.upstream(remote_behaviour) if remote_behaviour else self.upstream()
                p = self.proxy(base_config(remote=remote, local=local))
                model = LOCAL_MODEL if remote_behaviour is None else "remote-model"
                reply = p.chat(chat(model=model, messages=[user(SHELL_TEXT)]))
                # The client still gets the bytes as they came.
                self.assertEqual(reply.body, body)
                p.wait_for_log(r"ERROR.*" + prefix + escaped)
                self.assertFalse([line for line in p.logs() if line.startswith("2024-01-01")])
                self.assertNotIn("\x1b", p.log_text())


class Failures(StreamTestCase):
    def test_remote_refused_is_502_and_the_probe_reports(self):
        port = closed_port()
        p = self.proxy(base_config(remote=f"http://127.0.0.1:{port}/v1"))
        reply = p.chat(chat())
        self.assert_upstream_error(reply, "Failed to call upstream: ")
        p.wait_for_log(r"ERROR.*Stream connect failed \(model=remote-model elapsed=\d+\.\ds "
                       r"body_bytes=~11 connect=true timeout=false body=false decode=false\): "
                       r".+ \| debug: .+")
        p.wait_for_log(r"ERROR.*TCP probe 127\.0\.0\.1:%d → unreachable: " % port, timeout=6)
        self.assertEqual(p.stats()["remote"]["stream_requests"], 1)

    def test_reset_mid_stream_counts_one_mid_error(self):
        first = events("remote-model", ["partial"])[:1]
        remote = self.upstream(ResetMidStream(first))
        p = self.proxy(base_config(remote=remote))
        reply = p.stream_chat(chat())
        self.assertEqual(reply.status, 200)
        self.assertFalse(reply.complete)
        self.assertEqual(reply.body, first[0])
        p.wait_for_log(r"ERROR.*Stream mid-response disconnect \(model=remote-model "
                       r"elapsed=\d+\.\ds bytes=%d connect=false timeout=false\): " % len(first[0]))
        self.assertEqual(p.stats()["remote"]["stream_mid_errors"], 1)
        self.assertNotIn("Stream complete", p.log_text())

    def test_client_gone_mid_stream_closes_the_upstream_transfer(self):
        gate = threading.Event()
        self.addCleanup(gate.set)
        first = events("remote-model", ["one"])[0]
        remote = self.upstream(Sse([first, gate, b"data: never\n\n"]))
        p = self.proxy(base_config(remote=remote))
        conn = p.open_stream(chat())
        self.assertEqual(conn.read_chunk(), first)
        conn.close(reset=True)
        closes = remote.wait_for_client_close(1)
        self.assertEqual(closes[0].chunks_sent, 1)
        wait_until(lambda: remote.open_connections == 0, what="upstream connection closed")
        self.assertNotIn("Stream complete", p.log_text())

    def test_client_gone_while_waiting_for_headers_abandons_the_call(self):
        remote = self.upstream(Stall())
        p = self.proxy(base_config(remote=remote))
        conn = p.raw()
        conn.send_request("POST", "/v1/chat/completions", chat(),
                          {"Content-Type": "application/json"})
        remote.wait_for_requests(1)
        conn.close(reset=True)
        remote.wait_for_client_close(1)
        # Counted at routing time, before the upstream answered.
        self.assertEqual(p.stats()["remote"]["stream_requests"], 1)
        # An abandoned call is no connect failure: no error line, no probe.
        self.assertNotIn("Stream connect failed", p.log_text())
        self.assertNotIn("TCP probe", p.log_text())

    def test_client_gone_while_the_local_llm_waits_makes_no_fallback(self):
        local = self.upstream(Stall())
        remote = self.upstream(Sse(events("remote-model", ["later"])))
        p = self.proxy(base_config(remote=remote, local=local))
        conn = p.raw()
        conn.send_request("POST", "/v1/chat/completions", chat(messages=[user(SHELL_TEXT)]),
                          {"Content-Type": "application/json"})
        local.wait_for_requests(1)
        conn.close(reset=True)
        local.wait_for_client_close(1)
        # A later request reaches the remote; the abandoned one never did.
        reply = p.stream_chat(chat(messages=[user("hello there")]))
        self.assertTrue(reply.complete, reply.error)
        got = remote.wait_for_requests(1)
        self.assertEqual(len(remote.requests), 1)
        self.assertEqual(got[0].json["messages"], [user("hello there")])
        self.assertNotIn("Local LLM stream failed", p.log_text())


if __name__ == "__main__":
    unittest.main()
