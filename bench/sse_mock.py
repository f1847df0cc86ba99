#!/usr/bin/env python3
"""Mock chat-completions backend for the streaming benchmark: answers every POST with a
chunked event stream, one event per HTTP chunk.

The request body says how: {"x_bench": {"events": N, "gap_ms": G}} sends N content events
G ms apart (each carrying "seq"), then a usage event when stream_options.include_usage is
true, then [DONE]. Keep-alive; standard library only (asyncio).

Usage: sse_mock.py PORT
"""

import asyncio
import json
import sys


def event(obj) -> bytes:
    data = b"data: " + json.dumps(obj, separators=(",", ":")).encode() + b"\n\n"
    return b"%x\r\n%s\r\n" % (len(data), data)


DONE = b"data: [DONE]\n\n"
DONE_CHUNK = b"%x\r\n%s\r\n" % (len(DONE), DONE)


async def handle(reader: asyncio.StreamReader, writer: asyncio.StreamWriter):
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value.strip())
            body = json.loads(await reader.readexactly(length)) if length else {}
            plan = body.get("x_bench") or {}
            events, gap = int(plan.get("events", 40)), float(plan.get("gap_ms", 0)) / 1000
            usage = (body.get("stream_options") or {}).get("include_usage", False)
            writer.write(b"HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n"
                         b"x-ratelimit-remaining-requests: 4999\r\n"
                         b"transfer-encoding: chunked\r\n\r\n")
            for seq in range(events):
                if gap and seq:
                    await asyncio.sleep(gap)
                writer.write(event({"id": "chatcmpl-bench", "object": "chat.completion.chunk",
                                    "model": "gpt-4o", "seq": seq, "choices": [
                                        {"index": 0, "delta": {"content": " token"},
                                         "finish_reason": None}]}))
                await writer.drain()
            if usage:
                writer.write(event({"object": "chat.completion.chunk", "choices": [],
                                    "usage": {"prompt_tokens": 512, "completion_tokens": events,
                                              "total_tokens": 512 + events}}))
            writer.write(DONE_CHUNK + b"0\r\n\r\n")
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError, ValueError):
        pass
    finally:
        writer.close()


async def main(port: int):
    server = await asyncio.start_server(handle, "127.0.0.1", port, backlog=4096)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1])))
