"""Many connections at once: thousands of idle and half-sent client connections, and hundreds
of concurrent streams whose clients leave at random points. Afterwards the proxy must still
answer, hold no more descriptors than when it was idle, have ended every backend transfer, and
its counters must add up."""

import asyncio
import contextlib
import json
import os
import random
import resource
import socket
import struct
import time
import unittest

from kestorin_harness import (LOOPBACK, HarnessTestCase, Json, base_config, chat_completion_json,
                              sse_events, stream_deltas, wait_until)

IDLE_CONNECTIONS = 2000
HALF_SENT_CONNECTIONS = 250
CONCURRENT_STREAMS = 500
STREAM_INTERVAL = 0.02
# The soft limit many systems start processes with; the proxy must lift its own.
COMMON_SOFT_LIMIT = 1024
SEED = int(os.environ.get("KESTORIN_LOAD_SEED", "20240601"))


# ---------------------------------------------------------------------------------------------
# Descriptors


def proxy_fds(p) -> int:
    return len(os.listdir(f"/proc/{p.proc.pid}/fd"))


def proxy_nofile(p) -> tuple[int, int]:
    with open(f"/proc/{p.proc.pid}/limits") as f:
        for line in f:
            if line.startswith("Max open files"):
                soft, hard = line.split()[3:5]
                return int(soft), int(hard)
    raise AssertionError("no open-files line in /proc/PID/limits")


def settled_fds(p, quiet: float = 0.3, timeout: float = 10.0) -> int:
    """The proxy's descriptor count once it has stopped changing for `quiet` seconds: what it
    holds when idle has no other sign (connections just left are closed a moment later)."""
    seen = {"count": proxy_fds(p), "since": time.monotonic()}

    def settled():
        count, now = proxy_fds(p), time.monotonic()
        if count != seen["count"]:
            seen.update(count=count, since=now)
        return now - seen["since"] >= quiet
    wait_until(settled, timeout, what="the proxy's descriptor count to stop changing", interval=0.05)
    return seen["count"]


def wait_for_fds(p, expected: int, timeout: float = 30.0):
    wait_until(lambda: proxy_fds(p) == expected, timeout,
               what=f"proxy descriptors back to {expected} (now {proxy_fds(p)})", interval=0.1)


def ensure_own_fd_limit(needed: int):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < needed:
        raise unittest.SkipTest(f"hard RLIMIT_NOFILE {hard} is below the {needed} this test needs")
    if soft != resource.RLIM_INFINITY and soft < needed:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


@contextlib.contextmanager
def children_start_with_soft_limit(limit: int):
    """Processes started inside inherit a soft RLIMIT_NOFILE of at most `limit`."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(soft, limit), hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def reset_close(sock: socket.socket):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


# ---------------------------------------------------------------------------------------------
# Idle and half-sent connections

CHAT_HEAD = (b"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
             b"Content-Type: application/json\r\n")
HALF_SENT = [
    b"GET /hea",                                                   # inside the request line
    b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n",               # head without its end
    CHAT_HEAD + b"Content-Length: 200\r\n\r\n{\"model\":\"m\",",   # body cut short
    CHAT_HEAD + b"Transfer-Encoding: chunked\r\n\r\n10\r\n{\"mo",   # chunked body cut short
    b"PRI * HTTP/2.0\r\n",                                         # inside the HTTP/2 preface
    b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",                           # preface, then no SETTINGS
]


class ManyConnections(HarnessTestCase):
    def test_thousands_of_idle_and_half_sent_connections_are_held_then_released(self):
        total = IDLE_CONNECTIONS + HALF_SENT_CONNECTIONS
        ensure_own_fd_limit(total + 512)
        # Connection: close, so no pooled backend connection stays behind after the one chat.
        remote = self.upstream(Json(200, chat_completion_json("remote-model", "hi"), close=True))
        with children_start_with_soft_limit(COMMON_SOFT_LIMIT):
            p = self.proxy(base_config(remote=remote))
        soft, hard = proxy_nofile(p)
        if hard < total + 100:
            self.skipTest(f"hard RLIMIT_NOFILE {hard} cannot hold {total} connections")
        self.assertEqual(soft, hard, "the proxy did not raise its own descriptor limit")
        idle = settled_fds(p)

        socks: list[socket.socket] = []
        self.addCleanup(lambda: [s.close() for s in socks])
        for _ in range(IDLE_CONNECTIONS):
            socks.append(socket.create_connection((LOOPBACK, p.port), timeout=10))
        wait_until(lambda: proxy_fds(p) >= idle + IDLE_CONNECTIONS, 30,
                   what="the proxy to accept every idle connection", interval=0.05)
        self.assertEqual(p.request("GET", "/health").status, 200)

        for i in range(HALF_SENT_CONNECTIONS):
            s = socket.create_connection((LOOPBACK, p.port), timeout=10)
            socks.append(s)
            s.sendall(HALF_SENT[i % len(HALF_SENT)])
        wait_until(lambda: proxy_fds(p) >= idle + total, 30,
                   what="the proxy to accept every half-sent connection", interval=0.05)
        self.assertEqual(p.request("GET", "/health").status, 200)
        reply = p.chat({"model": "remote-model", "messages": [{"role": "user", "content": "hi"}]})
        self.assertEqual(reply.status, 200, reply.body)
        # Nothing was dropped early: every connection is still held.
        self.assertGreaterEqual(proxy_fds(p), idle + total)

        # Half leave politely, half with a reset.
        for i, s in enumerate(socks):
            if i % 2:
                reset_close(s)
            else:
                s.close()
        socks.clear()
        wait_for_fds(p, idle)
        self.assertEqual(p.request("GET", "/health").status, 200)
        self.assertEqual(p.stats()["requests_processed"], 1)


# ---------------------------------------------------------------------------------------------
# Concurrent streams with clients leaving at random points


class AsyncSseBackend:
    """A backend on asyncio for hundreds of concurrent streams (the thread-per-connection fake
    would need a thread and a select() per stream).

    Each request's first user message names its client ("client-17"); plan[17] says how the
    answer goes: header_delay seconds before the head, stall_after events before waiting for
    the proxy to leave. Every answer carries Connection: close, so an open connection here is
    a transfer the proxy has neither finished nor cancelled."""

    def __init__(self, chunks: list[bytes], interval: float, plan: dict):
        self.chunks, self.interval, self.plan = chunks, interval, plan
        self.received: dict[int, asyncio.Event] = {}
        self.outcomes: dict[int, str] = {}
        self.events_sent: dict[int, int] = {}
        self.open = 0
        self.idle = asyncio.Event()  # set while no connection is open
        self.idle.set()
        self.errors: list[str] = []

    def received_event(self, client: int) -> asyncio.Event:
        return self.received.setdefault(client, asyncio.Event())

    async def start(self):
        self.server = await asyncio.start_server(self._serve, LOOPBACK, 0, backlog=1024)
        self.port = self.server.sockets[0].getsockname()[1]

    def url(self, path: str) -> str:
        return f"http://{LOOPBACK}:{self.port}{path}"

    async def stop(self):
        self.server.close()
        await self.server.wait_closed()

    async def _serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter):
        self.open += 1
        self.idle.clear()
        client = None
        gone = asyncio.Event()
        watcher = None
        try:
            head = await reader.readuntil(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            body = json.loads(await reader.readexactly(length))
            client = int(body["messages"][0]["content"].split("-")[1])
            plan = self.plan.get(client, {})
            self.outcomes[client] = "pending"
            self.received_event(client).set()

            async def watch():
                # The proxy sends nothing more on this connection: any read result means it left.
                with contextlib.suppress(Exception):
                    await reader.read()
                gone.set()
            watcher = asyncio.create_task(watch())

            async def pause(seconds: float) -> bool:
                """False when the proxy left during the pause."""
                with contextlib.suppress(asyncio.TimeoutError):
                    await asyncio.wait_for(gone.wait(), seconds)
                return not gone.is_set()

            if not await pause(plan.get("header_delay", 0.0)):
                self.outcomes[client] = "cancelled"
                return
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                         b"Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n")
            for i, chunk in enumerate(self.chunks):
                if i == plan.get("stall_after"):
                    await pause(30.0)
                    self.outcomes[client] = "cancelled" if gone.is_set() else "stall expired"
                    return
                if i and not await pause(self.interval):
                    self.outcomes[client] = "cancelled"
                    return
                writer.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                self.events_sent[client] = i + 1
                await writer.drain()
            writer.write(b"0\r\n\r\n")
            await writer.drain()
            self.outcomes[client] = "complete"
        except (ConnectionError, asyncio.IncompleteReadError):
            if client is not None:
                self.outcomes[client] = "cancelled"
        except Exception as e:  # a fake must not hide its own faults
            self.errors.append(repr(e))
        finally:
            if watcher:
                watcher.cancel()
            writer.close()
            with contextlib.suppress(Exception):
                await writer.wait_closed()
            self.open -= 1
            if self.open == 0:
                self.idle.set()


def chat_request(client: int, port: int) -> bytes:
    body = json.dumps({"model": "remote-model", "stream": True,
                       "messages": [{"role": "user", "content": f"client-{client}"}]}).encode()
    return (b"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
            b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % (port, len(body))
            + body)


async def read_events(reader: asyncio.StreamReader, stop_after: int | None = None):
    """Reads a chunked body; returns (body, complete). With stop_after, returns as soon as that
    many events ("\\n\\n"-terminated) have arrived."""
    body = b""
    while True:
        size = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
        if size == 0:
            await reader.readuntil(b"\r\n")
            return body, True
        body += (await reader.readexactly(size + 2))[:-2]
        if stop_after is not None and body.count(b"\n\n") >= stop_after:
            return body, False


# How the clients behave, in proportion: "partial" sends part of its request and leaves;
# "early" leaves once the backend has its request, before the answer's head (which the backend
# holds back); "stall" reads the events sent before the backend stalls, then leaves; "mid" leaves
# at a random event while the backend streams on; "complete" reads to the end, then leaves.
KINDS = (["partial"] * 1 + ["early"] * 2 + ["stall"] * 2 + ["mid"] * 3 + ["complete"] * 2)


class StreamWave:
    """Clients first..first+n-1 with shuffled kinds, each closing politely or with a reset.
    results[i] = (kind, status, body, complete) once client i has left."""

    def __init__(self, rng: random.Random, n: int, first: int, n_events: int,
                 kinds: list[str] | None = None):
        self.rng = rng
        kinds = kinds or [KINDS[i % len(KINDS)] for i in range(n)]
        rng.shuffle(kinds)
        self.kinds = {first + j: kind for j, kind in enumerate(kinds)}
        self.plan, self.stop_at, self.resets = {}, {}, {}
        self.leave_after: dict[int, int] = {}  # a partial client leaves once this one's request is in
        self.results: dict[int, tuple] = {}
        self.ports: dict[int, int] = {}  # client's local port, to find it in a leak hunt
        whole = [i for i, kind in self.kinds.items() if kind != "partial"]
        for i, kind in self.kinds.items():
            self.resets[i] = rng.random() < 0.5
            if kind == "partial" and whole:
                self.leave_after[i] = rng.choice(whole)
            elif kind == "early":
                # The head is held back until the proxy leaves (bounded): the client is gone first.
                self.plan[i] = {"header_delay": 30.0}
            elif kind == "stall":
                self.plan[i] = {"stall_after": rng.randint(1, 10)}
                self.stop_at[i] = self.plan[i]["stall_after"]
            elif kind == "mid":
                self.stop_at[i] = rng.randint(1, n_events - 1)

    def of_kind(self, kind: str) -> list[int]:
        return [i for i, k in self.kinds.items() if k == kind]

    async def run(self, port: int, backend: "AsyncSseBackend", timeout: float):
        backend.plan.update(self.plan)
        await asyncio.wait_for(asyncio.gather(
            *(self.client(i, port, backend) for i in self.kinds)), timeout)

    async def client(self, i: int, port: int, backend: "AsyncSseBackend"):
        kind = self.kinds[i]
        reader, writer = await asyncio.open_connection(LOOPBACK, port)
        self.ports[i] = writer.get_extra_info("sockname")[1]
        request = chat_request(i, port)
        body, complete, status = b"", False, None
        try:
            if kind == "partial":
                writer.write(request[:self.rng.randint(1, len(request) - 1)])
                await writer.drain()
                # Leaves at a random point of the wave: when another client's request has
                # reached the backend.
                if i in self.leave_after:
                    with contextlib.suppress(asyncio.TimeoutError):
                        await asyncio.wait_for(backend.received_event(self.leave_after[i]).wait(), 30)
                return
            writer.write(request)
            await writer.drain()
            if kind == "early":
                await asyncio.wait_for(backend.received_event(i).wait(), 30)
                return
            head = await reader.readuntil(b"\r\n\r\n")
            status = int(head.split(b" ", 2)[1])
            body, complete = await read_events(reader, self.stop_at.get(i))
        finally:
            self.results[i] = (kind, status, body, complete)
            if self.resets[i]:
                sock = writer.get_extra_info("socket")
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                writer.transport.abort()
            else:
                writer.close()
            with contextlib.suppress(Exception):
                await writer.wait_closed()


async def wait_backend_idle(backend: "AsyncSseBackend", timeout: float = 30.0):
    try:
        await asyncio.wait_for(backend.idle.wait(), timeout)
    except asyncio.TimeoutError:
        raise AssertionError(f"{backend.open} backend transfers still open after {timeout}s") from None


def stream_chunks() -> list[bytes]:
    """About fifty events, the last but one carrying usage (7 prompt tokens, 48 completion)."""
    return sse_events(stream_deltas("remote-model", [f"w{j} " for j in range(48)]),
                      with_usage=(7, 48))


class ConcurrentStreams(HarnessTestCase):
    def test_hundreds_of_streams_with_clients_leaving_at_random_points(self):
        ensure_own_fd_limit(4 * CONCURRENT_STREAMS + 512)
        rng = random.Random(SEED)
        chunks = stream_chunks()
        full = b"".join(chunks)
        warmup = StreamWave(rng, 1, 0, len(chunks), kinds=["complete"])
        wave = StreamWave(rng, CONCURRENT_STREAMS, 1, len(chunks))

        async def run():
            backend = AsyncSseBackend(chunks, STREAM_INTERVAL, {})
            await backend.start()
            try:
                p = await asyncio.to_thread(self.proxy, base_config(
                    remote=backend.url("/v1"), server={"upstream_timeout_secs": 60}))
                await warmup.run(p.port, backend, 30)
                idle = await asyncio.to_thread(settled_fds, p)
                await wave.run(p.port, backend, 80)
                # Every backend transfer ends: finished, or cancelled because its client left.
                await wait_backend_idle(backend)
                self.assertEqual(backend.errors, [])
                await asyncio.to_thread(wait_for_fds, p, idle)
                reply = await asyncio.to_thread(p.request, "GET", "/health")
                self.assertEqual(reply.status, 200)
                stats = await asyncio.to_thread(p.stats)
                return backend, stats, p.log_text()
            finally:
                await backend.stop()

        backend, stats, log = asyncio.run(run())

        self.assertEqual(warmup.results[0][1:], (200, full, True))
        for i, (kind, status, body, complete) in sorted(wave.results.items()):
            with self.subTest(client=i, kind=kind):
                if kind == "partial":
                    self.assertNotIn(i, backend.outcomes)
                elif kind == "early":
                    self.assertEqual(backend.outcomes[i], "cancelled")
                elif kind == "stall":
                    self.assertEqual((status, complete), (200, False))
                    self.assertEqual(body, b"".join(chunks[:wave.stop_at[i]]))
                    self.assertEqual(backend.outcomes[i], "cancelled")
                elif kind == "mid":
                    self.assertEqual((status, complete), (200, False))
                    self.assertTrue(full.startswith(body))
                    self.assertGreaterEqual(body.count(b"\n\n"), wave.stop_at[i])
                    self.assertIn(backend.outcomes[i], ("cancelled", "complete"))
                else:
                    self.assertEqual((status, body, complete), (200, full, True))
                    self.assertEqual(backend.outcomes[i], "complete")
        self.assertEqual(len(wave.results), CONCURRENT_STREAMS)

        accepted = CONCURRENT_STREAMS - len(wave.of_kind("partial")) + 1  # with the warm-up
        self.assertEqual(len(backend.outcomes), accepted)
        self.assertEqual(stats["requests_processed"], accepted)
        self.assertEqual(stats["remote"]["stream_requests"], accepted)
        self.assertEqual(stats["per_model"]["remote-model"]["stream_requests"], accepted)
        # Clients leaving are not backend failures.
        self.assertEqual(stats["remote"]["stream_mid_errors"], 0)
        self.assertNotIn("Stream mid-response disconnect", log)
        completed = 1 + len(wave.of_kind("complete"))
        finished_at_backend = sum(1 for o in backend.outcomes.values() if o == "complete")
        self.assertGreaterEqual(log.count("Stream complete"), completed)
        self.assertLessEqual(log.count("Stream complete"), finished_at_backend)
        # Usage is counted once per stream whose usage event got through, and only for those.
        usage_at = next(i for i, c in enumerate(chunks) if b'"usage":{' in c)
        usage_sent = sum(1 for n in backend.events_sent.values() if n > usage_at)
        self.assertGreaterEqual(stats["remote"]["stream_input_tokens"], 7 * completed)
        self.assertLessEqual(stats["remote"]["stream_input_tokens"], 7 * usage_sent)


if __name__ == "__main__":
    unittest.main()
