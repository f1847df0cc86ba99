"""Backends and clients that misbehave: a backend that stalls (the total time-out ends the call),
one that breaks off mid-stream, and a client that sends its request one byte at a time. After
each fault the proxy must go on serving, and /stats must say what happened."""

import json
import threading
import unittest

from kestorin_harness import (CloseConnection, DropMidBody, HarnessTestCase, Json,
                              ResetMidStream, Sse, Stall, Trickle, base_config,
                              chat_completion_json, sse_events, stream_deltas, wait_until)
from test_load import settled_fds, wait_for_fds

# Short enough to keep the file quick, long enough that a healthy exchange never meets it.
TIMEOUT_SECS = 2


def user(text):
    return {"role": "user", "content": text}


def chat(stream=False, text="hello there", model="remote-model"):
    body = {"model": model, "messages": [user(text)]}
    if stream:
        body["stream"] = True
    return body


def events(pieces, usage=None):
    return sse_events(stream_deltas("remote-model", pieces), with_usage=usage)


def error_message(reply):
    return reply.json()["error"]["message"]


class FaultTestCase(HarnessTestCase):
    def timed_proxy(self, remote, timeout=TIMEOUT_SECS):
        return self.proxy(base_config(remote=remote, server={"upstream_timeout_secs": timeout}))

    def assert_still_serves(self, p, remote):
        """A fresh non-streaming and a fresh streaming exchange both come through whole."""
        body = chat_completion_json("remote-model", "still here", 3, 2)
        chunks = events(["still", " here"], usage=(3, 2))
        remote.enqueue(Json(200, body), Sse(chunks))
        reply = p.chat(chat())
        self.assertEqual((reply.status, reply.body), (200, body))
        streamed = p.stream_chat(chat(stream=True))
        self.assertTrue(streamed.complete, streamed.error)
        self.assertEqual(streamed.body, b"".join(chunks))
        self.assertEqual(p.request("GET", "/health").status, 200)


class StalledBackend(FaultTestCase):
    def test_stall_before_the_answer_is_complete_ends_in_502_at_the_total_timeout(self):
        partial = chat_completion_json("remote-model", "never finished")
        cases = [
            # (what the backend does, streaming, message prefix, log line of the failed call)
            ("no answer at all", Stall(), False, "Failed to call upstream: ",
             r"ERROR.*Non-stream connect failed \(model=remote-model elapsed=\d+\.\ds "
             r"body_bytes=~11 connect=false timeout=true\): "),
            ("head, then part of the body", Trickle(partial, piece=8, interval=30.0), False,
             "Failed to read upstream response: ", None),
            ("no answer at all", Stall(), True, "Failed to call upstream: ",
             r"ERROR.*Stream connect failed \(model=remote-model elapsed=\d+\.\ds "
             r"body_bytes=~11 connect=false timeout=true body=false decode=false\): "),
        ]
        remote = self.upstream()
        p = self.timed_proxy(remote)
        for what, behaviour, stream, prefix, log_line in cases:
            with self.subTest(what, stream=stream):
                seen = len(remote.requests)
                remote.enqueue(behaviour)
                reply = p.chat(chat(stream=stream), timeout=TIMEOUT_SECS + 10)
                self.assertEqual(reply.status, 502, reply.body)
                self.assertTrue(error_message(reply).startswith("Upstream error: " + prefix),
                                error_message(reply))
                # The proxy gave the call up: the backend sees its connection go.
                remote.wait_for_client_close(seen + 1)
                if log_line:
                    p.wait_for_log(log_line)
        wait_until(lambda: remote.open_connections == 0, what="backend connections closed")
        stats = p.stats()
        self.assertEqual(stats["requests_processed"], len(cases))
        self.assertEqual(stats["remote"]["stream_mid_errors"], 0)
        self.assert_still_serves(p, remote)

    def test_client_gone_while_the_backend_stalls_leaves_nothing_behind(self):
        # Whether or not the proxy notices the client before the backend answers, the call
        # ends at the latest with the total timeout, and every descriptor goes with it.
        remote = self.upstream(Stall())
        p = self.timed_proxy(remote)
        idle = settled_fds(p)
        for n, stream in enumerate([False, True, False, True], start=1):
            with self.subTest(stream=stream):
                conn = p.raw()
                conn.send_request("POST", "/v1/chat/completions", chat(stream=stream),
                                  {"Content-Type": "application/json"})
                remote.wait_for_requests(n)
                conn.close(reset=n > 2)
        remote.wait_for_client_close(4, timeout=TIMEOUT_SECS + 10)
        wait_until(lambda: remote.open_connections == 0, what="backend connections closed")
        wait_for_fds(p, idle)
        stats = p.stats()
        self.assertEqual(stats["requests_processed"], 4)
        self.assertEqual(stats["remote"]["stream_requests"], 2)
        self.assertEqual(stats["remote"]["stream_mid_errors"], 0)
        remote.set_behaviour(Json(200, chat_completion_json("remote-model", "x")))
        self.assert_still_serves(p, remote)

    def test_stream_stalling_after_some_events_is_cut_by_the_total_timeout(self):
        chunks = events(["one", " two", " three", " four"])
        gate = threading.Event()
        self.addCleanup(gate.set)
        remote = self.upstream(Sse(chunks[:3] + [gate] + chunks[3:]))
        p = self.timed_proxy(remote)
        conn = p.open_stream(chat(stream=True), timeout=TIMEOUT_SECS + 10)
        self.assertEqual(conn.status, 200)
        reply = conn.read_stream()
        conn.close()
        # Everything sent before the stall arrived; then the body ended without its last chunk.
        self.assertFalse(reply.complete)
        self.assertIsNotNone(reply.error)
        self.assertEqual(reply.body, b"".join(chunks[:3]))
        remote.wait_for_client_close(1)
        p.wait_for_log(r"ERROR.*Stream mid-response disconnect \(model=remote-model "
                       r"elapsed=\d+\.\ds bytes=%d connect=false timeout=true\): "
                       % len(reply.body))
        stats = p.stats()
        self.assertEqual(stats["remote"]["stream_mid_errors"], 1)
        self.assertEqual(stats["remote"]["stream_requests"], 1)
        self.assertNotIn("Stream complete", p.log_text())
        gate.set()
        self.assert_still_serves(p, remote)
        self.assertEqual(p.stats()["remote"]["stream_mid_errors"], 1)


class BrokenStream(FaultTestCase):
    def test_backend_breaking_off_cuts_the_client_stream_and_counts_once(self):
        first = events(["partial", " answer"])[:2]
        cases = [
            ("reset", ResetMidStream(first)),
            ("closed without the last chunk", Sse(first, end="close")),
        ]
        remote = self.upstream()
        p = self.proxy(base_config(remote=remote))
        for n, (what, behaviour) in enumerate(cases, start=1):
            with self.subTest(what):
                remote.enqueue(behaviour)
                reply = p.stream_chat(chat(stream=True))
                self.assertEqual(reply.status, 200)
                self.assertFalse(reply.complete)
                self.assertEqual(reply.body, b"".join(first))
                p.wait_for_log(r"ERROR.*Stream mid-response disconnect \(model=remote-model "
                               r"elapsed=\d+\.\ds bytes=%d connect=false timeout=false\): "
                               % len(reply.body), count=n)
                self.assertEqual(p.stats()["remote"]["stream_mid_errors"], n)
        self.assertNotIn("Stream complete", p.log_text())
        self.assert_still_serves(p, remote)
        stats = p.stats()
        self.assertEqual(stats["remote"]["stream_mid_errors"], len(cases))
        self.assertEqual(stats["remote"]["stream_requests"], len(cases) + 1)
        self.assertEqual(stats["requests_processed"], len(cases) + 2)

    def test_backend_gone_before_answering_is_502_and_the_proxy_goes_on(self):
        cases = [
            ("closed", CloseConnection(), False),
            ("closed", CloseConnection(), True),
            ("body cut short", DropMidBody(b'{"id":"x"'), False),
        ]
        remote = self.upstream()
        p = self.proxy(base_config(remote=remote))
        for what, behaviour, stream in cases:
            with self.subTest(what, stream=stream):
                remote.enqueue(behaviour)
                reply = p.chat(chat(stream=stream))
                self.assertEqual(reply.status, 502, reply.body)
        self.assert_still_serves(p, remote)
        self.assertEqual(p.stats()["remote"]["stream_mid_errors"], 0)


class ClientLeavesMidStream(FaultTestCase):
    def test_client_leaving_is_not_counted_as_a_backend_failure(self):
        chunks = events(["one", " two", " three"], usage=(5, 3))
        remote = self.upstream()
        p = self.proxy(base_config(remote=remote))
        for n, reset in enumerate([False, True], start=1):
            with self.subTest(reset=reset):
                gate = threading.Event()
                self.addCleanup(gate.set)
                remote.enqueue(Sse(chunks[:1] + [gate] + chunks[1:]))
                conn = p.open_stream(chat(stream=True))
                self.assertEqual(conn.read_chunk(), chunks[0])
                conn.close(reset=reset)
                remote.wait_for_client_close(n)
        wait_until(lambda: remote.open_connections == 0, what="backend transfers cancelled")
        stats = p.stats()
        self.assertEqual(stats["remote"]["stream_mid_errors"], 0)
        self.assertEqual(stats["remote"]["stream_input_tokens"], 0)
        self.assertNotIn("Stream mid-response disconnect", p.log_text())
        self.assertNotIn("Stream complete", p.log_text())
        self.assert_still_serves(p, remote)


class ByteAtATimeClient(FaultTestCase):
    def test_request_sent_one_byte_at_a_time_is_answered(self):
        answer = chat_completion_json("remote-model", "slowly", 4, 1)
        chunks = events(["slow", "ly"], usage=(4, 1))
        body = json.dumps(chat(text="one byte at a time"), separators=(",", ":")).encode()
        chunked = b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + 7]), body[i:i + 7])
                           for i in range(0, len(body), 7)) + b"0\r\n\r\n"
        stream_body = json.dumps(chat(stream=True, text="one byte at a time")).encode()
        head = b"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n" \
               b"Content-Type: application/json\r\n"
        cases = [
            # (name, bytes sent, backend answer, answer expected by the client, body upstream)
            ("content-length", head + b"Content-Length: %d\r\n\r\n" % len(body) + body,
             Json(200, answer), answer, body),
            ("chunked", head + b"Transfer-Encoding: chunked\r\n\r\n" + chunked,
             Json(200, answer), answer, body),
            ("streaming", head + b"Content-Length: %d\r\n\r\n" % len(stream_body) + stream_body,
             Sse(chunks), b"".join(chunks), None),
            ("health", b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", None,
             b'{"service":"kestorin","status":"healthy","version":"0.1.0"}', None),
        ]
        remote = self.upstream()
        p = self.proxy(base_config(remote=remote))
        for name, wire, behaviour, expected, upstream_body in cases:
            with self.subTest(name):
                seen = len(remote.requests)
                if behaviour:
                    remote.enqueue(behaviour)
                with p.raw() as conn:
                    conn.send_bytewise(wire)
                    reply = conn.read_response()
                    self.assertEqual(reply.status, 200, reply.body)
                    self.assertTrue(reply.complete, reply.error)
                    self.assertEqual(reply.body, expected)
                    if behaviour:
                        got = remote.wait_for_requests(seen + 1)[seen]
                        if upstream_body is not None:
                            self.assertEqual(got.json, json.loads(upstream_body))
                        else:
                            self.assertEqual(got.json["messages"],
                                             [user("one byte at a time")])
                    # The connection is still usable for a request sent at once.
                    conn.send_request("GET", "/health")
                    self.assertEqual(conn.read_response("GET").status, 200)
        stats = p.stats()
        self.assertEqual(stats["requests_processed"], 3)
        self.assertEqual(stats["remote"]["stream_requests"], 1)
        self.assertEqual(stats["remote"]["stream_input_tokens"], 4)


if __name__ == "__main__":
    unittest.main()
