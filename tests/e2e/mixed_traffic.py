"""A mixed sequence of requests with the figures each should leave: local, remote, bypass,
fallbacks of both kinds, failures of several kinds, streamed and not, two profiles, a model
nobody lists, and the same kinds through the Messages front door (to a Messages upstream as
they came, or translated). Shared by the metrics, route header and dashboard tests, which check
/metrics, x-kestorin-route and the page against /stats after it.

The fakes decide by the request's system message ("behave: <what>"), so one fake per upstream
serves every case; the remote fakes send rate-limit headers counting down, each in its API's
form.
"""

from __future__ import annotations

import threading
import time
from dataclasses import dataclass, field
from datetime import datetime, timezone

from kestorin_harness import (DropMidBody, Json, ResetMidStream, Sse, base_config, chat_completion,
                              closed_port, messages_answer, messages_events, sse_events, stream_deltas,
                              wait_until)

LOCAL_MODEL = "qwen2-vl-7b-instruct-q4_k_m"
SHELL_TEXT = "list the files here"        # SHELL at 0.80: fast-local at the default threshold
DESIGN_TEXT = "design a new module for the cache"   # ARCHITECTURE: remote
OVERFLOW_BODY = b'{"error":{"code":400,"message":"maximum context length exceeded"}}'
KEYS = {"editor": "key-editor", "ci": "key-ci"}
# Configured upstream keys: never in /stats, /metrics or the dashboard.
UPSTREAM_KEYS = ("sk-upstream", "sk-messages")
MESSAGES_MODEL = "claude-test"   # served by the Messages upstream
UNLISTED_MODEL = "my-finetune"   # listed by no upstream

REMOTE_JSON_USAGE = (10, 5)
REMOTE_STREAM_USAGE = (7, 3)
LOCAL_JSON_USAGE = (3, 2)
LOCAL_STREAM_USAGE = (4, 1)
# The Messages upstream's answers report cache reads too: every input token counts.
MESSAGES_JSON_USAGE = (9, 4)
MESSAGES_CACHE_READ = 5
MESSAGES_STREAM_USAGE = (11, 6)
RATE_LIMIT_REQUESTS = 500
RATE_LIMIT_TOKENS = 30000
MESSAGES_RATE_LIMIT_REQUESTS = 50
MESSAGES_RATE_LIMIT_TOKENS = 40000
# The Messages API's resets are date-times: the request budget's a minute and a half ahead, the
# token budget's already past (read as "now").
MESSAGES_REQUESTS_RESET_IN = 90
MESSAGES_TOKENS_RESET = "2000-01-01T00:00:00Z"


@dataclass
class Call:
    """One request and what it should leave behind."""
    name: str
    model: str
    text: str
    behave: str = ""
    stream: bool = False
    door: str = "chat"                # or "messages"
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
        body = {"model": self.model}
        if self.door == "messages":
            body["max_tokens"] = 64
            if self.behave:
                body["system"] = "behave: " + self.behave
        elif self.behave:
            messages.insert(0, {"role": "system", "content": "behave: " + self.behave})
        body["messages"] = messages
        if self.stream:
            body["stream"] = True
        return body

    def headers(self) -> dict:
        # The Messages door takes its API's key header; the chat door a bearer token.
        key_header, prefix = ("x-api-key", "") if self.door == "messages" else ("Authorization", "Bearer ")
        headers = {}
        if self.profile:
            headers[key_header] = prefix + KEYS[self.profile]
        elif self.route is None:
            headers[key_header] = prefix + "not-a-key"
        if self.bypass:
            headers["x-kestorin-bypass"] = "true"
        return headers

    def send(self, proxy):
        """The answer, read whole (a StreamReply for a stream)."""
        path = "/v1/messages" if self.door == "messages" else "/v1/chat/completions"
        if self.stream:
            with proxy.open_stream(self.body(), self.headers(), path=path) as conn:
                return conn.read_stream()
        return proxy.request("POST", path, self.body(), self.headers())

    def model_label(self) -> str:
        if self.route == "local":
            return LOCAL_MODEL
        return self.model if self.model in LISTED_MODELS else "other"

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
    Call("remote, a model nobody lists", UNLISTED_MODEL, DESIGN_TEXT, route="remote", tokens=REMOTE_JSON_USAGE),
    Call("messages: remote, as it came", MESSAGES_MODEL, DESIGN_TEXT, door="messages", route="remote",
         tokens=(MESSAGES_JSON_USAGE[0] + MESSAGES_CACHE_READ, MESSAGES_JSON_USAGE[1])),
    Call("messages: remote stream, as it came", MESSAGES_MODEL, DESIGN_TEXT, door="messages", stream=True,
         profile="ci", route="remote", tokens=MESSAGES_STREAM_USAGE),
    Call("messages: remote stream, translated", "gpt-4o", DESIGN_TEXT, door="messages", stream=True,
         route="remote", tokens=REMOTE_STREAM_USAGE),
    # The translation ends the client's stream with an error event: the upstream still failed.
    Call("messages: translated stream broken mid-way", "gpt-4o", DESIGN_TEXT, door="messages", behave="break",
         stream=True, route="remote", failures=[("openai", "mid-stream")]),
    Call("messages: fast local", MESSAGES_MODEL, SHELL_TEXT, door="messages", route="local",
         tokens=LOCAL_JSON_USAGE),
    Call("messages: local stream", MESSAGES_MODEL, SHELL_TEXT, door="messages", stream=True, route="local",
         tokens=LOCAL_STREAM_USAGE),
    Call("messages: local answer broken, fallback", MESSAGES_MODEL, SHELL_TEXT, door="messages", behave="drop",
         route="fallback", tokens=(MESSAGES_JSON_USAGE[0] + MESSAGES_CACHE_READ, MESSAGES_JSON_USAGE[1]),
         failures=[("local", "mid-body")], fallback="local-failed"),
    Call("messages: unknown key", MESSAGES_MODEL, DESIGN_TEXT, door="messages", profile=None, route=None,
         status=401),
]


def behaviour_of(req):
    body = req.json or {}
    for m in body.get("messages", []):
        if m.get("role") == "system" and str(m.get("content", "")).startswith("behave: "):
            return m["content"][len("behave: "):]
    return ""


class CountedAnswers:
    """A fake's count of its answers (it answers from a thread per connection)."""

    def __init__(self):
        self.answers = 0
        self._lock = threading.Lock()

    def count(self) -> int:
        with self._lock:
            self.answers += 1
            return self.answers


class RemoteFake(CountedAnswers):
    """The chat-completions upstream's answers, with rate-limit headers counting down per answer."""

    def rate_headers(self):
        n = self.count()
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


class MessagesFake(CountedAnswers):
    """The Messages upstream's answers, with that API's rate-limit headers counting down."""

    requests_reset_at = None   # the last request-budget reset sent, in Unix seconds

    def rate_headers(self):
        n = self.count()
        reset = int(time.time()) + MESSAGES_REQUESTS_RESET_IN
        self.requests_reset_at = reset
        return [("anthropic-ratelimit-requests-limit", str(MESSAGES_RATE_LIMIT_REQUESTS)),
                ("anthropic-ratelimit-requests-remaining", str(MESSAGES_RATE_LIMIT_REQUESTS - n)),
                ("anthropic-ratelimit-requests-reset",
                 datetime.fromtimestamp(reset, timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")),
                ("anthropic-ratelimit-tokens-limit", str(MESSAGES_RATE_LIMIT_TOKENS)),
                ("anthropic-ratelimit-tokens-remaining", str(MESSAGES_RATE_LIMIT_TOKENS - 20 * n)),
                ("anthropic-ratelimit-tokens-reset", MESSAGES_TOKENS_RESET)]

    def __call__(self, req):
        body = req.json or {}
        model = body.get("model", "")
        if body.get("stream"):
            return Sse(messages_events(model, [("text", ["Hel", "lo"])], *MESSAGES_STREAM_USAGE),
                       headers=self.rate_headers())
        return Json(200, messages_answer(model, "hello", *MESSAGES_JSON_USAGE,
                                         cache_read_input_tokens=MESSAGES_CACHE_READ), headers=self.rate_headers())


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


@dataclass
class Fakes:
    """The upstreams of a test case, answering as the calls above expect."""
    remote: object       # chat-completions, "openai"
    messages: object     # Messages API, "anthropic"
    local: object        # the local LLM
    remote_answers: RemoteFake
    messages_answers: MessagesFake


def start_fakes(test) -> Fakes:
    remote_answers, messages_answers = RemoteFake(), MessagesFake()
    remote, messages, local = test.upstream(), test.upstream(), test.upstream()
    remote.set_handler(remote_answers)
    messages.set_handler(messages_answers)
    local.set_handler(local_answer)
    return Fakes(remote, messages, local, remote_answers, messages_answers)


def traffic_config(fakes: Fakes, **sections) -> dict:
    """Three upstreams (one unreachable, one speaking the Messages API) and two profiles whose
    chains reach them all."""
    chain = ["openai", "broken", "anthropic"]
    return base_config(remote=fakes.remote, local=fakes.local, upstreams=[
        {"name": "openai", "url": fakes.remote.url("/v1"), "api_key": UPSTREAM_KEYS[0],
         "models": ["gpt-4o", "gpt-4o-mini"]},
        {"name": "broken", "url": f"http://127.0.0.1:{closed_port()}/v1", "models": ["gpt-broken"]},
        {"name": "anthropic", "url": fakes.messages.url("/v1"), "api": "messages", "api_key": UPSTREAM_KEYS[1],
         "models": [MESSAGES_MODEL]},
    ], api_key_profiles=[{"name": name, "key": key, "chain": chain} for name, key in KEYS.items()],
        **sections)


# The model names of traffic_config: labels of their own; any other is "other".
LISTED_MODELS = {LOCAL_MODEL, "gpt-4o", "gpt-4o-mini", "gpt-broken", MESSAGES_MODEL}


def send_all(test, proxy, calls=CALLS):
    """Sends each call in turn and checks the status the client sees."""
    for call in calls:
        reply = call.send(proxy)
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
