"""What today's client libraries send: developer messages, tools without a description or
parameters, file parts and a single stop string. The AI SDK (its OpenAI provider in chat mode
and its OpenAI-compatible provider) and LangChain's ChatOpenAI drive the proxy against a fake
backend that must receive exactly what the library sent; then the same shapes on the local
route, where developer messages become system messages and attachments count against the local
budget. The library tests are skipped when node or the locked packages are missing."""

import json
import os
import re
import shutil
import subprocess
import unittest

from kestorin_harness import (HarnessTestCase, Json, Sse, base_config, chat_completion, run_node_client,
                              sse_events, stream_deltas, tool_call_completion)

HERE = os.path.dirname(os.path.abspath(__file__))
CLIENTS_DIR = os.path.join(HERE, "clients")
MODEL = "remote-model"
REASONING_MODEL = "o3-mini"
CLIENT_KEY = "sk-client-key"
PACKAGES = ["ai", "@ai-sdk/openai", "@ai-sdk/openai-compatible", "@langchain/openai",
            "@langchain/core"]
# Remote only, unless a test asks for the local route.
NO_FAST_ROUTING = {"fast_local_intents": []}


def libraries_missing() -> str | None:
    if shutil.which("node") is None:
        return "node is not installed"
    for package in PACKAGES:
        if not os.path.isdir(os.path.join(CLIENTS_DIR, "node_modules", package)):
            return f"{package} is not installed in tests/e2e/clients (npm ci there)"
    return None


def node_older_than(major: int) -> bool:
    if shutil.which("node") is None:
        return True
    version = subprocess.run(["node", "--version"], capture_output=True, text=True, timeout=30).stdout
    found = re.match(r"v(\d+)\.", version)
    return found is None or int(found.group(1)) < major


def tool_named(request: dict, name: str) -> dict:
    return next(t["function"] for t in request["tools"] if t["function"]["name"] == name)


class LibraryScenarios:
    """The scenarios every library runs; a subclass per library names it in LIBRARY."""

    LIBRARY = ""
    # Role in which the library sends a reasoning model's system prompt.
    REASONING_ROLE = "developer"

    def run_client(self, scenario: str, base_url: str) -> dict:
        return run_node_client(self, "sdk_clients.mjs", [self.LIBRARY, scenario, base_url, CLIENT_KEY],
                               f"{self.LIBRARY} {scenario}")

    def drive(self, scenario: str, *answers) -> tuple[dict, list]:
        """One library run through the proxy to a backend giving `answers` in turn; returns
        (the library's result, the (sent, received) pairs of every request)."""
        remote = self.upstream()
        remote.enqueue(*answers)
        p = self.proxy(base_config(remote=remote, routing=NO_FAST_ROUTING))
        out = self.run_client(scenario, p.url("/v1"))
        sent = out["sent"]
        self.assertEqual(len(sent), len(answers), out)
        received = remote.wait_for_requests(len(sent))
        pairs = list(zip(sent, received))
        for body, got in pairs:
            self.assertEqual(got.path, "/v1/chat/completions")
            self.assertEqual(got.header("authorization"), f"Bearer {CLIENT_KEY}")
            # The backend got what the library sent, nothing added or lost.
            self.assertEqual(got.json, json.loads(body))
        return out["result"], pairs

    def test_plain_completion(self):
        result, [(sent, _)] = self.drive(
            "complete", Json(200, chat_completion(MODEL, "Hello from the backend", 12, 5)))
        self.assertEqual(result["text"], "Hello from the backend")
        self.assertEqual(list((result["usage"] or {}).values()), [12, 5])
        self.assertEqual(json.loads(sent)["messages"][0], {"role": "system", "content": "Answer briefly."})

    def test_stream_with_usage(self):
        pieces = ["One", ", two", ", three \u2014 done"]
        result, [(sent, _)] = self.drive(
            "stream", Sse(sse_events(stream_deltas(MODEL, pieces), with_usage=(9, 3))))
        self.assertEqual(result["text"], "".join(pieces))
        self.assertEqual(list(result["usage"].values()), [9, 3])
        request = json.loads(sent)
        self.assertIs(request["stream"], True)
        self.assertEqual(request["stream_options"], {"include_usage": True})

    def tool_round_trip(self) -> dict:
        """The tool scenario; returns the first request as the backend got it."""
        result, pairs = self.drive("tools", Json(200, tool_call_completion(MODEL)),
                                   Json(200, chat_completion(MODEL, "7 degrees in Oslo")))
        self.assertEqual(result["text"], "7 degrees in Oslo")
        first = pairs[0][1].json
        self.assertEqual(tool_named(first, "get_weather")["description"], "Current weather for a city")
        self.assertNotIn("description", tool_named(first, "get_time"))
        # The tool's answer went back to the backend in the second request.
        second = pairs[1][1].json
        self.assertEqual(second["messages"][1]["tool_calls"][0]["id"], "call_w1")
        self.assertEqual(second["messages"][2]["role"], "tool")
        self.assertEqual(second["messages"][2]["tool_call_id"], "call_w1")
        self.assertEqual(json.loads(second["messages"][2]["content"]),
                         {"city": "Oslo", "unit": "c", "temperature": 7})
        return first

    def test_tool_round_trip_with_a_tool_without_description(self):
        self.tool_round_trip()

    def test_reasoning_model_system_prompt(self):
        result, [(_, got)] = self.drive("reasoning", Json(200, chat_completion(REASONING_MODEL, "Oslo")))
        self.assertEqual(result["text"], "Oslo")
        self.assertEqual(got.json["model"], REASONING_MODEL)
        self.assertEqual(got.json["messages"][0], {"role": self.REASONING_ROLE, "content": "Answer in one word."})


class AiSdkScenarios(LibraryScenarios):
    def test_pdf_attachment_forwarded_byte_for_byte(self):
        result, [(sent, got)] = self.drive("file", Json(200, chat_completion(MODEL, "A short report")))
        self.assertEqual(result["text"], "A short report")
        part = re.search(r'\{"type":"file","file":\{[^{}]*\}\}', sent)
        self.assertIsNotNone(part, sent)
        self.assertIn(part.group(0).encode(), got.body)


class LocalModelNamedLikeReasoning:
    """The local model named like a reasoning model: the library sends a developer message, the
    local server gets it as system, and nothing else changes."""

    def test_local_route_gets_developer_as_system(self):
        local = self.upstream(Json(200, chat_completion(REASONING_MODEL, "Oslo", 4, 1)))
        remote = self.upstream()
        p = self.proxy(base_config(remote=remote, local=local, llm={"model": REASONING_MODEL}))
        out = self.run_client("reasoning", p.url("/v1"))
        self.assertEqual(out["result"]["text"], "Oslo")
        sent = json.loads(out["sent"][0])
        self.assertEqual(sent["messages"][0]["role"], "developer")
        got = local.wait_for_requests(1)[0]
        sent["messages"][0]["role"] = "system"
        self.assertEqual(got.json, sent)
        self.assertIsNone(got.header("authorization"))
        self.assertEqual(remote.requests, [])


@unittest.skipIf(libraries_missing(), libraries_missing() or "")
class AiSdkOpenAiChat(LocalModelNamedLikeReasoning, AiSdkScenarios, HarnessTestCase):
    LIBRARY = "ai-openai"


@unittest.skipIf(libraries_missing(), libraries_missing() or "")
class AiSdkOpenAiCompatible(AiSdkScenarios, HarnessTestCase):
    LIBRARY = "ai-compatible"
    # The provider has no developer mode: a system prompt goes out as system whatever the model.
    REASONING_ROLE = "system"


@unittest.skipIf(libraries_missing(), libraries_missing() or "")
@unittest.skipIf(node_older_than(20), "@langchain/openai needs Node 20 or newer")
class LangChainChatOpenAi(LocalModelNamedLikeReasoning, LibraryScenarios, HarnessTestCase):
    LIBRARY = "langchain"

    def test_tool_round_trip_with_a_tool_without_description(self):
        first = self.tool_round_trip()
        # The chat-completions form given to bindTools goes out without parameters too.
        self.assertEqual(tool_named(first, "get_time"), {"name": "get_time"})


DEVELOPER = {"role": "developer", "content": "Answer tersely."}
FILE_PART = {"type": "file", "file": {"filename": "notes.pdf",
                                      "file_data": "data:application/pdf;base64,JVBERi0x"}}


def file_part(size: int) -> dict:
    return {"type": "file", "file": {"filename": "big.pdf",
                                     "file_data": "data:application/pdf;base64," + "A" * size}}


class LocalRoute(HarnessTestCase):
    """The shapes above on the route to the local server, without any client library."""

    def test_developer_sent_as_system_to_the_local_server_only(self):
        body = {"model": "qwen-local", "messages": [DEVELOPER, {"role": "user", "content": "hello"}],
                "stop": "END", "tools": [{"type": "function", "function": {"name": "now"}}]}
        for stream in (False, True):
            with self.subTest(stream=stream):
                answer = (Sse(sse_events(stream_deltas("qwen-local", ["hi"]), with_usage=(2, 1)))
                          if stream else Json(200, chat_completion("qwen-local", "hi", 2, 1)))
                local = self.upstream(answer)
                p = self.proxy(base_config(local=local, llm={"model": "qwen-local"}))
                reply = p.stream_chat({**body, "stream": True}) if stream else p.chat(body)
                self.assertEqual(reply.status, 200)
                got = local.wait_for_requests(1)[0].json
                self.assertEqual(got["messages"][0], {"role": "system", "content": "Answer tersely."})
                self.assertEqual(got["messages"][1:], body["messages"][1:])
                self.assertEqual(got["stop"], "END")
                self.assertEqual(got["tools"], body["tools"])

    def test_fast_path_fallback_keeps_the_developer_message(self):
        # A fast-local request whose local attempt fails reaches the remote upstream as sent.
        remote = self.upstream(Json(200, chat_completion(MODEL, "remote answer")))
        p = self.proxy(base_config(remote=remote))  # the local endpoint is a closed port
        body = {"model": MODEL, "messages": [DEVELOPER, {"role": "user", "content": "list the files"}]}
        reply = p.chat(body)
        self.assertEqual(reply.status, 200)
        self.assertEqual(remote.wait_for_requests(1)[0].json, body)

    def test_attachments_count_against_the_local_budget(self):
        # Default budget: 6144 x 2 = 12288 bytes. A small attachment goes to the local server
        # whole; a turn too large for it is left out, and with nothing left the request goes to
        # the remote upstream.
        question = {"type": "text", "text": "list the files in this"}
        small = {"role": "user", "content": [question, FILE_PART]}
        large = {"role": "user", "content": [question, file_part(20000)]}
        system = {**DEVELOPER, "role": "system"}
        cases = [
            ("small attachment", [DEVELOPER, small], [system, small]),
            ("large attachment, instructions left", [DEVELOPER, large], [system]),
            ("large attachment alone", [large], None),
        ]
        for name, messages, to_local in cases:
            with self.subTest(name):
                local = self.upstream(Json(200, chat_completion("local", "from local")))
                remote = self.upstream(Json(200, chat_completion(MODEL, "from remote")))
                p = self.proxy(base_config(remote=remote, local=local))
                body = {"model": MODEL, "messages": messages}
                reply = p.chat(body)
                self.assertEqual(reply.status, 200)
                if to_local is not None:
                    self.assertEqual(local.wait_for_requests(1)[0].json["messages"], to_local)
                    self.assertEqual(remote.requests, [])
                else:
                    p.wait_for_log(r"intent=SHELL conf=0\.80 .* all 1 messages exceed local budget")
                    self.assertEqual(remote.wait_for_requests(1)[0].json, body)
                    self.assertEqual(local.requests, [])

if __name__ == "__main__":
    unittest.main()
