"""Upstreams that misbehave on purpose: bytes after a complete answer on a kept connection,
header values carrying CR or NUL, answers larger than anything a completion needs, protocol
switches nobody asked for. Whatever they send stays within the exchange it came with and ends
in a 502 where it cannot be relayed; the proxy goes on serving.

Every case runs on both outbound paths: plain HTTP to an address literal goes out through the
client's own HTTP/1.1 exchange; with a proxy variable set (and the fake exempted through
no_proxy) the same target goes through curl."""

import threading
import unittest

from kestorin_harness import (Behaviour, HarnessTestCase, Json, Sse, base_config,
                              chat_completion_json, closed_port, sse_events, stream_deltas,
                              wait_until)

# limits::upstream_answer_body: the largest answer body read whole.
ANSWER_BODY_LIMIT = 32 * 1024 * 1024


def chat(model="remote-model", stream=False, text="hello"):
    body = {"model": model, "messages": [{"role": "user", "content": text}]}
    if stream:
        body["stream"] = True
    return body


def completion(content):
    return chat_completion_json("remote-model", content, 1, 1)


def events(pieces):
    return sse_events(stream_deltas("remote-model", pieces), with_usage=(1, 1))


def counted(body: bytes, headers: bytes = b"", status: bytes = b"200 OK") -> bytes:
    return (b"HTTP/1.1 " + status + b"\r\nContent-Type: application/json\r\n" + headers +
            b"Content-Length: %d\r\n\r\n" % len(body) + body)


def chunked(body: bytes) -> bytes:
    return (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
            b"%x\r\n" % len(body) + body + b"\r\n0\r\n\r\n")


class Raw(Behaviour):
    """Writes the given bytes as they are; then, when `later` is given, waits for the event
    `release` and writes `later` too (`sent` is set once it has gone)."""

    def __init__(self, data: bytes, later: bytes = b"", release: threading.Event | None = None):
        self.data, self.later, self.release = data, later, release
        self.sent = threading.Event()

    def run(self, conn, req):
        conn.send_raw(self.data)
        if self.later:
            conn.wait_for_event(self.release)
            conn.send_raw(self.later)
            self.sent.set()
        return True


class Oversized(Behaviour):
    """A counted body of `size` bytes, written from one reused block (the test never holds it)."""

    def __init__(self, size: int):
        self.size = size

    def run(self, conn, req):
        conn.send_raw(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                      b"Content-Length: %d\r\n\r\n" % self.size)
        block = b"x" * (1 << 20)
        left = self.size
        while left:
            piece = block if left >= len(block) else block[:left]
            conn.send_raw(piece)
            left -= len(piece)
        return True


PATHS = {
    "direct": None,
    # A proxy variable turns the client's own path off; no_proxy keeps the fake reached directly.
    "curl": lambda: {"http_proxy": f"http://127.0.0.1:{closed_port()}", "no_proxy": "127.0.0.1"},
}


class HostileUpstream(HarnessTestCase):
    def proxy_on(self, path, remote, local=None, **sections):
        env = PATHS[path]() if PATHS[path] else None
        return self.proxy(base_config(remote=remote, local=local, **sections), env=env)

    def assert_502(self, p, reply, log_pattern):
        self.assertEqual(reply.status, 502, reply.body[:300])
        self.assertEqual(reply.json()["error"]["code"], "UPSTREAM_ERROR")
        p.wait_for_log(log_pattern)

    def test_bytes_after_an_answer_never_reach_another_client(self):
        stolen = completion("private text of the first client")
        cases = [
            # (framing of the first answer, the stray bytes come with it or after it)
            ("counted", "with"),
            ("counted", "after"),
            ("chunked", "with"),
            ("chunked", "after"),
        ]
        for path in PATHS:
            up = self.upstream()
            p = self.proxy_on(path, up)
            for framing, when in cases:
                with self.subTest(path=path, framing=framing, when=when):
                    first = completion(f"first answer, {framing} {when}")
                    answer = counted(first) if framing == "counted" else chunked(first)
                    release = threading.Event()
                    if when == "with":
                        behaviour = Raw(answer + counted(stolen))
                    else:
                        behaviour = Raw(answer, later=counted(stolen), release=release)
                    second = completion("the second client's own answer")
                    up.enqueue(behaviour, Json(200, second))

                    reply = p.chat(chat(text="first"))
                    self.assertEqual((reply.status, reply.body), (200, first))
                    if when == "after":
                        release.set()
                        self.assertTrue(behaviour.sent.wait(10))

                    reply = p.chat(chat(text="second"))
                    self.assertEqual((reply.status, reply.body), (200, second))
                    # The connection that carried the stray bytes was not used again.
                    tainted, fresh = up.requests[-2:]
                    self.assertNotEqual(tainted.connection_id, fresh.connection_id)
            # And nothing is shifted for whoever comes next.
            up.set_behaviour(Json(200, completion("third")))
            reply = p.chat(chat(text="third"))
            self.assertEqual((reply.status, reply.body), (200, completion("third")))

    def test_header_values_with_cr_or_nul_are_a_502(self):
        cases = [
            ("bare CR", b"X-Request-Id: abc\rInjected: yes\r\n"),
            ("NUL", b"X-Request-Id: abc\x00Injected: yes\r\n"),
        ]
        body = completion("never relayed")
        for path in PATHS:
            up = self.upstream()
            p = self.proxy_on(path, up)
            for name, header in cases:
                with self.subTest(path=path, header=name, stream=False):
                    up.set_behaviour(Raw(counted(body, header)))
                    reply = p.chat(chat())
                    self.assert_502(p, reply, r"ERROR.*Non-stream connect failed")
                    self.assertIsNone(reply.header("injected"))
                with self.subTest(path=path, header=name, stream=True):
                    up.set_behaviour(Raw(counted(b"".join(events(["x"])), header)))
                    reply = p.stream_chat(chat(stream=True))
                    self.assertEqual(reply.status, 502, reply.body)
                    self.assertIsNone(reply.header("injected"))
                    p.wait_for_log(r"ERROR.*Stream connect failed")
            with self.subTest(path=path, client="HTTP/2"):
                up.set_behaviour(Raw(counted(body, cases[0][1])))
                reply = p.h2_request("POST", "/v1/chat/completions", chat())
                self.assertEqual(reply.status, 502, reply.body)
                self.assertIsNone(reply.header("injected"))

    def test_answer_past_the_buffered_body_limit_is_a_502(self):
        for path in PATHS:
            up = self.upstream(Oversized(ANSWER_BODY_LIMIT + 1))
            local = self.upstream(Oversized(ANSWER_BODY_LIMIT + 1))
            p = self.proxy_on(path, up, local, llm={"model": "local-model"})
            with self.subTest(path=path, target="remote"):
                reply = p.chat(chat())
                self.assert_502(p, reply, r"ERROR.*Non-stream read failed.*larger than 33554432 bytes")
            with self.subTest(path=path, target="local"):
                reply = p.chat(chat(model="local-model"))
                self.assert_502(p, reply, r"ERROR.*Local LLM read failed.*larger than 33554432 bytes")
            # The proxy is none the worse for it.
            up.set_behaviour(Json(200, completion("small")))
            reply = p.chat(chat())
            self.assertEqual((reply.status, reply.body), (200, completion("small")))

    def test_interim_answers_are_skipped_and_an_unasked_switch_is_a_502(self):
        interim = (b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"
                   b"HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n")
        stream = b"".join(events(["switched"]))
        switch = (b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                  b"Transfer-Encoding: chunked\r\n\r\n%x\r\n" % len(stream) + stream + b"\r\n0\r\n\r\n")
        body = completion("after the interim heads")
        for path in PATHS:
            up = self.upstream()
            p = self.proxy_on(path, up)
            with self.subTest(path=path, case="interim, non-streaming"):
                up.set_behaviour(Raw(interim + counted(body)))
                reply = p.chat(chat())
                self.assertEqual((reply.status, reply.body), (200, body))
            with self.subTest(path=path, case="interim, streaming"):
                up.set_behaviour(Raw(interim + counted(stream, status=b"200 OK")))
                reply = p.stream_chat(chat(stream=True))
                self.assertEqual(reply.status, 200)
                self.assertEqual(reply.body, stream)
            with self.subTest(path=path, case="101, streaming"):
                up.set_behaviour(Raw(switch))
                reply = p.stream_chat(chat(stream=True))
                self.assertEqual(reply.status, 502, reply.body)
                p.wait_for_log(r"ERROR.*Stream connect failed.*101 Switching Protocols")
            with self.subTest(path=path, case="101, non-streaming"):
                up.set_behaviour(Raw(switch))
                reply = p.chat(chat())
                self.assert_502(p, reply, r"ERROR.*Non-stream connect failed.*101 Switching Protocols")


if __name__ == "__main__":
    unittest.main()
