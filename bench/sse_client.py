#!/usr/bin/env python3
"""Streaming benchmark client (standard library only).

  sse_client.py latency NAME=PORT[,NAME=PORT...] REPS EVENTS GAP_MS
      REPS sequential streams per target, each on a fresh connection, the targets taken in
      turn (a slow stretch of a shared machine then hits every target alike); prints per
      target the median and p95 of the time to the first body byte and of the total time,
      in milliseconds.
  sse_client.py load PORT STREAMS EVENTS GAP_MS
      STREAMS concurrent streams; checks that every stream delivers events 0..EVENTS-1 in
      order and ends with [DONE]; prints the events lost and the streams that failed.
"""

import asyncio
import json
import statistics
import sys
import time

PATH = "/v1/chat/completions"


def request_bytes(port: int, events: int, gap_ms: float) -> bytes:
    body = json.dumps({"model": "gpt-4o", "stream": True,
                       "messages": [{"role": "user", "content": "hello there"}],
                       "x_bench": {"events": events, "gap_ms": gap_ms}}).encode()
    return (f"POST {PATH} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
            f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
            f"Connection: close\r\n\r\n").encode() + body


async def read_body(reader: asyncio.StreamReader, on_first_byte=None):
    """Yields the body pieces of a chunked (or close-delimited) response."""
    head = await reader.readuntil(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    if status != 200:
        raise RuntimeError(f"status {status}")
    chunked = b"chunked" in head.lower()
    first = True
    while True:
        if chunked:
            size = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
            if size == 0:
                return
            data = await reader.readexactly(size + 2)
            data = data[:-2]
        else:
            data = await reader.read(65536)
            if not data:
                return
        if first and on_first_byte:
            on_first_byte()
            first = False
        yield data


async def one_stream(port: int, events: int, gap_ms: float, timing: bool = False):
    """(events received in order, saw [DONE], ttfb, total)."""
    start = time.perf_counter()
    ttfb = [None]
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    try:
        writer.write(request_bytes(port, events, gap_ms))
        await writer.drain()
        expected, done, buf = 0, False, b""

        def mark():
            ttfb[0] = time.perf_counter() - start
        async for piece in read_body(reader, mark):
            buf += piece
            *lines, buf = buf.split(b"\n")
            for line in lines:
                if not line.startswith(b"data:"):
                    continue
                payload = line[5:].strip()
                if payload == b"[DONE]":
                    done = True
                    continue
                seq = json.loads(payload).get("seq")
                if seq is not None:
                    if seq != expected:
                        raise RuntimeError(f"event {seq} where {expected} was due")
                    expected += 1
        return expected, done, ttfb[0], time.perf_counter() - start
    finally:
        writer.close()


def pct(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(q * (len(values) - 1))))]


async def latency(targets, reps, events, gap_ms):
    ttfbs = {name: [] for name, _ in targets}
    totals = {name: [] for name, _ in targets}
    for _, port in targets:
        await one_stream(port, events, gap_ms)  # warm-up: connection pools, page cache
    for _ in range(reps):
        for name, port in targets:
            got, done, ttfb, total = await one_stream(port, events, gap_ms)
            if got != events or not done:
                raise RuntimeError(f"{name}: incomplete stream: {got}/{events} done={done}")
            ttfbs[name].append(ttfb * 1000)
            totals[name].append(total * 1000)
    for name, _ in targets:
        t, w = ttfbs[name], totals[name]
        print(f"{name:<9} ttfb_ms median={statistics.median(t):.2f} p95={pct(t, 0.95):.2f}  "
              f"total_ms median={statistics.median(w):.2f} p95={pct(w, 0.95):.2f}")


async def load(port, streams, events, gap_ms):
    async def guarded(i):
        # Spread the connects over the first ~0.5 s so the accept queue is not the test.
        await asyncio.sleep((i % 100) * 0.005)
        try:
            got, done, _, _ = await one_stream(port, events, gap_ms)
            return got, done, None
        except Exception as e:  # counted as lost events, reported below
            return 0, False, repr(e)
    start = time.perf_counter()
    results = await asyncio.gather(*(guarded(i) for i in range(streams)))
    elapsed = time.perf_counter() - start
    received = sum(r[0] for r in results)
    failed = [r for r in results if r[0] != events or not r[1]]
    print(f"streams={streams} events_expected={streams * events} events_received={received} "
          f"events_lost={streams * events - received} streams_failed={len(failed)} "
          f"wall_s={elapsed:.2f}")
    for r in failed[:3]:
        print(f"  failure: received={r[0]} done={r[1]} error={r[2]}")


if __name__ == "__main__":
    mode, where, n, events, gap = sys.argv[1], sys.argv[2], int(sys.argv[3]), \
        int(sys.argv[4]), float(sys.argv[5])
    if mode == "latency":
        targets = [(name, int(port)) for name, _, port in
                   (t.partition("=") for t in where.split(","))]
        asyncio.run(latency(targets, n, events, gap))
    else:
        asyncio.run(load(int(where), n, events, gap))
