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

// A keep-alive connection with no request in progress is closed after this long.
inline constexpr std::chrono::seconds client_idle_timeout{120};

// After answering a request whose body we did not read, the rest of what the client sends
// is drained for at most this long before closing, so our answer is not lost to a reset.
inline constexpr std::chrono::seconds client_lingering_close{2};

// HTTP/2: streams a client may have open at once on one connection.
inline constexpr std::uint32_t h2_max_concurrent_streams = 128;

// HTTP/2: outgoing bytes buffered per connection before we stop producing frames.
inline constexpr std::size_t h2_output_buffer = 256 * 1024;

// Response body relay: an upstream transfer is paused while more than the high mark
// is buffered for the client, and resumed once the buffer drains below the low mark.
inline constexpr std::size_t relay_high_watermark = 256 * 1024;
inline constexpr std::size_t relay_low_watermark = 64 * 1024;

// SSE tap: the unfinished line kept between chunks.
inline constexpr std::size_t sse_tail_max = 65536;

// Outbound client.
inline constexpr std::chrono::seconds upstream_connect_timeout{10};
inline constexpr std::chrono::seconds upstream_idle_connection{30};
inline constexpr std::chrono::seconds upstream_tcp_keepalive_idle{15};
// Default total time for one outbound request, connect through the last body byte.
inline constexpr std::chrono::seconds upstream_total_timeout{120};
// Redirects followed for one outbound request before it fails.
inline constexpr long upstream_max_redirects = 10;
// Finished curl easy handles kept per worker for later requests instead of freed; bounds
// the spare list, not the number of concurrent transfers.
inline constexpr std::size_t upstream_spare_easy_handles = 64;
// Idle upstream connections kept per worker (about what nginx is usually given for an
// upstream's keep-alive). curl's own default follows the number of transfers running at
// that moment, so a dip in load closed connections that the next burst had to open again.
inline constexpr long upstream_cached_connections = 64;
// Request bodies from this size on go out with curl's 100-continue wait turned off (curl
// itself asks for it only above 1 MiB; smaller bodies skip the header and its cost).
inline constexpr std::size_t upstream_expect_off_from = 64 * 1024;
// Distinct target URLs kept parsed per worker (the configured upstreams and the local
// server: a handful); past this, a URL is parsed per request again.
inline constexpr std::size_t upstream_parsed_urls = 64;

// Reachability probe: resolution and connection together.
inline constexpr std::chrono::seconds probe_deadline{5};

// Log file: lines queued for the background writer before new ones are dropped.
inline constexpr std::size_t log_file_queue_lines = 8192;

}  // namespace kestorin::limits
