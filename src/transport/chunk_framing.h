#pragma once
// HTTP/1.1 chunked framing of a relayed body, Beast's, appended to the connection's output
// so that what a burst brings goes out in one write.

#include <string>
#include <string_view>

#include <boost/beast/core/buffers_range.hpp>

namespace kestorin::transport {

// The bytes of a buffer sequence (a head Beast wrote, a chunk's framing) after `out`'s.
template <class Buffers>
void append_buffers(std::string& out, const Buffers& buffers) {
  for (const auto b : boost::beast::buffers_range_ref(buffers)) out.append(static_cast<const char*>(b.data()), b.size());
}

// One chunk: its size in hex, CRLF, the bytes, CRLF. `data` is not empty: an empty chunk
// would read as the last one.
void append_chunk(std::string& out, std::string_view data);

// The last chunk (no trailer fields): the body's complete end.
void append_last_chunk(std::string& out);

}  // namespace kestorin::transport
