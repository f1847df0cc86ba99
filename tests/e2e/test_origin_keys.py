"""Browser pages and configured upstream keys: any origin may call every route, but a page
from another origin may not spend a key taken from the configuration. SDKs and CLIs (no
Origin), pages served from this machine and callers with a profile key are unaffected, and
so is a caller whose own key is passed through."""

import unittest

from kestorin_harness import HarnessTestCase, Json, Sse, base_config, chat_completion_json, \
    sse_events, stream_deltas

LOCAL_MODEL = "qwen2-vl-7b-instruct-q4_k_m"
CONFIGURED_KEY = "sk-configured"
PROFILE_KEY = "team-key"
OWN_KEY = "sk-own"

# Origin header (None: not sent) -> whether it names a page served from this machine.
ORIGINS = [
    (None, True),
    ("http://localhost:3000", True),
    ("http://127.0.0.1", True),
    ("http://[::1]:5173", True),
    ("https://app.localhost", True),
    ("https://evil.example", False),
    ("null", False),
    ("http://localhost.evil.example", False),
    ("http://127.0.0.1.evil.example", False),
    ("http://evil.example@localhost", False),  # no browser sends user info: not an origin
    ("file://localhost", False),
    ("", False),
]


def chat(model="remote-model", stream=False, **extra):
    body = {"model": model, "messages": [{"role": "user", "content": "hello there"}]}
    if stream:
        body["stream"] = True
    body.update(extra)
    return body


def answering_upstream(case):
    """A fake that answers both a plain and a streamed chat request."""
    def answer(req):
        if req.json and req.json.get("stream"):
            return Sse(sse_events(stream_deltas("remote-model", ["hi"]), with_usage=(1, 1)))
        return Json(200, chat_completion_json("remote-model", "hi", 1, 1))
    up = case.upstream()
    up.set_handler(answer)
    return up


class OriginKeys(HarnessTestCase):
    def setups(self):
        """(name, proxy, headers the caller sends, authorization the upstream must receive,
        whether a foreign page is refused)."""
        keyed = answering_upstream(self)
        keyed_upstream = {"name": "keyed", "url": keyed.url("/v1"), "api_key": CONFIGURED_KEY,
                          "models": ["remote-model"]}
        configured = self.proxy(base_config(upstreams=[keyed_upstream]))
        profiled = self.proxy(base_config(
            upstreams=[keyed_upstream],
            api_key_profiles=[{"name": "team", "key": PROFILE_KEY, "chain": ["keyed"]}]))
        own = answering_upstream(self)
        passthrough = self.proxy(base_config(remote=own))
        return [
            ("configured key, no profiles", configured, keyed, {}, "Bearer " + CONFIGURED_KEY, True),
            ("profile key presented", profiled, keyed, {"Authorization": "Bearer " + PROFILE_KEY},
             "Bearer " + CONFIGURED_KEY, False),
            ("client's own key", passthrough, own, {"Authorization": "Bearer " + OWN_KEY},
             "Bearer " + OWN_KEY, False),
        ]

    def test_origin_table(self):
        for name, proxy, upstream, auth, expected_auth, guarded in self.setups():
            for origin, loopback in ORIGINS:
                for stream in (False, True):
                    with self.subTest(setup=name, origin=origin, stream=stream):
                        headers = dict(auth)
                        if origin is not None:
                            headers["Origin"] = origin
                        before = len(upstream.requests)
                        reply = proxy.chat(chat(stream=stream), headers)
                        # The CORS stance stays as it is, refusals included.
                        self.assertEqual(reply.header("access-control-allow-origin"), "*")
                        if guarded and not loopback:
                            self.assertEqual(reply.status, 403, reply.body)
                            self.assertEqual(reply.header("content-type"), "application/json")
                            err = reply.json()["error"]
                            self.assertEqual(err["code"], "FORBIDDEN")
                            self.assertTrue(err["message"].startswith("Forbidden: "), err["message"])
                            self.assertIn("api_key_profiles", err["message"])
                            self.assertEqual(len(upstream.requests), before, "the upstream was called")
                        else:
                            self.assertEqual(reply.status, 200, reply.body)
                            got = upstream.wait_for_requests(before + 1)[before]
                            self.assertEqual(got.header("authorization"), expected_auth)

    def test_refusal_is_logged_and_not_counted(self):
        keyed = answering_upstream(self)
        p = self.proxy(base_config(upstreams=[{"name": "keyed", "url": keyed.url("/v1"),
                                               "api_key": CONFIGURED_KEY, "models": ["remote-model"]}]))
        reply = p.chat(chat(), {"Origin": "https://evil.example"})
        self.assertEqual(reply.status, 403, reply.body)
        p.wait_for_log(r'WARN.*Refused a chat request from a web page of origin "https://evil\.example"')
        self.assertEqual(p.stats()["requests_processed"], 0)
        self.assertNotIn(CONFIGURED_KEY, p.log_text())

    def test_http2_requests_are_guarded_alike(self):
        keyed = answering_upstream(self)
        p = self.proxy(base_config(upstreams=[{"name": "keyed", "url": keyed.url("/v1"),
                                               "api_key": CONFIGURED_KEY, "models": ["remote-model"]}]))
        refused = p.h2_request("POST", "/v1/chat/completions", chat(), {"Origin": "https://evil.example"})
        self.assertEqual(refused.status, 403, refused.body)
        self.assertEqual(refused.json()["error"]["code"], "FORBIDDEN")
        self.assertEqual(keyed.requests, [])
        served = p.h2_request("POST", "/v1/chat/completions", chat(), {"Origin": "http://localhost:3000"})
        self.assertEqual(served.status, 200, served.body)
        self.assertEqual(keyed.wait_for_requests(1)[0].header("authorization"), "Bearer " + CONFIGURED_KEY)

    def test_only_requests_that_would_carry_a_configured_key_are_refused(self):
        keyed = answering_upstream(self)
        fallback = answering_upstream(self)
        local = self.upstream(Json(200, chat_completion_json(LOCAL_MODEL, "from local", 1, 1)))
        p = self.proxy(base_config(remote=fallback, local=local, upstreams=[
            {"name": "keyed", "url": keyed.url("/v1"), "api_key": CONFIGURED_KEY,
             "models": ["remote-model"]}]))
        foreign = {"Origin": "https://evil.example", "Authorization": "Bearer " + OWN_KEY}
        bypass = {"x-kestorin-bypass": "true"}
        # (body, extra headers, expected status, fake that must receive it or None)
        cases = [
            ("keyed model", chat(), {}, 403, None),
            ("keyed model, bypass", chat(), bypass, 403, None),
            # The fast path may fall back to the keyed upstream.
            ("fast-local text", chat(messages=[{"role": "user", "content": "list the files here"}]),
             {}, 403, None),
            ("model of no upstream: the caller's key goes on", chat(model="other-model"), {}, 200,
             fallback),
            ("local model by name", chat(model=LOCAL_MODEL), {}, 200, local),
            ("local model by name, streaming", chat(model=LOCAL_MODEL, stream=True), {}, 200, local),
            ("local model by name, bypass: goes remote", chat(model=LOCAL_MODEL), bypass, 200,
             fallback),
        ]
        for what, body, extra, status, target in cases:
            with self.subTest(what):
                counts = [len(u.requests) for u in (keyed, fallback, local)]
                reply = p.chat(body, {**foreign, **extra})
                self.assertEqual(reply.status, status, reply.body)
                if target is not None:
                    n = len(target.requests)
                    got = target.wait_for_requests(n)[-1]
                    if target is not local:
                        self.assertEqual(got.header("authorization"), "Bearer " + OWN_KEY)
                self.assertEqual(len(keyed.requests), counts[0], "the keyed upstream was called")

    def test_startup_warning(self):
        up = answering_upstream(self)
        keyed = {"name": "keyed", "url": up.url("/v1"), "api_key": CONFIGURED_KEY,
                 "models": ["remote-model"]}
        unkeyed = {"name": "plain", "url": up.url("/v1"), "models": ["remote-model"]}
        profile = [{"name": "team", "key": PROFILE_KEY, "chain": ["keyed"]}]
        cases = [
            ("keys without profiles", dict(upstreams=[keyed]), {}, 1),
            ("keys with profiles", dict(upstreams=[keyed], api_key_profiles=profile),
             {"Authorization": "Bearer " + PROFILE_KEY}, 0),
            ("no keys", dict(upstreams=[unkeyed]), {}, 0),
            ("no upstreams", {}, {}, 0),
        ]
        for what, sections, headers, warnings in cases:
            with self.subTest(what):
                p = self.proxy(base_config(remote=up, **sections))
                # Served after start-up; everything logged before it is in by then (one stream).
                self.assertEqual(p.chat(chat(), headers).status, 200)
                p.wait_for_log(r"Chat completion request")
                lines = [line for line in p.logs() if "api_key_profiles is empty" in line]
                self.assertEqual(len(lines), warnings, p.log_text())
                for line in lines:
                    self.assertIn("WARN", line)
                    self.assertNotIn(CONFIGURED_KEY, line)


if __name__ == "__main__":
    unittest.main()
