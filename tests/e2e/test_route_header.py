"""server.explain_route: the x-kestorin-route header on every chat answer, streamed or not, and
on every route the proxy serves itself; and none of it when the setting is off (the default)."""

import json

from kestorin_harness import (HarnessTestCase, Json, base_config, chat_completion, closed_port, messages_answer,
                              require_h2_curl)
from mixed_traffic import CALLS, LOCAL_MODEL, SHELL_TEXT, start_fakes, traffic_config
from prometheus_text import scrape, series

ARCHITECTURE = "intent=ARCHITECTURE; confidence=0.70"
SHELL = "intent=SHELL; confidence=0.80"

EXPECTED = {
    "remote": f"remote; upstream=openai; {ARCHITECTURE}",
    "remote, other profile and model": f"remote; upstream=openai; {ARCHITECTURE}",
    "fast local": f"local; {SHELL}",
    "explicit local": "local; model=explicit",
    "local answer broken, fallback": f"remote; upstream=openai; fallback=local-failed; {SHELL}",
    "bypass": "remote; upstream=openai; bypass=header",
    "remote stream": f"remote; upstream=openai; {ARCHITECTURE}",
    "local stream": f"local; {SHELL}",
    "local overflow, streamed fallback": f"remote; upstream=openai; fallback=local-overflow; {SHELL}",
    "upstream unreachable": f"remote; upstream=broken; {ARCHITECTURE}; failed=connect",
    "upstream answers 503": f"remote; upstream=openai; {ARCHITECTURE}",
    "stream broken mid-way": f"remote; upstream=openai; {ARCHITECTURE}",
    "unknown key": "none; refused=key",
    # Never the name the client sent: the configured upstream it went to.
    "remote, a model nobody lists": f"remote; upstream=openai; {ARCHITECTURE}",
    "messages: remote, as it came": f"remote; upstream=anthropic; {ARCHITECTURE}",
    "messages: remote stream, as it came": f"remote; upstream=anthropic; {ARCHITECTURE}",
    "messages: remote stream, translated": f"remote; upstream=openai; {ARCHITECTURE}",
    "messages: translated stream broken mid-way": f"remote; upstream=openai; {ARCHITECTURE}",
    "messages: fast local": f"local; {SHELL}",
    "messages: local stream": f"local; {SHELL}",
    "messages: local answer broken, fallback": f"remote; upstream=anthropic; fallback=local-failed; {SHELL}",
    "messages: unknown key": "none; refused=key",
}
ENDPOINTS = {"/stats": "stats", "/health": "health", "/v1/models": "models", "/metrics": "metrics",
             "/dashboard": "dashboard"}
EDITOR = {"Authorization": "Bearer key-editor"}


class ExplainRoute(HarnessTestCase):
    def start(self, explain):
        sections = {"server": {"explain_route": True}} if explain else {}
        return self.proxy(traffic_config(start_fakes(self), **sections))

    def assert_explained(self, reply, expected, what):
        self.assertEqual(reply.header_values("x-kestorin-route"), [expected], what)
        self.assertEqual(reply.header("access-control-expose-headers"), "x-kestorin-route", what)

    def test_every_chat_answer_says_its_route(self):
        p = self.start(True)
        self.assertEqual(set(EXPECTED), {c.name for c in CALLS})
        for call in CALLS:
            reply = call.send(p)
            self.assertEqual(reply.status, call.status, call.name)
            self.assert_explained(reply, EXPECTED[call.name], call.name)

    def test_answers_before_any_plan(self):
        p = self.start(True)
        body = {"model": "gpt-4o", "messages": [{"role": "user", "content": SHELL_TEXT}]}
        refused = [
            ("no JSON content type", p.request("POST", "/v1/chat/completions", b"{}", {**EDITOR, "Content-Type": "text/plain"})),
            ("not JSON", p.request("POST", "/v1/chat/completions", b"{", {**EDITOR, "Content-Type": "application/json"})),
            ("not a chat request", p.request("POST", "/v1/chat/completions", b'{"model":1}',
                                             {**EDITOR, "Content-Type": "application/json"})),
            ("no key", p.chat(body)),
        ]
        for what, reply in refused:
            self.assertIn(reply.status, (400, 401, 415, 422), what)
            self.assert_explained(reply, "none; refused=key" if reply.status == 401 else "none; refused=request", what)

    def test_nothing_fits_the_local_budget(self):
        p = self.start(True)
        body = {"model": "gpt-4o", "messages": [{"role": "user", "content": "list the files " + "x" * 20000}]}
        self.assert_explained(p.chat(body, EDITOR), f"remote; upstream=openai; {SHELL}; local=over-budget", "over budget")

    def test_the_proxys_own_routes(self):
        p = self.start(True)
        for path, name in ENDPOINTS.items():
            for method in ("GET", "POST"):
                reply = p.request(method, path)
                self.assertEqual(reply.status, 200, path)
                self.assert_explained(reply, f"proxy; endpoint={name}", f"{method} {path}")
        # Not a route, and the preflight of any: nothing to explain.
        self.assertEqual(p.request("GET", "/nowhere").header_values("x-kestorin-route"), [])
        self.assertEqual(p.request("OPTIONS", "/stats").header_values("x-kestorin-route"), [])

    def test_over_http2_too(self):
        require_h2_curl()
        p = self.start(True)
        reply = p.h2_request("POST", "/v1/chat/completions",
                             {"model": "gpt-4o", "messages": [{"role": "user", "content": SHELL_TEXT}]},
                             {**EDITOR, "content-type": "application/json"})
        self.assertEqual(reply.status, 200)
        self.assert_explained(reply, f"local; {SHELL}", "HTTP/2")

    def test_off_by_default(self):
        p = self.start(False)
        replies = [(c.name, c.send(p)) for c in CALLS]
        replies += [(path, p.request("GET", path)) for path in ENDPOINTS]
        for what, reply in replies:
            self.assertEqual(reply.header_values("x-kestorin-route"), [], what)
            self.assertEqual(reply.header_values("access-control-expose-headers"), [], what)


class MessagesDoor(HarnessTestCase):
    """The Messages front door: the same trace, so the same header and the same metrics."""

    def test_messages_answers_say_their_route_and_count_in_the_metrics(self):
        anthropic = self.upstream()
        anthropic.set_handler(lambda req: Json(200, {"input_tokens": 42}) if req.path.endswith("/count_tokens")
                              else Json(200, messages_answer("claude-test", "hi", 9, 4)))
        local = self.upstream(Json(200, chat_completion(LOCAL_MODEL, "ls", 3, 2)))
        p = self.proxy(base_config(local=local, server={"explain_route": True}, upstreams=[
            {"name": "anthropic", "url": anthropic.url("/v1"), "api": "messages", "models": ["claude-test"]},
            {"name": "gone", "url": f"http://127.0.0.1:{closed_port()}/v1", "api": "messages",
             "models": ["claude-gone"]}]))

        def post(path, text, content_type="application/json", model="claude-test"):
            body = {"model": model, "max_tokens": 16, "messages": [{"role": "user", "content": text}]}
            return p.request("POST", path, json.dumps(body).encode(), {"Content-Type": content_type})

        cases = [
            ("fast local", post("/v1/messages", SHELL_TEXT), 200, f"local; {SHELL}"),
            ("remote, native", post("/v1/messages", "design a new module for the cache"), 200,
             f"remote; upstream=anthropic; {ARCHITECTURE}"),
            ("not JSON", post("/v1/messages", SHELL_TEXT, "text/plain"), 415, "none; refused=request"),
            ("count_tokens forwarded", post("/v1/messages/count_tokens", SHELL_TEXT), 200,
             "remote; upstream=anthropic; endpoint=count_tokens"),
            ("count_tokens estimated", post("/v1/messages/count_tokens", SHELL_TEXT, model=LOCAL_MODEL), 200,
             "proxy; endpoint=count_tokens"),
            ("count_tokens, its upstream unreachable", post("/v1/messages/count_tokens", SHELL_TEXT,
                                                              model="claude-gone"), 502,
             "remote; upstream=gone; endpoint=count_tokens; failed=connect"),
        ]
        for what, reply, status, explanation in cases:
            self.assertEqual(reply.status, status, (what, reply.body))
            self.assertEqual(reply.header_values("x-kestorin-route"), [explanation], what)

        _, families = scrape(self, p)
        self.assertEqual(series(families, "kestorin_requests_total"), {
            ("local", "false", LOCAL_MODEL, ""): 1, ("remote", "false", "claude-test", ""): 1})
        self.assertEqual(series(families, "kestorin_input_tokens_total"), {
            ("local", "false", LOCAL_MODEL, ""): 3, ("remote", "false", "claude-test", ""): 9})
