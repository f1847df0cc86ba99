#include "transport/chunk_framing.h"

#include <charconv>

namespace kestorin::transport {

using namespace std::string_view_literals;

void append_chunk(std::string& out, std::string_view data) {
  char size[2 * sizeof(std::size_t)];
  const auto [end, ec] = std::to_chars(size, size + sizeof size, data.size(), 16);
  out.append(size, end);
  out += "\r\n"sv;
  out += data;
  out += "\r\n"sv;
}

void append_last_chunk(std::string& out) { out += "0\r\n\r\n"sv; }

}  // namespace kestorin::transport
