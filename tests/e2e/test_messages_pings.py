"""A translated Messages stream keeps its client company: while a slow local LLM sends
nothing (loading its model before the first event, silent between two events) the client
gets ping events, the upstream's answer still arrives whole and assembles, and a client that
leaves while it waits ends the upstream's answer too."""

import json
import threading
import unittest

from kestorin_harness import HarnessTestCase, Sse, base_config, sse_events, stream_deltas
from harness.h2_frames import H2Client, post_head

LOCAL_MODEL = "qwen2-vl-7b-instruct-q4_k_m"  # the default llm.model
REQUEST = {"model": LOCAL_MODEL, "max_tokens": 20, "stream": True,
           "messages": [{"role": "user", "content": "hi"}]}


class EventReader:
    """The events of a Messages stream as they arrive on a raw connection."""

    def __init__(self, conn):
        self.conn, self.buf, self.seen = conn, b"", []

    def next(self) -> tuple[str, dict] | None:
        while b"\n\n" not in self.buf:
            piece = self.conn.read_chunk()
            if piece is None:
                return None
            self.buf += piece
        block, self.buf = self.buf.split(b"\n\n", 1)
        fields = dict(line.split(": ", 1) for line in block.decode().split("\n"))
        event = (fields["event"], json.loads(fields["data"]))
        self.seen.append(event)
        return event

    def until(self, name: str) -> None:
        """Reads up to and including the next event called `name`."""
        while True:
            event = self.next()
            if event is None:
                raise AssertionError(f"the stream ended before a {name} event: {self.seen}")
            if event[0] == name:
                return


def collapsed(names: list[str]) -> list[str]:
    """The event names with every run of pings counted as one."""
    return [n for i, n in enumerate(names) if n != "ping" or i == 0 or names[i - 1] != "ping"]


class PingsWhileTheClientWaits(HarnessTestCase):
    def test_a_slow_local_model_gets_pings_and_the_answer_still_assembles(self):
        loaded, thinking_done = threading.Event(), threading.Event()
        events = sse_events(stream_deltas(LOCAL_MODEL, ["Hel", "lo ", "there"]), with_usage=(5, 3))
        # The head at once, then nothing until the test has had a ping; one piece; silent again.
        local = self.upstream(Sse([loaded, events[0], thinking_done, *events[1:]]))
        p = self.proxy(base_config(local=local))
        with p.open_stream(REQUEST, path="/v1/messages") as conn:
            self.assertEqual(conn.status, 200)
            reader = EventReader(conn)
            self.assertEqual([reader.next()[0], reader.next()[0]], ["message_start", "ping"])
            reader.until("ping")  # sent because the client waited, not with message_start
            loaded.set()
            reader.until("content_block_delta")
            reader.until("ping")
            thinking_done.set()
            reader.until("message_stop")
            self.assertIsNone(reader.next())
        names = [name for name, _ in reader.seen]
        self.assertGreaterEqual(names.index("content_block_start"), 3, names)
        self.assertEqual(collapsed(names), [
            "message_start", "ping", "content_block_start", "content_block_delta", "ping",
            "content_block_delta", "content_block_delta", "content_block_stop", "message_delta",
            "message_stop"])
        text = "".join(data["delta"]["text"] for name, data in reader.seen if name == "content_block_delta")
        self.assertEqual(text, "Hello there")
        delta = next(data for name, data in reader.seen if name == "message_delta")
        self.assertEqual(delta["delta"]["stop_reason"], "end_turn")
        self.assertEqual(delta["usage"], {"input_tokens": 5, "output_tokens": 3})
        # One upstream request, answered to its end: no read was given up for a ping.
        self.assertEqual([r.outcome for r in local.requests], ["complete"])
        p.wait_for_log(r"Stream complete \(model=qwen2-vl-7b-instruct-q4_k_m ")
        llm = p.stats()["llm"]
        self.assertEqual((llm["stream_requests"], llm["stream_input_tokens"], llm["stream_output_tokens"]),
                         (1, 5, 3))

    def test_pings_over_http2_too(self):
        loaded = threading.Event()
        events = sse_events(stream_deltas(LOCAL_MODEL, ["over ", "h2"]), with_usage=(4, 2))
        local = self.upstream(Sse([loaded, *events]))
        p = self.proxy(base_config(local=local))
        client = H2Client(p.port)
        try:
            client.wait_settings()
            client.open(1, post_head(b"/v1/messages"))
            client.send_data(1, json.dumps(REQUEST).encode(), end_stream=True)
            pings = lambda: client.data.get(1, b"").count(b"event: ping\n")
            self.assertTrue(client.wait(lambda: pings() >= 2, timeout=15), client.data)
            self.assertNotIn(b"content_block_start", client.data[1])
            loaded.set()
            self.assertTrue(client.wait(lambda: 1 in client.ended, timeout=15), client.data)
        finally:
            client.close()
        body = client.data[1].decode()
        self.assertTrue(body.endswith("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"), body)
        text = "".join(json.loads(line[6:])["delta"]["text"] for line in body.split("\n")
                       if line.startswith("data: ") and "text_delta" in line)
        self.assertEqual(text, "over h2")
        self.assertEqual([r.outcome for r in local.requests], ["complete"])

    def test_a_client_that_leaves_while_it_waits_ends_the_upstream_answer(self):
        never = threading.Event()
        local = self.upstream(Sse([never, b"data: {}\n\n"]))
        p = self.proxy(base_config(local=local))
        conn = p.open_stream(REQUEST, path="/v1/messages")
        reader = EventReader(conn)
        reader.until("ping")
        reader.until("ping")
        conn.close()
        closes = local.wait_for_client_close(1)
        self.assertEqual(closes[0].during, "stream")
        local.wait_for_open_connections(0)


if __name__ == "__main__":
    unittest.main()
