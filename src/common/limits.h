#pragma once
// Every size and time limit of the service, named in one place.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace kestorin::limits {

// Largest chat-completions request body read into memory (one byte more is 413).
inline constexpr std::size_t max_request_body = 2 * 1024 * 1024;

// Deepest nesting of arrays and objects accepted in a request body; bounds the parser's
// recursion so hostile input cannot exhaust the stack.
inline constexpr std::size_t max_json_depth = 128;

// Deepest nesting of the chat request's own records (a request, its messages, a message, its
// content parts, a part, its image; or a tool call's function in place of the last two). The
// reader keeps a level per open record in a fixed stack of this size; values nested deeper are
// never records (they are passed over, kept as written or refused by their type), and a
// record past it would be refused as a fault of the body rather than written past the stack.
inline constexpr std::size_t chat_record_depth = 6;

// Largest request head (request line and headers) accepted from a client. The trailer
// section of a chunked body counts against it too: head and trailers together stay within
// it, so trailers cannot be used to send fields past the limit (431 past it).
inline constexpr std::size_t max_request_header = 64 * 1024;

// Longest chunk-size line of a chunked request body (size digits and extensions, without
// its CRLF). Extensions are ignored, so a few KB is plenty; a longer line is 400 as soon as
// this much has arrived, so no extension is ever buffered whole.
inline constexpr std::size_t max_chunk_line = 4 * 1024;

// Bytes asked of a client's socket in one read while a request is read; what is buffered
// unparsed stays within the head, chunk-line and trailer limits plus one such read.
inline constexpr std::size_t client_read_size = 16 * 1024;

// A keep-alive connection with no request in progress is closed after this long; so is an
// HTTP/2 stream whose request makes no progress for this long.
inline constexpr std::chrono::seconds client_idle_timeout{120};

// A client that takes none of an answer's bytes for this long while they wait for it (its
// socket's buffer full, or, over HTTP/2, its stream's or connection's window shut) is gone:
// the answer is dropped as if it had left (a stream's upstream cancelled, its buffers freed).
// Only the wait for room counts: a stream whose producer is silent may idle for as long as the
// producer does.
inline constexpr std::chrono::seconds client_write_stall{60};

// After answering a request whose body we did not read, the rest of what the client sends
// is drained for at most this long before closing, so our answer is not lost to a reset.
inline constexpr std::chrono::seconds client_lingering_close{2};

// HTTP/2: streams a client may have open at once on one connection.
inline constexpr std::uint32_t h2_max_concurrent_streams = 128;

// HTTP/2 request bodies are held whole until the handler takes them, so flow control is what
// bounds them: a client can send no more than the windows we grant.
// Initial window of each stream (SETTINGS_INITIAL_WINDOW_SIZE); reopened as the stream's
// bytes are appended to its body, up to the body limit.
inline constexpr std::uint32_t h2_stream_window = 64 * 1024;
// Window of the whole connection; reopened only while the budgets below allow.
inline constexpr std::uint32_t h2_connection_window = 256 * 1024;
// Request-body bytes one connection may hold, plus what its window still lets the client
// send: two bodies of the largest size. Past it, streams still receiving are refused.
inline constexpr std::size_t h2_connection_body_budget = 2 * max_request_body;
// Request-body bytes all HTTP/2 connections together may hold before no connection's window
// is reopened (each may still receive what its open window allows).
inline constexpr std::size_t h2_total_body_budget = 64 * 1024 * 1024;

// HTTP/2: outgoing bytes buffered per connection before we stop producing frames.
inline constexpr std::size_t h2_output_buffer = 256 * 1024;

// Response body relay: an upstream transfer is paused while more than the high mark
// is buffered for the client, and resumed once the buffer drains below the low mark.
inline constexpr std::size_t relay_high_watermark = 256 * 1024;
inline constexpr std::size_t relay_low_watermark = 64 * 1024;

// HTTP/1.1 streamed answers: the chunks a source has at hand are framed into one write
// while it holds less than this (a source's chunk may take it past by one chunk); a
// connection keeps no more room than this for it between answers.
inline constexpr std::size_t stream_write_gather = 64 * 1024;

// SSE tap: the unfinished line kept between chunks.
inline constexpr std::size_t sse_tail_max = 65536;

// Stream translation between the two APIs: the longest event (its lines together) held
// until it is complete. A chat chunk carries one delta, so real events are a few KB; an
// upstream that sends a longer one gets an error event, never an unbounded buffer.
inline constexpr std::size_t translated_event_max = 1024 * 1024;
// Tool calls one translated answer may start; each keeps an index entry until the answer
// ends, so an upstream that numbers a new call in every chunk gets an error event instead.
inline constexpr std::size_t translated_tool_calls_max = 1024;

// A translated Messages stream sends a ping whenever its client has had nothing for this
// long (a local model loading or reading a long prompt, a silent upstream), so the client
// and anything between can tell a slow answer from a dead connection.
inline constexpr std::chrono::seconds messages_ping_interval{5};

// Outbound client.
inline constexpr std::chrono::seconds upstream_connect_timeout{10};
// A pooled upstream connection left idle this long is closed (and never reused).
inline constexpr std::chrono::seconds upstream_idle_connection{30};
inline constexpr std::chrono::seconds upstream_tcp_keepalive_idle{15};
// Default total time for one outbound request, connect through the last body byte.
inline constexpr std::chrono::seconds upstream_total_timeout{120};
// Longest time-out kept as configured: half the steady clock's range, so that now plus it
// still fits a deadline (the clock counts from boot). A longer one means no time-out.
inline constexpr std::chrono::seconds longest_timeout =
    std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::duration::max()) / 2;
// Redirects followed for one outbound request before it fails.
inline constexpr long upstream_max_redirects = 10;
// Finished curl easy handles kept per worker for later requests instead of freed; bounds
// the spare list, not the number of concurrent transfers.
inline constexpr std::size_t upstream_spare_easy_handles = 64;
// Idle upstream connections kept per worker (about what nginx is usually given for an
// upstream's keep-alive). curl's own default follows the number of transfers running at
// that moment, so a dip in load closed connections that the next burst had to open again.
inline constexpr long upstream_cached_connections = 64;
// A request that meets kept connections found unusable (bytes pending from an earlier
// answer) is sent again on another this many times at most: each attempt closes one.
inline constexpr int upstream_stale_retries = static_cast<int>(upstream_cached_connections) + 1;
// Request bodies from this size on go out with curl's 100-continue wait turned off (curl
// itself asks for it only above 1 MiB; smaller bodies skip the header and its cost).
inline constexpr std::size_t upstream_expect_off_from = 64 * 1024;
// Distinct target URLs kept parsed per worker (the configured upstreams and the local
// server: a handful); past this, a URL is parsed per request again.
inline constexpr std::size_t upstream_parsed_urls = 64;

// Largest upstream answer head (status line and fields, each interim head counted on its
// own): curl's own bound, so both outbound paths refuse the same heads. Our HTTP/1.1 exchange
// holds a chunk line, or a last chunk's trailers, to the same bound.
inline constexpr std::size_t upstream_answer_head = 100 * 1024;
// Largest upstream answer body read whole into memory (non-streamed answers and error
// bodies; streams are relayed, never held). A completion at the largest output budgets
// with per-token log probabilities stays well below it; past it the answer is refused
// (502) instead of letting one request take memory without bound.
inline constexpr std::size_t upstream_answer_body = 32 * 1024 * 1024;

// Longest rate-limit header value read as a figure (a count or a reset such as "1h2m3.5s");
// longer values are left out of the figures (they stay in /stats as text).
inline constexpr std::size_t rate_limit_figure_text = 64;

// /stats keeps a row per model name a client sent: at most this many rows, and this many bytes
// of names in all, so made-up names cannot grow the registry without end. A new name past
// either is counted in the totals only.
inline constexpr std::size_t stats_model_rows = 4096;
inline constexpr std::size_t stats_model_name_bytes = 1024 * 1024;

// Client connections a worker thread takes before the next worker takes any (past that on
// every worker, new ones go to the one holding fewest): a worker then usually has another
// connection ready while one waits, yet stays short of saturation (bench/README.md).
inline constexpr std::size_t worker_fill_connections = 3;

// Reachability probe: resolution and connection together.
inline constexpr std::chrono::seconds probe_deadline{5};

// Console lines a worker thread holds back before it writes them, together (at most PIPE_BUF
// bytes of them; a fuller batch goes out at once): one write for the lines of many requests.
inline constexpr std::chrono::milliseconds console_hold{1};

// Stack room for an answer head's fields while Beast writes the head (HTTP/1); a larger head
// takes the rest from the heap.
inline constexpr std::size_t answer_head_arena = 2048;

// Log file: lines queued for the background writer before new ones are dropped.
inline constexpr std::size_t log_file_queue_lines = 8192;

}  // namespace kestorin::limits
