#pragma once
// HTTP/1.1 chunked framing of a relayed body, appended to the connection's output so that
// what a burst brings goes out in one write.

#include <string>
#include <string_view>

namespace kestorin::transport {

// One chunk: its size in hex, CRLF, the bytes, CRLF. `data` is not empty: an empty chunk
// would read as the last one.
void append_chunk(std::string& out, std::string_view data);

// The last chunk (no trailer fields): the body's complete end.
void append_last_chunk(std::string& out);

}  // namespace kestorin::transport
