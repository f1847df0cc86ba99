/*
 * Lets Beast build each chunk's framing as a buffer sequence and copies it, with the data, onto
 * the end of the caller's string.
 */
#include "transport/chunk_framing.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/chunk_encode.hpp>

namespace kestorin::transport {

void append_chunk(std::string& out, std::string_view data) {
  append_buffers(out, boost::beast::http::make_chunk(boost::asio::buffer(data.data(), data.size())));
}

void append_last_chunk(std::string& out) { append_buffers(out, boost::beast::http::make_chunk_last()); }

}  // namespace kestorin::transport
