// Both request readers get the same bytes and must give the same records or the same error
// (kind, message and position); a body that parses round-trips: writing it and parsing that
// again gives the same request and the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "api/chat.h"
#include "api/chat_read_scanner.h"

namespace {

[[noreturn]] void disagree(const char* what, std::string_view a, std::string_view b) {
  std::fprintf(stderr, "%s\n  library: %.*s\n  scanner: %.*s\n", what, static_cast<int>(a.size()), a.data(),
               static_cast<int>(b.size()), b.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto parsed = kestorin::parse_chat_request(body);
  auto scanned = kestorin::parse_chat_request_scanner(body);
  if (!parsed || !scanned) {
    const std::string a = parsed ? "parsed: " + kestorin::to_json(*parsed) : parsed.error().message;
    const std::string b = scanned ? "parsed: " + kestorin::to_json(*scanned) : scanned.error().message;
    if (parsed || scanned || parsed.error() != scanned.error()) disagree("different answers", a, b);
    return 0;
  }
  std::string first = kestorin::to_json(*parsed);
  if (!(*parsed == *scanned)) disagree("different records", first, kestorin::to_json(*scanned));
  auto reparsed = kestorin::parse_chat_request(first);
  if (!reparsed) std::abort();
  if (!(*reparsed == *parsed)) std::abort();
  if (kestorin::to_json(*reparsed) != first) std::abort();
  return 0;
}
