#!/usr/bin/env python3
"""CPU time a server spends per streamed answer (standard library only).

  stream_cpu.py ROUNDS STREAMS CONCURRENCY NAME=PORT,PATH,PID[+PID...] ...
      Per round, for each target in turn: STREAMS streams, CONCURRENCY at a time, each on a
      fresh connection (the mock's default answer: 40 content events, the usage event,
      [DONE]); the CPU time the target's processes spent meanwhile (all their threads, from
      /proc/PID/task/*/schedstat, in ns) divided by the streams. Prints per target the median
      over the rounds in microseconds, and each target's ratio to the first.
PATH /v1/messages sends a Messages API request; any other path a chat-completions one.
"""

import asyncio
import glob
import json
import statistics
import sys
import time


def body_for(path: str) -> bytes:
    if path.startswith("/v1/messages"):
        doc = {"model": "gpt-4o", "max_tokens": 1024, "stream": True,
               "messages": [{"role": "user", "content": "hello there"}]}
    else:
        doc = {"model": "gpt-4o", "stream": True, "messages": [{"role": "user", "content": "hello there"}]}
    return json.dumps(doc).encode()


def cpu_ns(pids) -> int:
    total = 0
    for pid in pids:
        for stat in glob.glob(f"/proc/{pid}/task/*/schedstat"):
            try:
                with open(stat) as f:
                    total += int(f.read().split()[0])
            except (OSError, ValueError, IndexError):
                pass  # a thread that ended meanwhile
    return total


async def one_stream(port: int, request: bytes) -> int:
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    try:
        writer.write(request)
        await writer.drain()
        data = await reader.read()  # Connection: close: the whole answer
        if b" 200 " not in data[:16] or (b"[DONE]" not in data and b"message_stop" not in data):
            raise RuntimeError(f"bad answer: {data[:200]!r}")
        return len(data)
    finally:
        writer.close()


async def run(port: int, path: str, streams: int, concurrency: int) -> float:
    body = body_for(path)
    request = (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/json\r\n"
               f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode() + body
    left = streams

    async def worker():
        nonlocal left
        while left > 0:
            left -= 1
            await one_stream(port, request)
    start = time.perf_counter()
    await asyncio.gather(*(worker() for _ in range(concurrency)))
    return time.perf_counter() - start


def main():
    rounds, streams, concurrency = (int(a) for a in sys.argv[1:4])
    targets = []
    for spec in sys.argv[4:]:
        name, rest = spec.split("=", 1)
        port, path, pids = rest.split(",")
        targets.append((name, int(port), path, [int(p) for p in pids.split("+")]))
    per_stream = {name: [] for name, *_ in targets}
    for _ in range(rounds):
        for name, port, path, pids in targets:
            before = cpu_ns(pids)
            asyncio.run(run(port, path, streams, concurrency))
            per_stream[name].append((cpu_ns(pids) - before) / streams / 1000)
    first = statistics.median(per_stream[targets[0][0]])
    for name, *_ in targets:
        med = statistics.median(per_stream[name])
        rounds_text = " ".join(f"{v:.1f}" for v in per_stream[name])
        print(f"{name:>18}: {med:8.1f} us CPU per stream (rounds: {rounds_text}), x{med / first:.3f} of {targets[0][0]}")


if __name__ == "__main__":
    main()
