"""Non-streaming chat completions seen from outside: intake, routing, remote and local
forwarding, what the backends receive, what the client gets back, and /stats."""

import json
import threading
import unittest

from kestorin_harness import (CloseConnection, DropMidBody, HarnessTestCase, Json, Sse, Stall,
                              Text, chat_completion_json, closed_port, wait_until)
from kestorin_harness import base_config

LOCAL_MODEL = "qwen2-vl-7b-instruct-q4_k_m"
UNAUTHORIZED_BODY = (b'{"error":{"code":"UNAUTHORIZED",'
                     b'"message":"Unauthorized: Invalid or missing API key"}}')
# Classified SHELL at confidence 0.8 (the default threshold) and META at 0.9.
SHELL_TEXT = "list the files here"
META_TEXT = "who are you"
# Headers the outbound client may add on its own; everything else must come from us.
TRANSPORT_HEADERS = {"host", "content-length", "accept"}


def user(text):
    return {"role": "user", "content": text}


def chat(model="remote-model", messages=None, **extra):
    body = {"model": model, "messages": messages or [user("hello there")]}
    body.update(extra)
    return body


def names(recorded):
    return {n.lower() for n, _ in recorded.headers}


class ChatTestCase(HarnessTestCase):
    def remote_and_local(self):
        remote = self.upstream(Json(200, chat_completion_json("remote-model", "from remote", 10, 5)))
        local = self.upstream(Json(200, chat_completion_json(LOCAL_MODEL, "from local", 3, 2)))
        return remote, local

    def assert_json_body(self, reply, status, expected_body: bytes):
        self.assertEqual(reply.status, status, reply.body)
        self.assertEqual(reply.header("content-type"), "application/json")
        self.assertEqual(reply.body, expected_body)

    def assert_upstream_error(self, reply, prefix):
        self.assertEqual(reply.status, 502, reply.body)
        err = reply.json()["error"]
        self.assertEqual(err["code"], "UPSTREAM_ERROR")
        self.assertTrue(err["message"].startswith("Upstream error: " + prefix), err["message"])


class Authentication(ChatTestCase):
    def test_without_profiles_everyone_passes_and_the_header_goes_on(self):
        remote = self.upstream()
        p = self.proxy(base_config(remote=remote))
        for headers, expected_auth in [({}, None), ({"Authorization": "Token abc"}, "Token abc"),
                                       ({"Authorization": "bearer lower"}, "bearer lower")]:
            with self.subTest(headers=headers):
                before = len(remote.requests)
                reply = p.chat(chat(), headers)
                self.assertEqual(reply.status, 200, reply.body)
                got = remote.wait_for_requests(before + 1)[before]
                self.assertEqual(got.header("authorization"), expected_auth)
        self.assertEqual(p.stats()["requests_processed"], 3)

    def test_with_profiles_only_a_matching_token_passes(self):
        remote = self.upstream()
        p = self.proxy(base_config(remote=remote, api_key_profiles=[
            {"name": "alice", "key": "k-alice", "chain": []},
            {"name": "spaced", "key": " k-space", "chain": []}]))
        cases = [
            (None, 401),
            ("Bearer k-alice", 200),
            ("bearer k-alice", 200),
            ("BEARER k-alice", 401),
            ("Token k-alice", 401),
            ("Bearerk-alice", 401),
            ("Bearer  k-alice", 401),   # token begins with a space
            ("Bearer  k-space", 200),   # ...and matches a key that does
            ("Bearer k-ALICE", 401),
            ("Bearer ", 401),
            ("k-alice", 401),
        ]
        accepted = 0
        for auth, status in cases:
            with self.subTest(auth=auth):
                reply = p.chat(chat(), {"Authorization": auth} if auth is not None else {})
                self.assertEqual(reply.status, status, reply.body)
                if status == 401:
                    self.assert_json_body(reply, 401, UNAUTHORIZED_BODY)
                else:
                    accepted += 1
        # Rejected requests reach no upstream, are not counted and are not logged.
        self.assertEqual(len(remote.requests), accepted)
        self.assertEqual(p.stats()["requests_processed"], accepted)
        p.wait_for_log(r"Chat completion request:", count=accepted)
        logged = [l for l in p.logs() if "Chat completion request:" in l]
        self.assertEqual(len(logged), accepted, logged)


class Bypass(ChatTestCase):
    def test_bypass_in_any_case_goes_remote_even_for_the_local_model(self):
        remote, local = self.remote_and_local()
        p = self.proxy(base_config(remote=remote, local=local))
        for i, value in enumerate(["true", "TRUE", "tRuE"], start=1):
            with self.subTest(value=value):
                reply = p.chat(chat(model=LOCAL_MODEL, messages=[user(SHELL_TEXT)]),
                               {"X-Kestorin-Bypass": value})
                self.assertEqual(reply.status, 200, reply.body)
                got = remote.wait_for_requests(i)[i - 1]
                self.assertEqual(got.json["model"], LOCAL_MODEL)
                self.assertIsNone(reply.header("x-kestorin-request-id"))
        p.wait_for_log(r"Chat completion request: model=qwen2-vl-7b-instruct-q4_k_m, "
                       r"messages=1, stream=false, bypass=true")
        self.assertEqual(local.requests, [])
        stats = p.stats()
        self.assertEqual(stats["remote"]["bypass_requests"], 3)
        self.assertEqual(stats["remote"]["requests"], 0)
        self.assertEqual(stats["remote"]["input_tokens"], 30)
        self.assertFalse(any("Fast routing" in l or "Non-stream complete" in l for l in p.logs()))

    def test_other_values_are_no_bypass(self):
        remote, local = self.remote_and_local()
        p = self.proxy(base_config(remote=remote, local=local))
        # (Blanks around an HTTP/1.1 field value are not part of it, so none are tried here.)
        for value in ["1", "yes", "truee", "tru", "false"]:
            with self.subTest(value=value):
                reply = p.chat(chat(), {"X-Kestorin-Bypass": value})
                self.assertEqual(reply.status, 200, reply.body)
        stats = p.stats()
        self.assertEqual(stats["remote"]["bypass_requests"], 0)
        self.assertEqual(stats["remote"]["requests"], 5)


class ExplicitLocal(ChatTestCase):
    def test_the_local_model_gets_the_request_unchanged(self):
        remote, local = self.remote_and_local()
        p = self.proxy(base_config(remote=remote, local=local))
        # Far beyond the local budget: an explicit request is not truncated.
        messages = [{"role": "system", "content": "be brief"}, user("a" * 30000),
                    {"role": "assistant", "content": "ok"}, user(SHELL_TEXT)]
        body = json.dumps(chat(model=LOCAL_MODEL, messages=messages, temperature=0.5,
                               extra_key={"n": [1, 2]}), separators=(",", ":")).encode()
        reply = p.chat(body, {"Authorization": "Bearer secret"})
        self.assertEqual(reply.status, 200, reply.body)
        self.assertEqual(reply.json()["choices"][0]["message"]["content"], "from local")
        got = local.wait_for_requests(1)[0]
        self.assertEqual(got.path, "/v1/chat/completions")
        self.assertEqual(got.body, body)
        self.assertIsNone(got.header("authorization"))
        self.assertIsNone(got.header("user-agent"))
        self.assertEqual(remote.requests, [])
        self.assertFalse(any("Fast routing" in l for l in p.logs()))
        p.wait_for_log(r"Local LLM complete \(model=qwen2-vl-7b-instruct-q4_k_m elapsed=\d+\.\ds\)")
        stats = p.stats()
        self.assertEqual(stats["llm"]["requests"], 1)
        self.assertEqual(stats["llm"]["input_tokens"], 3)
        self.assertEqual(stats["per_model"][LOCAL_MODEL]["requests"], 1)

    def test_local_down_is_a_502_without_fallback(self):
        remote = self.upstream()
        p = self.proxy(base_config(remote=remote))  # local endpoint on a closed port
        reply = p.chat(chat(model=LOCAL_MODEL))
        self.assert_upstream_error(reply, "Failed to call local LLM: ")
        p.wait_for_log(r"ERROR.*Local LLM failed \(model=qwen2-vl-7b-instruct-q4_k_m "
                       r"elapsed=\d+\.\ds connect=true timeout=false\): ")
        self.assertEqual(remote.requests, [])
        self.assertEqual(p.stats()["llm"]["requests"], 0)

    def test_local_body_cut_short_is_a_502(self):
        local = self.upstream(DropMidBody(b'{"id":"x"'))
        remote = self.upstream()
        p = self.proxy(base_config(remote=remote, local=local))
        reply = p.chat(chat(model=LOCAL_MODEL))
        self.assert_upstream_error(reply, "Failed to read local LLM response: ")
        self.assertEqual(remote.requests, [])


class FastRouting(ChatTestCase):
    def test_fast_local_gets_the_local_model_and_the_kept_messages(self):
        remote, local = self.remote_and_local()
        p = self.proxy(base_config(remote=remote, local=local))
        messages = [{"role": "system", "content": "sys"}, user("x" * 12000),
                    {"role": "assistant", "content": "done"}, user(SHELL_TEXT)]
        reply = p.chat(chat(model="remote-model", messages=messages, temperature=0.25,
                            custom_field={"keep": True}))
        self.assertEqual(reply.status, 200, reply.body)
        got = local.wait_for_requests(1)[0].json
        self.assertEqual(got["model"], LOCAL_MODEL)
        self.assertEqual(got["messages"], [messages[0], messages[3]])
        self.assertEqual(got["temperature"], 0.25)
        self.assertEqual(got["custom_field"], {"keep": True})
        self.assertEqual(remote.requests, [])
        p.wait_for_log(r"INFO.*Fast routing \(non-stream\): intent=SHELL conf=0\.80 "
                       r"→ local LLM, messages 2/4")

    def test_threshold_boundary(self):
        cases = [  # threshold, text, goes local
            (0.8, SHELL_TEXT, True),          # confidence equal to the threshold passes
            (0.8000001, SHELL_TEXT, False),   # the next float above does not
            (0.9, META_TEXT, True),
            (0.95, META_TEXT, False),
        ]
        for threshold, text, goes_local in cases:
            with self.subTest(threshold=threshold, text=text):
                remote, local = self.remote_and_local()
                p = self.proxy(base_config(remote=remote, local=local,
                                           routing={"confidence_threshold": threshold}))
                reply = p.chat(chat(messages=[user(text)]))
                self.assertEqual(reply.status, 200, reply.body)
                served, idle = (local, remote) if goes_local else (remote, local)
                served.wait_for_requests(1)
                self.assertEqual(idle.requests, [])
                # Log lines reach the harness on their own thread: the path's last line
                # comes after any routing line.
                p.wait_for_log(r"Local LLM complete" if goes_local else r"Non-stream complete")
                fast_lines = [l for l in p.logs() if "Fast routing" in l]
                self.assertEqual(len(fast_lines), 1 if goes_local else 0, fast_lines)

    def test_no_fast_intents_means_remote(self):
        remote, local = self.remote_and_local()
        p = self.proxy(base_config(remote=remote, local=local, routing={"fast_local_intents": []}))
        self.assertEqual(p.chat(chat(messages=[user(SHELL_TEXT)])).status, 200)
        remote.wait_for_requests(1)
        self.assertEqual(local.requests, [])

    def test_local_down_falls_back_with_the_original_request(self):
        remote = self.upstream()
        p = self.proxy(base_config(remote=remote))  # local endpoint on a closed port
        messages = [user("x" * 12000), {"role": "assistant", "content": "done"}, user(SHELL_TEXT)]
        reply = p.chat(chat(model="remote-model", messages=messages))
        self.assertEqual(reply.status, 200, reply.body)
        got = remote.wait_for_requests(1)[0]
        self.assertEqual(got.path, "/v1/chat/completions")
        self.assertEqual(got.json["model"], "remote-model")
        self.assertEqual(got.json["messages"], messages)
        p.wait_for_log(r"WARN.*Fast routing \(non-stream\): local LLM unavailable "
                       r"\(Upstream error: Failed to call local LLM: .+\), falling back to remote$")
        stats = p.stats()
        self.assertEqual(stats["remote"]["requests"], 1)
        self.assertEqual(stats["llm"]["requests"], 0)

    def test_local_error_status_is_relayed_not_a_fallback(self):
        remote = self.upstream()
        local = self.upstream(Json(500, b'{"error":"boom"}', headers=[("X-Local", "1")]))
        p = self.proxy(base_config(remote=remote, local=local))
        reply = p.chat(chat(messages=[user(SHELL_TEXT)]))
        self.assert_json_body(reply, 500, b'{"error":"boom"}')
        self.assertIsNone(reply.header("x-local"))
        self.assertEqual(remote.requests, [])

    def test_nothing_fits_goes_remote(self):
        remote, local = self.remote_and_local()
        p = self.proxy(base_config(remote=remote, local=local))
        reply = p.chat(chat(messages=[user(SHELL_TEXT + " " + "y" * 20000)]))
        self.assertEqual(reply.status, 200, reply.body)
        remote.wait_for_requests(1)
        self.assertEqual(local.requests, [])
        p.wait_for_log(r"Fast routing \(non-stream\): intent=SHELL conf=0\.80 — all 1 messages "
                       r"exceed local budget, falling back")


class UpstreamResolution(ChatTestCase):
    def test_configured_key_client_value_or_nothing(self):
        fallback = self.upstream()
        up_a = self.upstream()
        up_b = self.upstream()
        p = self.proxy(base_config(remote=fallback, upstreams=[
            {"name": "a", "url": up_a.url("/v1"), "api_key": "sk-a", "user_agent": "agent-a/1",
             "models": ["m-a"]},
            {"name": "b", "url": up_b.url("/v1"), "models": ["m-b"]},
        ]))
        cases = [  # model, client authorization, fake, expected authorization, user agent
            ("m-a", "Bearer client", up_a, "Bearer sk-a", "agent-a/1"),
            ("m-a", None, up_a, "Bearer sk-a", "agent-a/1"),
            ("m-b", "bearer client", up_b, "bearer client", None),
            ("m-b", "Weird  scheme\tvalue", up_b, "Weird  scheme\tvalue", None),
            ("m-b", None, up_b, None, None),
            ("unlisted", "Bearer c", fallback, "Bearer c", None),
        ]
        for model, auth, fake, expected_auth, agent in cases:
            with self.subTest(model=model, auth=auth):
                before = len(fake.requests)
                reply = p.chat(chat(model=model), {"Authorization": auth} if auth else {})
                self.assertEqual(reply.status, 200, reply.body)
                got = fake.wait_for_requests(before + 1)[before]
                self.assertEqual(got.header_values("authorization"),
                                 [expected_auth] if expected_auth else [])
                self.assertEqual(got.header_values("user-agent"), [agent] if agent else [])

    def test_profile_chains(self):
        fallback = self.upstream()
        up_a = self.upstream()
        up_b = self.upstream()
        p = self.proxy(base_config(
            remote=fallback,
            upstreams=[{"name": "a", "url": up_a.url("/v1"), "api_key": "sk-a", "models": ["m-a"]},
                       {"name": "b", "url": up_b.url("/v1"), "models": ["m-b"]}],
            api_key_profiles=[{"name": "ba", "key": "k1", "chain": ["b", "a"]},
                              {"name": "ghost", "key": "k2", "chain": ["missing"]}]))
        cases = [  # model, token, fake, expected authorization
            ("m-a", "k1", up_a, "Bearer sk-a"),       # first chain entry serving the model
            ("other", "k1", up_b, "Bearer k1"),       # none serves it: first of the chain
            ("m-a", "k2", fallback, "Bearer k2"),     # chain names nothing configured
        ]
        for model, token, fake, expected_auth in cases:
            with self.subTest(model=model, token=token):
                before = len(fake.requests)
                reply = p.chat(chat(model=model), {"Authorization": "Bearer " + token})
                self.assertEqual(reply.status, 200, reply.body)
                got = fake.wait_for_requests(before + 1)[before]
                self.assertEqual(got.header("authorization"), expected_auth)
        self.assertEqual(p.stats()["per_profile"]["ba"]["requests"], 2)


class WhatTheUpstreamReceives(ChatTestCase):
    def test_only_our_headers_reach_the_upstream(self):
        remote = self.upstream()
        p = self.proxy(base_config(remote=remote))
        for bypass in ["false", "true"]:
            with self.subTest(bypass=bypass):
                before = len(remote.requests)
                reply = p.chat(chat(), {"Authorization": "Bearer c", "User-Agent": "client/9",
                                        "X-Custom": "1", "Cookie": "a=b",
                                        "X-Kestorin-Bypass": bypass})
                self.assertEqual(reply.status, 200, reply.body)
                got = remote.wait_for_requests(before + 1)[before]
                self.assertEqual(got.method, "POST")
                self.assertEqual(names(got) - TRANSPORT_HEADERS, {"content-type", "authorization"})
                self.assertEqual(got.header("content-type"), "application/json")

    def test_unknown_keys_are_forwarded_byte_exact(self):
        remote = self.upstream()
        p = self.proxy(base_config(remote=remote))
        body = (b'{"model":"remote-model","messages":[{"role":"user","content":"hi",'
                b'"x_meta":{"n":1.50,"e":1E3,"s":"\\u00e9\\n"}}],"temperature":0.5,'
                b'"seed":12345678901234567890,"logit_bias":{"50256":-100},"custom":[true,null,{}]}')
        for bypass in ["false", "true"]:
            with self.subTest(bypass=bypass):
                before = len(remote.requests)
                self.assertEqual(p.chat(body, {"X-Kestorin-Bypass": bypass}).status, 200)
                self.assertEqual(remote.wait_for_requests(before + 1)[before].body, body)

    def test_trailing_slash_base_url_gives_a_double_slash(self):
        remote = self.upstream()
        p = self.proxy(base_config(remote=remote.url("/v1/")))
        self.assertEqual(p.chat(chat()).status, 200)
        self.assertEqual(remote.wait_for_requests(1)[0].path, "/v1//chat/completions")

    def test_tool_call_turn_with_null_content_passes_through(self):
        remote = self.upstream()
        p = self.proxy(base_config(remote=remote))
        assistant = {"role": "assistant", "content": None, "tool_calls": [
            {"id": "call_1", "type": "function",
             "function": {"name": "get_weather", "arguments": "{\"city\":\"Oslo\"}"}}]}
        messages = [user("weather in Oslo?"), assistant,
                    {"role": "tool", "tool_call_id": "call_1", "content": "{\"temp\":3}"}]
        reply = p.chat(chat(messages=messages))
        self.assertEqual(reply.status, 200, reply.body)
        got = remote.wait_for_requests(1)[0]
        self.assertEqual(got.json["messages"], messages)
        self.assertIn(b'"role":"assistant","content":null,"tool_calls":', got.body)


class WhatTheClientGets(ChatTestCase):
    RATE_HEADERS = [("x-ratelimit-remaining-requests", "0"), ("X-RateLimit-Reset-Tokens", "6s"),
                    ("x-ratelimit-limit-tokens", "1000"), ("x-ratelimit-limit-tokens", "2000"),
                    ("x-request-limit-minute", "10")]
    OTHER_HEADERS = [("x-request-id", "req-123"), ("Retry-After", "5"), ("X-Other", "o"),
                     ("x-ratelimit", "no dash")]

    def test_429_with_rate_limit_headers_and_request_id(self):
        error_body = b'{"error":{"message":"slow down","type":"rate_limit"}}'
        remote = self.upstream(Json(429, error_body, headers=self.RATE_HEADERS + self.OTHER_HEADERS,
                                    content_type="application/problem+json"))
        p = self.proxy(base_config(remote=remote))
        for bypass in [False, True]:
            with self.subTest(bypass=bypass):
                reply = p.chat(chat(model="m429"), {"X-Kestorin-Bypass": "true"} if bypass else {})
                self.assert_json_body(reply, 429, error_body)
                relayed = [(n.lower(), v) for n, v in reply.headers
                           if n.lower().startswith(("x-ratelimit", "x-request-limit"))]
                self.assertEqual(relayed, [(n.lower(), v) for n, v in self.RATE_HEADERS])
                self.assertEqual(reply.header_values("x-kestorin-request-id"),
                                 [] if bypass else ["req-123"])
                self.assertIsNone(reply.header("retry-after"))
                self.assertIsNone(reply.header("x-other"))
                self.assertIsNone(reply.header("x-request-id"))
        p.wait_for_log(r"INFO.*Non-stream complete \(model=m429 elapsed=\d+\.\ds "
                       r"status=429 Too Many Requests\)")
        limits = p.stats()["per_model"]["m429"]["rate_limits"]
        self.assertEqual(limits["x-ratelimit-limit-tokens"], "2000")

    def test_plain_text_body_is_relayed_labelled_json(self):
        text = b"upstream says: not json \xe2\x9c\x93"
        remote = self.upstream(Text(503, text))
        p = self.proxy(base_config(remote=remote))
        self.assert_json_body(p.chat(chat(model="mt")), 503, text)
        stats = p.stats()
        # No remote usage without JSON, but the model's entry exists from its rate limits.
        self.assertEqual(stats["remote"]["requests"], 0)
        self.assertEqual(stats["per_model"]["mt"]["requests"], 0)
        self.assert_json_body(p.chat(chat(model="mt"), {"X-Kestorin-Bypass": "true"}), 503, text)
        stats = p.stats()
        self.assertEqual(stats["remote"]["bypass_requests"], 1)
        self.assertEqual(stats["per_model"]["mt"]["requests"], 1)

    def test_upstream_down_is_a_502_with_the_failure_logged(self):
        p = self.proxy(base_config(remote=f"http://127.0.0.1:{closed_port()}/v1"))
        reply = p.chat(chat(model="md", messages=[user("abcd"), user("ef")]))
        self.assert_upstream_error(reply, "Failed to call upstream: ")
        p.wait_for_log(r"ERROR.*Non-stream connect failed \(model=md elapsed=\d+\.\ds "
                       r"body_bytes=~6 connect=true timeout=false\): .+")
        reply = p.chat(chat(model="md"), {"X-Kestorin-Bypass": "true"})
        self.assert_upstream_error(reply, "Failed to call upstream: ")
        self.assertEqual(len([l for l in p.logs() if "Non-stream connect failed" in l]), 1)
        self.assertNotIn("md", p.stats()["per_model"])

    def test_body_cut_short_is_a_502_without_statistics(self):
        remote = self.upstream(DropMidBody(b'{"usage":'))
        p = self.proxy(base_config(remote=remote))
        for headers in [{}, {"X-Kestorin-Bypass": "true"}]:
            with self.subTest(headers=headers):
                self.assert_upstream_error(p.chat(chat(model="mc"), headers),
                                           "Failed to read upstream response: ")
        remote.set_behaviour(CloseConnection())
        self.assertEqual(p.chat(chat(model="mc")).status, 502)
        stats = p.stats()
        self.assertNotIn("mc", stats["per_model"])
        self.assertEqual(stats["remote"]["bypass_requests"], 0)
        self.assertFalse(any("Non-stream complete" in l for l in p.logs()))


class Statistics(ChatTestCase):
    def test_counters_after_mixed_traffic(self):
        remote, local = self.remote_and_local()
        p = self.proxy(base_config(remote=remote, local=local,
                                   api_key_profiles=[{"name": "team", "key": "k-team", "chain": []}]))
        auth = {"Authorization": "Bearer k-team"}
        self.assertEqual(p.chat(chat(model="m-r"), auth).status, 200)                # remote 10/5
        self.assertEqual(p.chat(chat(messages=[user(SHELL_TEXT)]), auth).status, 200)  # local 3/2
        self.assertEqual(p.chat(chat(model="m-r"), {**auth, "X-Kestorin-Bypass": "True"}).status,
                         200)                                                          # bypass 10/5
        self.assertEqual(p.chat(chat(model="m-r")).status, 401)
        stats = p.stats()
        self.assertEqual(stats["requests_processed"], 3)
        self.assertEqual(stats["remote"]["requests"], 1)
        self.assertEqual(stats["remote"]["bypass_requests"], 1)
        self.assertEqual(stats["remote"]["input_tokens"], 20)
        self.assertEqual(stats["remote"]["output_tokens"], 10)
        self.assertEqual(stats["llm"]["requests"], 1)
        self.assertEqual(stats["llm"]["input_tokens"], 3)
        self.assertEqual(stats["llm"]["output_tokens"], 2)
        self.assertEqual(stats["per_model"]["m-r"]["requests"], 2)
        self.assertEqual(stats["per_model"]["m-r"]["input_tokens"], 20)
        # Local usage is counted under the local model and never under a profile.
        self.assertEqual(stats["per_model"][LOCAL_MODEL]["requests"], 1)
        self.assertNotIn("remote-model", stats["per_model"])
        self.assertEqual(stats["per_profile"]["team"]["requests"], 2)
        self.assertEqual(stats["per_profile"]["team"]["input_tokens"], 20)


class ClientGone(ChatTestCase):
    """A client that leaves while its answer is prepared takes the backend call with it, long
    before the outbound total time-out (set far beyond every wait here)."""

    LONG_TIMEOUT = {"upstream_timeout_secs": 600}

    def leave_while_pending(self, p, body, backend, headers=(), reset=True):
        conn = p.raw()
        conn.send_request("POST", "/v1/chat/completions", body,
                          {"Content-Type": "application/json", **dict(headers)})
        backend.wait_for_requests(1)
        conn.close(reset=reset)
        return backend.wait_for_client_close(1)

    def test_remote_call_is_abandoned_while_the_answer_is_pending(self):
        bypass = {"x-kestorin-bypass": "true"}
        cases = [
            # (name, remote behaviour given a gate, request headers, client resets (else FIN),
            #  where the fake was when the client left)
            ("before the head", lambda gate: Stall(), {}, True, "stall"),
            ("inside the body", lambda gate: Sse([b'{"id":"x",', gate], content_type="application/json"),
             {}, True, "stream"),
            ("bypass, orderly close", lambda gate: Stall(), bypass, False, "stall"),
        ]
        for name, behaviour, headers, reset, during in cases:
            with self.subTest(name):
                gate = threading.Event()
                self.addCleanup(gate.set)
                remote = self.upstream(behaviour(gate))
                p = self.proxy(base_config(remote=remote, server=self.LONG_TIMEOUT))
                closes = self.leave_while_pending(p, chat(), remote, headers, reset)
                self.assertEqual(closes[0].during, during)
                wait_until(lambda: remote.open_connections == 0, what="upstream connection closed")
                self.assertNotIn("Non-stream connect failed", p.log_text())
                self.assertNotIn("Non-stream complete", p.log_text())

    def test_client_gone_while_the_local_llm_waits_makes_no_fallback(self):
        local = self.upstream(Stall())
        remote = self.upstream(Json(200, chat_completion_json("remote-model", "later", 1, 1)))
        p = self.proxy(base_config(remote=remote, local=local, server=self.LONG_TIMEOUT))
        self.leave_while_pending(p, chat(messages=[user(SHELL_TEXT)]), local)
        # A later request reaches the remote; the abandoned one never did.
        reply = p.chat(chat(messages=[user("hello there")]))
        self.assertEqual(reply.status, 200, reply.body)
        self.assertEqual(len(remote.requests), 1)
        self.assertEqual(remote.requests[0].json["messages"], [user("hello there")])
        self.assertNotIn("falling back to remote", p.log_text())
        self.assertNotIn("Local LLM failed", p.log_text())


if __name__ == "__main__":
    unittest.main()
