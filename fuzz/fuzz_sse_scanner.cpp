// The usage events found in a stream do not depend on how it is cut into chunks.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "policy/sse_scanner.h"

namespace {

std::vector<kestorin::StreamUsage> scan(std::string_view stream, std::size_t step) {
  kestorin::SseScanner scanner;
  std::vector<kestorin::StreamUsage> events;
  for (std::size_t at = 0; at < stream.size(); at += step) {
    scanner.feed(stream.substr(at, step), [&](kestorin::StreamUsage u) { events.push_back(u); });
  }
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t step = 1 + data[0] % 17;
  std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  auto whole = scan(stream, stream.size() ? stream.size() : 1);
  auto pieces = scan(stream, step);
  if (whole != pieces) std::abort();
  return 0;
}
