"""Chat-completion bodies the fakes answer with: whole answers and streamed events."""

from __future__ import annotations

import json
from typing import Iterable


def chat_completion(model: str, content: str, prompt_tokens: int | None = None,
                    completion_tokens: int | None = None, id: str = "chatcmpl-test") -> dict:
    body = {
        "id": id,
        "object": "chat.completion",
        "created": 1700000000,
        "model": model,
        "choices": [{
            "index": 0,
            "message": {"role": "assistant", "content": content},
            "finish_reason": "stop",
        }],
    }
    if prompt_tokens is not None or completion_tokens is not None:
        p, c = prompt_tokens or 0, completion_tokens or 0
        body["usage"] = {"prompt_tokens": p, "completion_tokens": c, "total_tokens": p + c}
    return body


def tool_call_completion(model: str, usage: dict | None = None) -> dict:
    """An answer that calls get_weather, as a client's tool round trip starts."""
    body = chat_completion(model, "")
    message = body["choices"][0]["message"]
    message["content"] = None
    message["tool_calls"] = [{"id": "call_w1", "type": "function", "function": {
        "name": "get_weather", "arguments": '{"city":"Oslo","unit":"c"}'}}]
    body["choices"][0]["finish_reason"] = "tool_calls"
    if usage is not None:
        body["usage"] = usage
    return body


def chat_completion_json(model: str, content: str, prompt_tokens: int | None = None,
                         completion_tokens: int | None = None) -> bytes:
    return json.dumps(chat_completion(model, content, prompt_tokens, completion_tokens),
                      separators=(",", ":")).encode()


def stream_deltas(model: str, pieces: Iterable[str], id: str = "chatcmpl-test") -> list[dict]:
    """Streaming chunk objects: one content delta per piece, then a finish chunk."""
    out = []
    for i, piece in enumerate(pieces):
        delta = {"content": piece}
        if i == 0:
            delta = {"role": "assistant", "content": piece}
        out.append({"id": id, "object": "chat.completion.chunk", "created": 1700000000,
                    "model": model,
                    "choices": [{"index": 0, "delta": delta, "finish_reason": None}]})
    out.append({"id": id, "object": "chat.completion.chunk", "created": 1700000000,
                "model": model, "choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]})
    return out


def sse_events(events: Iterable[dict], with_usage: tuple[int, int] | None = None,
               done: bool = True, crlf: bool = False) -> list[bytes]:
    """One SSE event (b"data: {...}\\n\\n") per dict; optional usage event and [DONE]."""
    nl = b"\r\n" if crlf else b"\n"
    payloads = [json.dumps(e, separators=(",", ":")).encode() for e in events]
    if with_usage is not None:
        p, c = with_usage
        payloads.append(json.dumps({"object": "chat.completion.chunk", "choices": [],
                                    "usage": {"prompt_tokens": p, "completion_tokens": c,
                                              "total_tokens": p + c}},
                                   separators=(",", ":")).encode())
    if done:
        payloads.append(b"[DONE]")
    return [b"data: " + p + nl + nl for p in payloads]
