"""A mixed sequence of chat requests with the figures each should leave: local, remote, bypass,
fallbacks of both kinds, failures of several kinds, streamed and not, two profiles. Shared by
the metrics and dashboard tests, which check /metrics and the page against /stats after it.

The fakes decide by the request's system message ("behave: <what>"), so one remote fake and
one local fake serve every case; the remote fake sends rate-limit headers counting down.
"""

from __future__ import annotations

import threading
from dataclasses import dataclass, field

from kestorin_harness import (DropMidBody, Json, ResetMidStream, Sse, base_config, chat_completion,
                              closed_port, sse_events, stream_deltas, wait_until)

LOCAL_MODEL = "qwen2-vl-7b-instruct-q4_k_m"
SHELL_TEXT = "list the files here"        # SHELL at 0.80: fast-local at the default threshold
DESIGN_TEXT = "design a new module for the cache"   # ARCHITECTURE: remote
OVERFLOW_BODY = b'{"error":{"code":400,"message":"maximum context length exceeded"}}'
KEYS = {"editor": "key-editor", "ci": "key-ci"}

REMOTE_JSON_USAGE = (10, 5)
REMOTE_STREAM_USAGE = (7, 3)
LOCAL_JSON_USAGE = (3, 2)
LOCAL_STREAM_USAGE = (4, 1)
RATE_LIMIT_REQUESTS = 500
RATE_LIMIT_TOKENS = 30000


@dataclass
class Call:
    """One request and what it should leave behind."""
    name: str
    model: str
    text: str
    behave: str = ""
    stream: bool = False
    profile: str | None = "editor"
    bypass: bool = False
    # Expected: the route that answers, the tokens it reports, the status the client sees.
    route: str | None = None          # None: refused before any plan (not counted)
    tokens: tuple[int, int] = (0, 0)
    status: int = 200
    failures: list[tuple[str, str]] = field(default_factory=list)   # (upstream, kind)
    fallback: str | None = None       # reason

    def body(self) -> dict:
        messages = [{"role": "user", "content": self.text}]
        if self.behave:
            messages.insert(0, {"role": "system", "content": "behave: " + self.behave})
        body = {"model": self.model, "messages": messages}
        if self.stream:
            body["stream"] = True
        return body

    def headers(self) -> dict:
        headers = {}
        if self.profile:
            headers["Authorization"] = "Bearer " + KEYS[self.profile]
        elif self.route is None:
            headers["Authorization"] = "Bearer not-a-key"
        if self.bypass:
            headers["x-kestorin-bypass"] = "true"
        return headers

    def model_label(self) -> str:
        return LOCAL_MODEL if self.route == "local" else self.model

    def profile_label(self) -> str:
        # As /stats keeps it: a local answer read whole counts for no profile.
        if self.route == "local" and not self.stream:
            return ""
        return self.profile or ""


CALLS = [
    Call("remote", "gpt-4o", DESIGN_TEXT, route="remote", tokens=REMOTE_JSON_USAGE),
    Call("remote, other profile and model", "gpt-4o-mini", DESIGN_TEXT, profile="ci", route="remote",
         tokens=REMOTE_JSON_USAGE),
    Call("fast local", "gpt-4o", SHELL_TEXT, route="local", tokens=LOCAL_JSON_USAGE),
    Call("explicit local", LOCAL_MODEL, DESIGN_TEXT, profile="ci", route="local", tokens=LOCAL_JSON_USAGE),
    Call("local answer broken, fallback", "gpt-4o", SHELL_TEXT, behave="drop", route="fallback",
         tokens=REMOTE_JSON_USAGE, failures=[("local", "mid-body")], fallback="local-failed"),
    Call("bypass", "gpt-4o", SHELL_TEXT, bypass=True, route="bypass", tokens=REMOTE_JSON_USAGE),
    Call("remote stream", "gpt-4o", DESIGN_TEXT, stream=True, route="remote", tokens=REMOTE_STREAM_USAGE),
    Call("local stream", "gpt-4o", SHELL_TEXT, stream=True, route="local", tokens=LOCAL_STREAM_USAGE),
    Call("local overflow, streamed fallback", "gpt-4o", SHELL_TEXT, behave="overflow", stream=True,
         route="fallback", tokens=REMOTE_STREAM_USAGE, failures=[("local", "4xx")], fallback="local-overflow"),
    Call("upstream unreachable", "gpt-broken", DESIGN_TEXT, profile="ci", route="remote", status=502,
         failures=[("broken", "connect")]),
    Call("upstream answers 503", "gpt-4o", DESIGN_TEXT, behave="503", route="remote", status=503,
         failures=[("openai", "5xx")]),
    Call("stream broken mid-way", "gpt-4o", DESIGN_TEXT, behave="break", stream=True, route="remote",
         failures=[("openai", "mid-stream")]),
    Call("unknown key", "gpt-4o", DESIGN_TEXT, profile=None, route=None, status=401),
]


def behaviour_of(req):
    body = req.json or {}
    for m in body.get("messages", []):
        if m.get("role") == "system" and str(m.get("content", "")).startswith("behave: "):
            return m["content"][len("behave: "):]
    return ""


class RemoteFake:
    """The remote upstream's answers, with rate-limit headers counting down per answer."""

    def __init__(self):
        self.answers = 0
        self._lock = threading.Lock()

    def rate_headers(self):
        with self._lock:
            self.answers += 1
            n = self.answers
        return [("x-ratelimit-limit-requests", str(RATE_LIMIT_REQUESTS)),
                ("x-ratelimit-remaining-requests", str(RATE_LIMIT_REQUESTS - n)),
                ("x-ratelimit-reset-requests", "1s"),
                ("x-ratelimit-limit-tokens", str(RATE_LIMIT_TOKENS)),
                ("x-ratelimit-remaining-tokens", str(RATE_LIMIT_TOKENS - 15 * n)),
                ("x-ratelimit-reset-tokens", "6m0s")]

    def __call__(self, req):
        body = req.json or {}
        model, behave = body.get("model", ""), behaviour_of(req)
        headers = self.rate_headers()
        if behave == "503":
            return Json(503, {"error": {"message": "overloaded"}}, headers=headers)
        if body.get("stream"):
            events = sse_events(stream_deltas(model, ["Hel", "lo"]), with_usage=REMOTE_STREAM_USAGE)
            if behave == "break":
                return ResetMidStream(events[:1], headers=headers)
            return Sse(events, headers=headers)
        return Json(200, chat_completion(model, "hello", *REMOTE_JSON_USAGE), headers=headers)


def local_answer(req):
    body = req.json or {}
    behave = behaviour_of(req)
    if behave == "drop":
        return DropMidBody(b'{"choices":[', 400)
    if behave == "overflow":
        return Json(400, OVERFLOW_BODY)
    if body.get("stream"):
        return Sse(sse_events(stream_deltas(LOCAL_MODEL, ["ls"]), with_usage=LOCAL_STREAM_USAGE))
    return Json(200, chat_completion(LOCAL_MODEL, "ls", *LOCAL_JSON_USAGE))


def traffic_config(remote, local, **sections) -> dict:
    """Two upstreams (one unreachable) and two profiles whose chains reach both."""
    chain = ["openai", "broken"]
    return base_config(remote=remote, local=local, upstreams=[
        {"name": "openai", "url": remote.url("/v1"), "api_key": "sk-upstream",
         "models": ["gpt-4o", "gpt-4o-mini"]},
        {"name": "broken", "url": f"http://127.0.0.1:{closed_port()}/v1", "models": ["gpt-broken"]},
    ], api_key_profiles=[{"name": name, "key": key, "chain": chain} for name, key in KEYS.items()],
        **sections)


def start_fakes(test):
    """The remote and local fakes of a test case, answering as the calls above expect."""
    remote_answers = RemoteFake()
    remote = test.upstream()
    remote.set_handler(remote_answers)
    local = test.upstream()
    local.set_handler(local_answer)
    return remote, local, remote_answers


def send_all(test, proxy, calls=CALLS):
    """Sends each call in turn and checks the status the client sees."""
    for call in calls:
        if call.stream:
            reply = proxy.stream_chat(call.body(), call.headers())
        else:
            reply = proxy.chat(call.body(), call.headers())
        test.assertEqual(reply.status, call.status, f"{call.name}: {reply.body[:300]!r}")


def expected_series(calls=CALLS) -> dict:
    """(route, streamed, model, profile) -> [requests, input tokens, output tokens]."""
    out: dict = {}
    for c in calls:
        if c.route is None:
            continue
        key = (c.route, "true" if c.stream else "false", c.model_label(), c.profile_label())
        counts = out.setdefault(key, [0, 0, 0])
        counts[0] += 1
        counts[1] += c.tokens[0]
        counts[2] += c.tokens[1]
    return out


def quiet(proxy) -> dict:
    """/stats once nothing is in flight: a stream ends after its last byte reached the client."""
    return wait_until(lambda: (lambda s: s if s["proxy"]["in_flight"] == 0 else None)(proxy.stats()),
                      what="no request in flight")
