"""Outbound client settings seen from outside: time-outs configured up to the u64 range,
base URLs without a scheme, and the upper-case HTTP_PROXY variable."""

import threading
import unittest

from kestorin_harness import HarnessTestCase, Json, Stall, base_config, chat_completion_json, \
    closed_port

LOCAL_MODEL = "qwen2-vl-7b-instruct-q4_k_m"
U64_MAX = 18446744073709551615


def chat(model="remote-model", **extra):
    body = {"model": model, "messages": [{"role": "user", "content": "hello there"}]}
    body.update(extra)
    return body


class HugeTimeouts(HarnessTestCase):
    def test_every_u64_loads_and_a_held_answer_still_arrives(self):
        for secs in (10000000000, U64_MAX):
            with self.subTest(secs=secs):
                gate = threading.Event()
                self.addCleanup(gate.set)
                remote = self.upstream(Stall(until=gate, then=Json(
                    200, chat_completion_json("remote-model", "late but fine", 1, 1))))
                p = self.proxy(base_config(remote=remote, server={"upstream_timeout_secs": secs},
                                           llm={"timeout_secs": secs}))
                result = {}
                caller = threading.Thread(target=lambda: result.update(reply=p.chat(chat())),
                                          daemon=True)
                caller.start()
                # The request reaches the upstream and waits there; only then is it answered.
                remote.wait_for_requests(1)
                self.assertNotIn("reply", result)
                gate.set()
                caller.join(10)
                self.assertFalse(caller.is_alive())
                self.assertEqual(result["reply"].status, 200, result["reply"].body)
                self.assertIn(b"late but fine", result["reply"].body)


class SchemelessUrls(HarnessTestCase):
    def assert_builder_error(self, reply, prefix, url):
        self.assertEqual(reply.status, 502, reply.body)
        err = reply.json()["error"]
        self.assertEqual(err["code"], "UPSTREAM_ERROR")
        self.assertEqual(err["message"], f"Upstream error: {prefix}: builder error for url ({url})")

    def test_fails_as_an_invalid_url_without_connecting(self):
        target = self.upstream(Json(200, chat_completion_json("remote-model", "reached", 1, 1)))
        port = target.port
        cases = [
            # (what, config sections, request, message prefix, URL in the message)
            ("upstream base URL", dict(upstreams=[{"name": "bare", "url": f"127.0.0.1:{port}/v1",
                                                   "models": ["remote-model"]}]),
             chat(), "Failed to call upstream", f"127.0.0.1:{port}/v1/chat/completions"),
            ("server.upstream_url", dict(server={"upstream_url": f"localhost:{port}/v1"}),
             chat(), "Failed to call upstream", f"localhost:{port}/v1/chat/completions"),
            ("host name, nothing looked up", dict(server={"upstream_url": "upstream.invalid/v1"}),
             chat(), "Failed to call upstream", "upstream.invalid/v1/chat/completions"),
            ("llm.endpoint", dict(llm={"endpoint": f"127.0.0.1:{port}/v1/chat/completions"}),
             chat(model=LOCAL_MODEL), "Failed to call local LLM",
             f"127.0.0.1:{port}/v1/chat/completions"),
            # What an invalid URL with a scheme gives, for comparison.
            ("invalid URL", dict(server={"upstream_url": f"http://[::1:{port}/v1"}), chat(),
             "Failed to call upstream", f"http://[::1:{port}/v1/chat/completions"),
        ]
        for what, sections, body, prefix, url in cases:
            with self.subTest(what):
                p = self.proxy(base_config(remote=f"http://127.0.0.1:{closed_port()}/v1", **sections))
                before = target.total_connections
                self.assert_builder_error(p.chat(body), prefix, url)
                p.wait_for_log(r"connect=false timeout=false")
                self.assertEqual(target.total_connections, before)

    def test_streaming_request_fails_the_same_way(self):
        target = self.upstream(Json(200, chat_completion_json("remote-model", "reached", 1, 1)))
        url = f"127.0.0.1:{target.port}/v1"
        p = self.proxy(base_config(server={"upstream_url": url}))
        self.assert_builder_error(p.chat(chat(stream=True)), "Failed to call upstream",
                                  url + "/chat/completions")
        # The reachability probe that follows a failed stream only opens and closes a TCP
        # connection; no request is sent.
        p.wait_for_log(r"TCP probe ")
        self.assertEqual(target.requests, [])


class UpperCaseHttpProxy(HarnessTestCase):
    def test_requests_go_through_the_proxy_it_names(self):
        proxy = self.upstream(Json(200, chat_completion_json("remote-model", "via proxy", 1, 1)))
        target = f"http://127.0.0.1:{closed_port()}/v1"  # nothing listens there
        for stream in (False, True):
            with self.subTest(stream=stream):
                p = self.proxy(base_config(remote=target),
                               env={"HTTP_PROXY": proxy.url(""), "NO_PROXY": ""})
                before = len(proxy.requests)
                body = chat(stream=True) if stream else chat()
                reply = p.chat(body)
                self.assertEqual(reply.status, 200, reply.body)
                got = proxy.wait_for_requests(before + 1)[before]
                # A proxy is sent the whole URL as the request target.
                self.assertEqual(got.path, target + "/chat/completions")

    def test_lower_case_variable_wins(self):
        upper = self.upstream(Json(200, chat_completion_json("remote-model", "upper", 1, 1)))
        lower = self.upstream(Json(200, chat_completion_json("remote-model", "lower", 1, 1)))
        p = self.proxy(base_config(remote=f"http://127.0.0.1:{closed_port()}/v1"),
                       env={"HTTP_PROXY": upper.url(""), "http_proxy": lower.url("")})
        reply = p.chat(chat())
        self.assertEqual(reply.status, 200, reply.body)
        self.assertIn(b"lower", reply.body)
        self.assertEqual(len(upper.requests), 0)


if __name__ == "__main__":
    unittest.main()
