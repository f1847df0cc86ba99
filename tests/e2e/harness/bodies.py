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


def messages_answer(model: str, content: list | str, input_tokens: int = 0, output_tokens: int = 0,
                    stop_reason: str = "end_turn", id: str = "msg_test", **usage) -> dict:
    """A Messages API answer; a str content is one text block. Extra usage figures by keyword."""
    blocks = [{"type": "text", "text": content}] if isinstance(content, str) else content
    return {"id": id, "type": "message", "role": "assistant", "model": model, "content": blocks,
            "stop_reason": stop_reason, "stop_sequence": None,
            "usage": {"input_tokens": input_tokens, "output_tokens": output_tokens, **usage}}


def messages_events(model: str, blocks: list, input_tokens: int = 0, output_tokens: int = 0,
                    stop_reason: str = "end_turn", id: str = "msg_test") -> list[bytes]:
    """A Messages event stream, one SSE event per item. blocks: ("text", [pieces]) or
    ("tool_use", id, name, [partial_json pieces])."""
    def event(name, data):
        return b"event: " + name.encode() + b"\ndata: " + json.dumps(data, separators=(",", ":")).encode() + b"\n\n"
    out = [event("message_start", {"type": "message_start", "message": {
        "id": id, "type": "message", "role": "assistant", "model": model, "content": [],
        "stop_reason": None, "stop_sequence": None,
        "usage": {"input_tokens": input_tokens, "output_tokens": 1}}}),
        event("ping", {"type": "ping"})]
    for index, block in enumerate(blocks):
        if block[0] == "text":
            start, deltas = {"type": "text", "text": ""}, [{"type": "text_delta", "text": p} for p in block[1]]
        else:
            start = {"type": "tool_use", "id": block[1], "name": block[2], "input": {}}
            deltas = [{"type": "input_json_delta", "partial_json": p} for p in block[3]]
        out.append(event("content_block_start", {"type": "content_block_start", "index": index,
                                                 "content_block": start}))
        out += [event("content_block_delta", {"type": "content_block_delta", "index": index, "delta": d})
                for d in deltas]
        out.append(event("content_block_stop", {"type": "content_block_stop", "index": index}))
    out.append(event("message_delta", {"type": "message_delta",
                                       "delta": {"stop_reason": stop_reason, "stop_sequence": None},
                                       "usage": {"output_tokens": output_tokens}}))
    out.append(event("message_stop", {"type": "message_stop"}))
    return out


def tool_call_deltas(model: str, call_id: str, name: str, fragments: list[str]) -> list[dict]:
    """Streaming chunks of one tool call: id and name first, then the arguments in fragments,
    then the tool_calls finish."""
    def chunk(delta, finish=None):
        return {"id": "chatcmpl-tool", "object": "chat.completion.chunk", "created": 1700000000, "model": model,
                "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}
    out = [chunk({"role": "assistant", "tool_calls": [{"index": 0, "id": call_id, "type": "function",
                                                       "function": {"name": name, "arguments": ""}}]})]
    out += [chunk({"tool_calls": [{"index": 0, "function": {"arguments": f}}]}) for f in fragments]
    out.append(chunk({}, "tool_calls"))
    return out
