// The relay's HTTP/1.1 chunked framing (Beast's make_chunk, copied into one output) against
// Beast's chunked serializer writing the same chunks, and read back by Beast's parser: the
// same bytes both ways, the same chunks read back. (Written when the framing was our own,
// against make_chunk as well.)

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>

#include "transport/chunk_framing.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

// The input as chunks: a length (one byte, or three when the first is 0xff: sizes up to
// 64 KiB, five hex digits) and then that many bytes, until the input runs out. Chunks are
// never empty, as the relay never frames an empty one.
std::vector<std::string_view> chunks_of(std::string_view in) {
  std::vector<std::string_view> out;
  while (!in.empty()) {
    std::size_t n = static_cast<unsigned char>(in[0]);
    in.remove_prefix(1);
    if (n == 0xff && in.size() >= 2) {
      n = static_cast<unsigned char>(in[0]) << 8 | static_cast<unsigned char>(in[1]);
      in.remove_prefix(2);
    }
    n = std::max<std::size_t>(1, std::min(n, in.size()));
    if (in.empty()) break;
    out.push_back(in.substr(0, n));
    in.remove_prefix(n);
  }
  return out;
}

std::string by_relay(const std::vector<std::string_view>& chunks) {
  std::string out;
  for (auto c : chunks) kestorin::transport::append_chunk(out, c);
  kestorin::transport::append_last_chunk(out);
  return out;
}

// Beast's serializer writing a chunked body piece by piece, its head left out.
std::string by_serializer(const std::vector<std::string_view>& chunks) {
  bhttp::response<bhttp::buffer_body> res{bhttp::status::ok, 11};
  res.chunked(true);
  res.body().data = nullptr;
  res.body().more = true;
  bhttp::response_serializer<bhttp::buffer_body> sr{res};
  sr.split(true);
  std::string out;
  error_code ec;
  auto take = [&](bool keep) {
    sr.next(ec, [&](error_code&, const auto& buffers) {
      if (keep) kestorin::transport::append_buffers(out, buffers);
      sr.consume(asio::buffer_size(buffers));
    });
  };
  while (!sr.is_header_done()) take(false);
  for (auto c : chunks) {
    res.body().data = const_cast<char*>(c.data());
    res.body().size = c.size();
    res.body().more = true;
    do {
      take(true);
    } while (!ec && res.body().size != 0);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) std::abort();
  }
  res.body().data = nullptr;
  res.body().size = 0;
  res.body().more = false;
  while (!ec && !sr.is_done()) take(true);
  if (ec) std::abort();
  return out;
}

// The chunks Beast's parser reads out of a framed body (the callbacks take the body's bytes).
std::vector<std::string> read_back(const std::string& framed) {
  const std::string message = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + framed;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(boost::none);
  parser.eager(true);
  std::vector<std::string> chunks;
  auto on_header = [&](std::uint64_t size, std::string_view, error_code&) {
    if (size != 0) chunks.emplace_back();
  };
  auto on_body = [&](std::uint64_t, std::string_view data, error_code&) {
    chunks.back().append(data);
    return data.size();
  };
  parser.on_chunk_header(on_header);
  parser.on_chunk_body(on_body);
  error_code ec;
  const std::size_t used = parser.put(asio::buffer(message), ec);
  if (ec || !parser.is_done() || used != message.size()) std::abort();
  return chunks;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto chunks = chunks_of(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string relay = by_relay(chunks);
  if (relay != by_serializer(chunks)) std::abort();
  const auto back = read_back(relay);
  if (back.size() != chunks.size()) std::abort();
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (back[i] != chunks[i]) std::abort();
  }
  return 0;
}
