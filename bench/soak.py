#!/usr/bin/env python3
"""Soak: waves of concurrent streams whose clients leave at random points, against the built
binary and an asyncio fake backend on 127.0.0.1. After each wave it prints the proxy's
descriptors and resident memory; at the end it checks that descriptors came back to the idle
count, no backend transfer is left open and the counters add up. Bounded by --rounds and
--max-seconds; exits 1 when a check fails.

    KESTORIN_BIN=build/kestorin bench/soak.py --rounds 20 --streams 300
"""

import argparse
import asyncio
import contextlib
import os
import random
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

from kestorin_harness import Proxy, base_config  # noqa: E402
from test_load import (STREAM_INTERVAL, AsyncSseBackend, StreamWave,  # noqa: E402
                       ensure_own_fd_limit, proxy_fds, settled_fds, stream_chunks,
                       wait_backend_idle)


def rss_kib(pid: int) -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def describe_fds(pid: int) -> str:
    """The proxy's descriptors, and its TCP sockets with their states (ss), for a leak hunt."""
    lines = []
    for fd in sorted(os.listdir(f"/proc/{pid}/fd"), key=int):
        with contextlib.suppress(OSError):
            lines.append(f"  fd {fd} -> {os.readlink(f'/proc/{pid}/fd/{fd}')}")
    with contextlib.suppress(OSError, subprocess.SubprocessError):
        ss = subprocess.run(["ss", "-tanpe"], capture_output=True, text=True, timeout=10)
        lines += ["  " + line for line in ss.stdout.splitlines() if f"pid={pid}," in line]
    return "\n".join(lines)


async def soak(args) -> list[str]:
    rng = random.Random(args.seed)
    chunks = stream_chunks()
    backend = AsyncSseBackend(chunks, STREAM_INTERVAL, {})
    await backend.start()
    p = await asyncio.to_thread(Proxy, base_config(
        remote=backend.url("/v1"), server={"upstream_timeout_secs": 60}))
    failures, accepted, first, waves = [], 0, 0, []
    try:
        warmup = StreamWave(rng, 1, first, len(chunks), kinds=["complete"])
        await warmup.run(p.port, backend, 30)
        first, accepted = 1, 1
        idle = await asyncio.to_thread(settled_fds, p)
        print(f"idle: fds={idle} rss={rss_kib(p.proc.pid)}KiB", flush=True)
        started = time.monotonic()
        for round_no in range(1, args.rounds + 1):
            if time.monotonic() - started > args.max_seconds:
                print(f"stopping after {round_no - 1} rounds: --max-seconds reached")
                break
            t0 = time.monotonic()
            kinds = [args.only] * args.streams if args.only else None
            wave = StreamWave(rng, args.streams, first, len(chunks), kinds=kinds)
            waves.append(wave)
            first += args.streams
            accepted += args.streams - len(wave.of_kind("partial"))
            await wave.run(p.port, backend, 120)
            await wait_backend_idle(backend)
            print(f"round {round_no}: {time.monotonic() - t0:.1f}s fds={proxy_fds(p)} "
                  f"rss={rss_kib(p.proc.pid)}KiB", flush=True)
        final = await asyncio.to_thread(settled_fds, p, 0.5, 30.0)
        stats = await asyncio.to_thread(p.stats)
        if final != idle:
            failures.append(f"descriptors: idle {idle}, after the soak {final}:\n"
                            + describe_fds(p.proc.pid))
            by_port = {w.ports[i]: (i, w) for w in waves for i in w.ports}
            for port in re.findall(r"127\.0\.0\.1:\d+ +127\.0\.0\.1:(\d+)", failures[-1]):
                if int(port) in by_port:
                    i, w = by_port[int(port)]
                    kind, status, body, complete = w.results[i]
                    failures.append(f"client {i} on port {port}: kind={kind} reset={w.resets[i]} "
                                    f"plan={w.plan.get(i)} stop_at={w.stop_at.get(i)} "
                                    f"status={status} bytes={len(body)} complete={complete} "
                                    f"backend={backend.outcomes.get(i)} "
                                    f"sent={backend.events_sent.get(i)}")
        if stats["requests_processed"] != accepted:
            failures.append(f"requests_processed {stats['requests_processed']} != {accepted}")
        if stats["remote"]["stream_requests"] != accepted:
            failures.append(f"stream_requests {stats['remote']['stream_requests']} != {accepted}")
        if stats["remote"]["stream_mid_errors"]:
            failures.append(f"stream_mid_errors {stats['remote']['stream_mid_errors']}")
        if backend.errors:
            failures.append(f"backend errors: {backend.errors[:3]}")
        print(f"done: requests_processed={stats['requests_processed']} accepted={accepted} "
              f"fds={final} rss={rss_kib(p.proc.pid)}KiB")
    finally:
        await asyncio.to_thread(p.stop)
        await backend.stop()
    return failures


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--streams", type=int, default=200, help="concurrent clients per round")
    parser.add_argument("--max-seconds", type=float, default=300.0)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--only", choices=["partial", "early", "stall", "mid", "complete"],
                        help="every client of this kind instead of the usual mix")
    args = parser.parse_args()
    if not os.environ.get("KESTORIN_BIN"):
        print("set KESTORIN_BIN to the built binary", file=sys.stderr)
        return 2
    ensure_own_fd_limit(4 * args.streams + 512)
    failures = asyncio.run(soak(args))
    for f in failures:
        print("FAIL: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
