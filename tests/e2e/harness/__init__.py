"""Black-box test harness: the real binary against fake servers on 127.0.0.1.

In parts by concern:
    process     the proxy: config written as YAML, started, waited for, its output and logs
    upstreams   the fake upstreams: scripted chat-completions, SSE and raw-socket behaviours
    clients     HTTP/1.1 (http.client and a raw socket), HTTP/2 through curl, the Node runner
    h2_frames   an HTTP/2 client of hand-made frames (import it from harness.h2_frames)
    bodies      chat-completion answers and streamed events the fakes send
    base        loopback, bounds on waits, ports, polling
    testcase    unittest glue
Tests import the names below from here (or from kestorin_harness, the same names).

Standard library only. Every wait is bounded, every thread is a daemon, no fixed ports.

Fake backend
    up = FakeUpstream()                      # context manager; up.stop() closes everything
    up.url("/v1")                            # "http://127.0.0.1:<port>/v1"
    up.set_behaviour(b)                      # answer every request with b
    up.enqueue(b1, b2)                       # answer the next requests in order, then the default
    up.set_handler(lambda req: b)            # compute the answer per RecordedRequest
    up.wait_for_requests(n, timeout) -> [RecordedRequest]  (.method .path .headers .body .json
                                            .header(name) .header_values(name) .connection_id
                                            .bytes_sent .outcome)
    up.wait_for_client_close(n=1, timeout) -> [ClientClose]  (client went away mid-response)
    up.open_connections, up.total_connections, up.wait_for_open_connections(n, timeout)
    up.close_listener()                      # new connections are refused from now on
  Behaviours: Json(status, body, headers), Text(status, text, headers),
    Sse(chunks, status, headers, delay, end="done"|"close"|"reset")  chunks: bytes, (delay, bytes)
        or threading.Event (the stream waits until the test sets it); each chunk is one HTTP chunk,
    ResetMidStream(chunks), DropMidBody(sent, declared_length), Stall(until=None, then=None),
    Trickle(body, piece, interval, chunked), CloseConnection(), Reset().
  Bodies: chat_completion(...) -> dict, chat_completion_json(model, content, p, c) -> bytes,
    stream_deltas(model, pieces) -> [dict], sse_events(dicts, with_usage=(p, c), done, crlf),
    tool_call_deltas(model, id, name, fragments) -> [dict];
    Messages API: messages_answer(model, content, in, out) -> dict, messages_events(model, blocks) -> [bytes].

Ports: closed_port() -> a 127.0.0.1 port with nothing listening; free_port().
Polling: wait_until(predicate, timeout, what) -> the first truthy value (e.g. of p.stats()).

Proxy
    p = Proxy(config_dict_or_yaml_text, args=(), env=None)   # starts, waits for the port
    base_config(remote=up, local=llm, **sections) -> dict    # server/llm pointed at the fakes
    p.logs(), p.stderr_lines(), p.wait_for_log(regex, timeout) -> re.Match, p.wait_exit(timeout)
    p.request(method, path, body, headers) -> Reply(status, headers, body)  (.header .json())
    p.chat(body, headers), p.stream_chat(body, headers) -> StreamReply(status, headers, body,
        chunks, chunk_times, complete, error), p.open_stream(body, headers) -> RawConnection,
    p.stats(), p.h2_request(method, path, body, headers) (curl; SkipTest without HTTP/2 curl),
    p.raw() -> RawConnection (.send .send_bytewise .send_request .read_response .read_head
        .read_chunk .read_stream .recv_some .wait_closed .close(reset=False))
    run_binary(args, env, timeout) -> CompletedProcess     # for --version, bad configs, ...
  The client helpers live in HttpClient(port), which Proxy extends.
  HarnessTestCase: unittest base with self.upstream(), self.proxy(config) cleaned up for you;
    a failed test prints the proxy's output (KESTORIN_E2E_VERBOSE=1 prints it always).

YAML: to_yaml(value) -> text (mappings, lists, str always safely quoted, int, float, bool, None);
    Raw("text") is emitted verbatim (anchors, duplicate keys, ...).
"""

from .base import DEFAULT_TIMEOUT, LOOPBACK, MAX_SCRIPTED_WAIT, closed_port, free_port, wait_until
from .bodies import (chat_completion, chat_completion_json, messages_answer, messages_events, sse_events,
                     stream_deltas, tool_call_completion, tool_call_deltas)
from .clients import (ConnectionClosed, HttpClient, RawConnection, Reply, StreamReply, client_env,
                      require_h2_curl, run_node_client)
from .process import PortTaken, Proxy, ProxyStartError, Raw, base_config, binary_path, run_binary, to_yaml
from .testcase import HarnessTestCase
from .upstreams import (Behaviour, ClientClose, CloseConnection, DropMidBody, FakeUpstream, Json,
                        RecordedRequest, Reset, ResetMidStream, Sse, Stall, Text, Trickle)

__all__ = [
    "DEFAULT_TIMEOUT", "LOOPBACK", "MAX_SCRIPTED_WAIT", "closed_port", "free_port", "wait_until",
    "chat_completion", "chat_completion_json", "messages_answer", "messages_events", "sse_events",
    "stream_deltas", "tool_call_completion", "tool_call_deltas",
    "ConnectionClosed", "HttpClient", "RawConnection", "Reply", "StreamReply", "client_env",
    "require_h2_curl", "run_node_client",
    "PortTaken", "Proxy", "ProxyStartError", "Raw", "base_config", "binary_path", "run_binary", "to_yaml",
    "HarnessTestCase",
    "Behaviour", "ClientClose", "CloseConnection", "DropMidBody", "FakeUpstream", "Json",
    "RecordedRequest", "Reset", "ResetMidStream", "Sse", "Stall", "Text", "Trickle",
]
