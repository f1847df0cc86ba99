// Any body either fails to parse or round-trips: writing a parsed request and parsing
// that again gives the same request and the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api/chat.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto parsed = kestorin::parse_chat_request(body);
  if (!parsed) return 0;
  std::string first = kestorin::to_json(*parsed);
  auto reparsed = kestorin::parse_chat_request(first);
  if (!reparsed) std::abort();
  if (!(*reparsed == *parsed)) std::abort();
  if (kestorin::to_json(*reparsed) != first) std::abort();
  return 0;
}
