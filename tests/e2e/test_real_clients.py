"""The proxy driven by the clients people really use: the official openai package on Node,
Debian's curl over HTTP/1.1 and HTTP/2 with prior knowledge, and headless Chromium calling it
cross-origin with fetch. Everything stays on 127.0.0.1; each client family is skipped when its
program (or the installed node packages) is missing: scripts/test.sh installs them."""

import html
import http.server
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import unittest

from kestorin_harness import (HarnessTestCase, Json, Sse, base_config, chat_completion, client_env,
                              closed_port, run_node_client, sse_events, stream_deltas, tool_call_completion)

HERE = os.path.dirname(os.path.abspath(__file__))
CLIENTS_DIR = os.path.join(HERE, "clients")
MODEL = "remote-model"
CLIENT_KEY = "sk-client-key"
UNAUTHORIZED_MESSAGE = "Unauthorized: Invalid or missing API key"
# Upper bound for one client program run; the clients' own timeouts are shorter.
CLIENT_TIMEOUT = 60


# ---------------------------------------------------------------------------------------------
# The openai package on Node


def node_client_missing() -> str | None:
    if shutil.which("node") is None:
        return "node is not installed"
    if not os.path.isdir(os.path.join(CLIENTS_DIR, "node_modules", "openai")):
        return "tests/e2e/clients/node_modules is missing (npm ci there)"
    return None


@unittest.skipIf(node_client_missing(), node_client_missing() or "")
class OpenAiNodePackage(HarnessTestCase):
    def run_client(self, scenario: str, base_url: str, api_key: str = CLIENT_KEY) -> dict:
        return run_node_client(self, "openai_client.mjs", [scenario, base_url, api_key], scenario)

    def assert_forwarded(self, got, request: dict, **added):
        """The backend got the SDK's request as sent, plus only the keys the proxy adds."""
        self.assertEqual(got.method, "POST")
        self.assertEqual(got.path, "/v1/chat/completions")
        self.assertEqual(got.header("authorization"), f"Bearer {CLIENT_KEY}")
        self.assertEqual(got.json, {**request, **added})

    def test_non_streaming_completion(self):
        answer = chat_completion(MODEL, "Hello from the backend", 12, 5)
        remote = self.upstream(Json(200, answer))
        p = self.proxy(base_config(remote=remote))
        out = self.run_client("complete", p.url("/v1"))
        self.assertEqual(out["result"], {
            "status": 200, "content": "Hello from the backend", "finish_reason": "stop",
            "usage": answer["usage"], "id": answer["id"]})
        self.assert_forwarded(remote.wait_for_requests(1)[0], out["request"])
        stats = p.stats()
        self.assertEqual(stats["per_model"][MODEL]["input_tokens"], 12)
        self.assertEqual(stats["per_model"][MODEL]["output_tokens"], 5)

    def test_streaming_completion_assembled_by_for_await(self):
        pieces = ["One", ", two", ", thr", "ee", " \u2014 done \U0001f44d"]
        remote = self.upstream(Sse(sse_events(stream_deltas(MODEL, pieces), with_usage=(9, 3))))
        p = self.proxy(base_config(remote=remote))
        out = self.run_client("stream", p.url("/v1"))
        result = out["result"]
        self.assertEqual(result["pieces"], pieces)
        self.assertEqual(result["content"], "".join(pieces))
        self.assertEqual(result["finish_reason"], "stop")
        self.assertEqual(result["usage"],
                         {"prompt_tokens": 9, "completion_tokens": 3, "total_tokens": 12})
        # Content chunks, the finish chunk and the usage chunk; [DONE] is not a chunk.
        self.assertEqual(result["chunks"], len(pieces) + 2)
        self.assert_forwarded(remote.wait_for_requests(1)[0], out["request"],
                              stream_options={"include_usage": True})
        p.wait_for_log(r"Stream complete \(model=remote-model ")
        remote_stats = p.stats()["remote"]
        self.assertEqual(remote_stats["stream_requests"], 1)
        self.assertEqual(remote_stats["stream_input_tokens"], 9)
        self.assertEqual(remote_stats["stream_output_tokens"], 3)

    def run_tool_scenario(self, scenario: str) -> tuple[dict, object]:
        """Runs one tool scenario; returns (the SDK's result, what the backend received)."""
        remote = self.upstream(Json(200, tool_call_completion(MODEL, {"prompt_tokens": 30, "completion_tokens": 9, "total_tokens": 39})))
        p = self.proxy(base_config(remote=remote))
        out = self.run_client(scenario, p.url("/v1"))
        self.assertEqual(out["result"]["finish_reason"], "tool_calls")
        self.assertIsNone(out["result"]["content"])
        got = remote.wait_for_requests(1)[0]
        self.assert_forwarded(got, out["request"])
        return out["result"], got

    def test_tool_call_parsed_by_the_sdk(self):
        result, got = self.run_tool_scenario("tools")
        self.assertEqual(result["tool_calls"], [{
            "id": "call_w1", "type": "function", "name": "get_weather",
            "arguments": {"city": "Oslo", "unit": "c"}, "parsed_arguments": None}])
        self.assertEqual(got.json["tool_choice"],
                         {"type": "function", "function": {"name": "get_weather"}})

    def test_strict_tool_reaches_the_backend(self):
        # The SDK's parse() insists on strict tools; the backend must see the flag to honour it.
        result, got = self.run_tool_scenario("strict_tools")
        self.assertIs(got.json["tools"][0]["function"]["strict"], True)
        self.assertEqual(result["tool_calls"][0]["parsed_arguments"], {"city": "Oslo", "unit": "c"})

    def test_profile_keys_seen_through_the_sdk(self):
        remote = self.upstream(Json(200, chat_completion(MODEL, "ok")))
        p = self.proxy(base_config(remote=remote, api_key_profiles=[
            {"name": "team", "key": "k-team", "chain": []}]))
        cases = [("k-wrong", 401), ("K-TEAM", 401), ("k-team", 200)]
        for key, status in cases:
            with self.subTest(key=key):
                result = self.run_client("unauthorized", p.url("/v1"), key)["result"]
                if status == 200:
                    self.assertIs(result["threw"], False)
                    self.assertEqual(result["data"]["choices"][0]["message"]["content"], "ok")
                    continue
                self.assertIs(result["threw"], True)
                self.assertIs(result["isAuthenticationError"], True, result)
                self.assertEqual(result["status"], 401)
                self.assertEqual(result["code"], "UNAUTHORIZED")
                self.assertEqual(result["error"],
                                 {"code": "UNAUTHORIZED", "message": UNAUTHORIZED_MESSAGE})
                self.assertEqual(result["message"], f"401 {UNAUTHORIZED_MESSAGE}")
        # Only the accepted key reached the backend, once: the SDK did not retry the 401s.
        self.assertEqual(len(remote.requests), 1)
        self.assertEqual(remote.requests[0].header("authorization"), "Bearer k-team")


# ---------------------------------------------------------------------------------------------
# Debian's curl


def curl_features() -> str:
    curl = shutil.which("curl")
    if curl is None:
        return ""
    return subprocess.run([curl, "--version"], capture_output=True, text=True,
                          timeout=10).stdout


PROTOCOLS = [
    # (name, curl option, the version curl reports in %{http_version})
    ("http/1.1", "--http1.1", "1.1"),
    ("h2c prior knowledge", "--http2-prior-knowledge", "2"),
]


@unittest.skipIf(shutil.which("curl") is None, "curl is not installed")
class Curl(HarnessTestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kestorin-curl-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def protocols(self):
        features = curl_features()
        for name, option, version in PROTOCOLS:
            if version == "2" and "HTTP2" not in features:
                self.skipTest("curl without HTTP/2")
            yield name, option, version

    def curl(self, *args, body: bytes | None = None) -> tuple[bytes, str]:
        """Runs curl; returns (stdout, stderr). Fails the test on a curl error."""
        cmd = ["curl", "-sS", "--max-time", "20", *args]
        done = subprocess.run(cmd, input=body or b"", capture_output=True,
                              timeout=CLIENT_TIMEOUT, env=client_env())
        err = done.stderr.decode(errors="replace")
        self.assertEqual(done.returncode, 0, f"curl {args}: {err}")
        return done.stdout, err

    def post_chat(self, p, option: str, body: dict, *extra) -> tuple[dict, bytes]:
        """POSTs one chat request; returns (the -w report, the body as curl wrote it)."""
        head = os.path.join(self.tmp, "head")
        out = os.path.join(self.tmp, "body")
        report, _ = self.curl(
            option, "-X", "POST", "-D", head, "-o", out, *extra,
            "-H", "Content-Type: application/json", "-H", f"Authorization: Bearer {CLIENT_KEY}",
            "--data-binary", "@-",
            "-w", '{"status":%{http_code},"version":"%{http_version}",'
                  '"content_type":"%{content_type}"}',
            p.url("/v1/chat/completions"), body=json.dumps(body).encode())
        with open(out, "rb") as f:
            return json.loads(report), f.read()

    def test_non_streaming_over_both_protocols(self):
        remote = self.upstream()
        p = self.proxy(base_config(remote=remote))
        for i, (name, option, version) in enumerate(self.protocols(), start=1):
            with self.subTest(protocol=name):
                answer = json.dumps(chat_completion(MODEL, f"answer {i}", 4, i),
                                    separators=(",", ":")).encode()
                remote.set_behaviour(Json(200, answer))
                request = {"model": MODEL, "messages": [{"role": "user", "content": f"q{i}"}]}
                report, body = self.post_chat(p, option, request)
                self.assertEqual(report, {"status": 200, "version": version,
                                          "content_type": "application/json"})
                self.assertEqual(body, answer)
                got = remote.wait_for_requests(i)[i - 1]
                self.assertEqual(got.json, request)
                self.assertEqual(got.header("authorization"), f"Bearer {CLIENT_KEY}")

    def test_streamed_answer_bytes_equal_the_backends(self):
        remote = self.upstream()
        p = self.proxy(base_config(remote=remote))
        for i, (name, option, version) in enumerate(self.protocols(), start=1):
            with self.subTest(protocol=name):
                # Spaced out, so the relay cannot hand the stream over as one piece.
                chunks = sse_events(stream_deltas(MODEL, ["al", "pha", " be", "ta"]),
                                    with_usage=(5, 4))
                remote.set_behaviour(Sse([(0.02, c) for c in chunks]))
                request = {"model": MODEL, "stream": True,
                           "messages": [{"role": "user", "content": f"s{i}"}]}
                report, body = self.post_chat(p, option, request, "-N")
                self.assertEqual(report, {"status": 200, "version": version,
                                          "content_type": "text/event-stream"})
                self.assertEqual(body, b"".join(chunks))
        p.wait_for_log(r"Stream complete", count=2)
        self.assertEqual(p.stats()["remote"]["stream_output_tokens"], 8)

    def test_connection_reused_after_a_streamed_answer(self):
        # HTTP/1.1 only: Debian 12's curl (7.88) fails with "Error in the HTTP2 framing layer"
        # when it reuses a prior-knowledge connection, against any h2c server.
        remote = self.upstream(Sse(sse_events(stream_deltas(MODEL, ["x", "y"]))))
        p = self.proxy(base_config(remote=remote))
        body = os.path.join(self.tmp, "req.json")
        with open(body, "w") as f:
            json.dump({"model": MODEL, "stream": True,
                       "messages": [{"role": "user", "content": "again"}]}, f)
        report = "%{http_code} %{num_connects}\n"
        # Two transfers in one curl run: the second must ride the first's connection, so the
        # chunked stream must have ended cleanly with its last chunk.
        out, _ = self.curl(
            "--http1.1", "-N", "-o", "/dev/null", "-w", report,
            "-H", "Content-Type: application/json", "--data-binary", f"@{body}",
            p.url("/v1/chat/completions"),
            "--next", "--http1.1", "-o", "/dev/null", "-w", report, p.url("/health"))
        self.assertEqual(out.decode().split("\n"), ["200 1", "200 0", ""])


# ---------------------------------------------------------------------------------------------
# Headless Chromium

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"

PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>kestorin fetch</title></head>
<body><pre id="result">pending</pre>
<script>
const PROXY = %(proxy)s;
const HEADERS = {'Content-Type': 'application/json', 'Authorization': 'Bearer browser-key'};
function chat(content, stream, key = 'browser-key') {
  const body = {model: 'remote-model', messages: [{role: 'user', content}]};
  if (stream) body.stream = true;
  const headers = {...HEADERS, Authorization: 'Bearer ' + key};
  return fetch(PROXY + '/v1/chat/completions',
               {method: 'POST', headers, body: JSON.stringify(body)});
}
async function plain() {
  const r = await chat('plain from the browser', false);
  return {status: r.status, type: r.type, contentType: r.headers.get('content-type'),
          json: await r.json()};
}
async function rejected() {
  const r = await chat('with a key nobody gave out', false, 'not-a-key');
  return {status: r.status, type: r.type, json: await r.json()};
}
async function streamed() {
  const r = await chat('stream to the browser', true);
  const reader = r.body.getReader();
  const decoder = new TextDecoder();
  let text = '', reads = 0;
  for (;;) {
    const {done, value} = await reader.read();
    if (done) break;
    reads += 1;
    text += decoder.decode(value, {stream: true});
  }
  text += decoder.decode();
  return {status: r.status, type: r.type, contentType: r.headers.get('content-type'),
          reads, text};
}
async function run() {
  const out = {origin: location.origin};
  for (const [name, f] of [['plain', plain], ['streamed', streamed], ['rejected', rejected]]) {
    try { out[name] = await f(); } catch (e) { out[name] = {error: String(e)}; }
  }
  const text = JSON.stringify(out);
  document.getElementById('result').textContent = text;
  // Same origin: releases the iframe below, and with it the load event.
  await fetch('/results', {method: 'POST', body: text});
}
run();
</script>
<iframe src="/hold"></iframe>
</body></html>
"""


class PageServer:
    """Serves the test page on its own loopback port, so the page's origin is not the proxy's.

    The page holds its load event open with an iframe on /hold, which is answered only once the
    page has posted its results to /results: the browser's DOM dump, taken after the load event,
    then shows the finished results, and the browser exits by itself."""

    HOLD_LIMIT = 45.0  # a page that never reports still lets the browser finish

    def __init__(self, page: str):
        data = page.encode()
        self.results_posted = threading.Event()
        self.results: bytes | None = None
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def reply(self, status, body=b"", content_type="text/html; charset=utf-8"):
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                if self.path == "/page.html":
                    self.reply(200, data)
                elif self.path == "/hold":
                    outer.results_posted.wait(outer.HOLD_LIMIT)
                    self.reply(200, b"<!doctype html><title>released</title>")
                else:
                    self.reply(404)

            def do_POST(self):
                if self.path != "/results":
                    self.reply(404)
                    return
                outer.results = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                outer.results_posted.set()
                self.reply(204)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path: str) -> str:
        return f"http://127.0.0.1:{self.server.server_address[1]}{path}"

    def stop(self):
        self.results_posted.set()
        self.server.shutdown()
        self.server.server_close()


class WireTap:
    """A byte relay in front of the proxy that keeps what the browser sent and got back, so the
    test sees the preflight on the wire (the proxy answers it without a log line)."""

    def __init__(self, target_port: int):
        self.target_port = target_port
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.conversations: list[tuple[bytearray, bytearray]] = []  # (sent, received)
        self.sockets: list[socket.socket] = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            try:
                backend = socket.create_connection(("127.0.0.1", self.target_port), timeout=5)
            except OSError:
                client.close()
                continue
            backend.settimeout(None)
            sent, received = bytearray(), bytearray()
            with self.lock:
                self.conversations.append((sent, received))
                self.sockets += [client, backend]
            for src, dst, log in ((client, backend, sent), (backend, client, received)):
                threading.Thread(target=self._pump, args=(src, dst, log), daemon=True).start()

    def _pump(self, src: socket.socket, dst: socket.socket, log: bytearray):
        try:
            while data := src.recv(65536):
                with self.lock:
                    log += data
                dst.sendall(data)
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def requests(self) -> list[tuple[str, str, dict]]:
        """(method, path, lower-case headers) of every request head the browser sent."""
        with self.lock:
            streams = [bytes(sent) for sent, _ in self.conversations]
        out = []
        for stream in streams:
            at = 0
            while (end := stream.find(b"\r\n\r\n", at)) >= 0:
                lines = stream[at:end].decode("latin-1").split("\r\n")
                method, path, _ = lines[0].split(" ", 2)
                headers = {}
                for line in lines[1:]:
                    name, _, value = line.partition(":")
                    headers[name.strip().lower()] = value.strip()
                out.append((method, path, headers))
                # The browser frames its bodies with Content-Length.
                at = end + 4 + int(headers.get("content-length", "0"))
        return out

    def response_heads(self) -> list[tuple[int, dict]]:
        """(status, lower-case headers) of every response head the proxy sent back."""
        with self.lock:
            streams = [bytes(received) for _, received in self.conversations]
        out = []
        for stream in streams:
            # Bodies here are JSON and SSE text, which never hold a status line.
            for m in re.finditer(rb"HTTP/1\.1 (\d{3})[^\r]*\r\n(.*?)\r\n\r\n", stream, re.S):
                headers = {}
                for line in m.group(2).decode("latin-1").split("\r\n"):
                    name, _, value = line.partition(":")
                    headers[name.strip().lower()] = value.strip()
                out.append((int(m.group(1)), headers))
        return out

    def stop(self):
        self.listener.close()
        with self.lock:
            for s in self.sockets:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()


@unittest.skipIf(not os.access(CHROMIUM, os.X_OK), "chromium is not installed")
class Browser(HarnessTestCase):
    def dump_dom(self, url: str) -> str:
        profile = tempfile.mkdtemp(prefix="kestorin-chromium-")
        self.addCleanup(shutil.rmtree, profile, True)
        # Every host but 127.0.0.1 resolves to nothing and all non-loopback traffic goes to a
        # closed local port, so the browser's own background requests never leave the machine.
        cmd = [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
               "--no-first-run", "--disable-background-networking",
               "--disable-component-update", "--disable-sync", "--disable-extensions",
               "--disable-default-apps", "--disable-domain-reliability", "--no-pings",
               "--disable-breakpad",
               "--disable-features=NetworkTimeServiceQuerying,OptimizationHints,MediaRouter",
               "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
               f"--proxy-server=http://127.0.0.1:{closed_port()}",
               f"--user-data-dir={profile}", "--dump-dom", url]
        done = subprocess.run(cmd, capture_output=True, timeout=CLIENT_TIMEOUT,
                              stdin=subprocess.DEVNULL, env=client_env(HOME=profile))
        dom = done.stdout.decode(errors="replace")
        self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace")[-4000:])
        return dom

    def test_cross_origin_fetch_plain_streamed_and_rejected(self):
        answer = chat_completion(MODEL, "plain answer", 6, 2)
        chunks = sse_events(stream_deltas(MODEL, ["stre", "amed ", "answer"]), with_usage=(7, 3))
        remote = self.upstream()
        remote.set_handler(lambda req: Sse([(0.02, c) for c in chunks])
                           if (req.json or {}).get("stream") else Json(200, answer))
        p = self.proxy(base_config(remote=remote, api_key_profiles=[
            {"name": "web", "key": "browser-key", "chain": []}]))
        tap = WireTap(p.port)
        self.addCleanup(tap.stop)
        page = PageServer(PAGE % {"proxy": json.dumps(f"http://127.0.0.1:{tap.port}")})
        self.addCleanup(page.stop)

        dom = self.dump_dom(page.url("/page.html"))
        m = re.search(r'<pre id="result">(.*?)</pre>', dom, re.S)
        self.assertIsNotNone(m, dom)
        self.assertNotEqual(m.group(1), "pending", "the page did not finish its fetches")
        out = json.loads(html.unescape(m.group(1)))
        self.assertEqual(json.loads(page.results or b"null"), out)
        self.assertNotEqual(out["origin"], f"http://127.0.0.1:{tap.port}")
        self.assertEqual(out["plain"], {"status": 200, "type": "cors",
                                        "contentType": "application/json", "json": answer})
        streamed = out["streamed"]
        self.assertEqual(streamed.get("status"), 200, streamed)
        self.assertEqual(streamed["type"], "cors")
        self.assertEqual(streamed["contentType"], "text/event-stream")
        self.assertEqual(streamed["text"], b"".join(chunks).decode())
        self.assertGreaterEqual(streamed["reads"], 1)
        # The error answer carries the CORS header too, so the page can read why.
        self.assertEqual(out["rejected"], {"status": 401, "type": "cors", "json": {
            "error": {"code": "UNAUTHORIZED", "message": UNAUTHORIZED_MESSAGE}}})

        # On the wire: a preflight before the first POST (the browser may reuse it for the
        # second for a few seconds without a max-age), asking for the two non-simple headers.
        requests = tap.requests()
        methods = [(method, path) for method, path, _ in requests]
        self.assertEqual(methods.count(("POST", "/v1/chat/completions")), 3, methods)
        preflights = [h for method, path, h in requests
                      if method == "OPTIONS" and path == "/v1/chat/completions"]
        self.assertGreaterEqual(len(preflights), 1, methods)
        for headers in preflights:
            self.assertEqual(headers.get("origin"), out["origin"])
            self.assertEqual(headers.get("access-control-request-method"), "POST")
            self.assertEqual(headers.get("access-control-request-headers"),
                             "authorization,content-type")
        answers = [(status, h) for status, h in tap.response_heads()
                   if "access-control-allow-methods" in h]
        self.assertEqual(len(answers), len(preflights))
        for status, headers in answers:
            self.assertEqual(status, 200)
            self.assertEqual(headers.get("access-control-allow-origin"), "*")
            self.assertEqual(headers.get("access-control-allow-methods"), "GET,POST,OPTIONS")
        posts = [h.get("authorization") for method, _, h in requests if method == "POST"]
        self.assertEqual(sorted(posts), ["Bearer browser-key"] * 2 + ["Bearer not-a-key"])
        got = remote.wait_for_requests(2)
        self.assertEqual(len(remote.requests), 2)  # the rejected one stopped at the proxy
        self.assertEqual(sorted(bool((r.json or {}).get("stream")) for r in got), [False, True])
        self.assertTrue(all(r.header("authorization") == "Bearer browser-key" for r in got))


if __name__ == "__main__":
    unittest.main()
