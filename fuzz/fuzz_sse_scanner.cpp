// The usage events found in a stream do not depend on how it is cut into chunks, and they
// are the ones reading every complete line would find (the scanner reads only the lines a
// search says could carry one).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "policy/sse_scanner.h"

namespace {

std::vector<kestorin::CompletionUsage> scan(std::string_view stream, std::size_t step) {
  kestorin::SseScanner scanner;
  std::vector<kestorin::CompletionUsage> events;
  for (std::size_t at = 0; at < stream.size(); at += step) {
    scanner.feed(stream.substr(at, step), [&](kestorin::CompletionUsage u) { events.push_back(u); });
  }
  return events;
}

// Every complete line read, one carriage return removed, as the stream's rules describe it.
std::vector<kestorin::CompletionUsage> every_line(std::string_view stream) {
  std::vector<kestorin::CompletionUsage> events;
  for (std::size_t lf; (lf = stream.find('\n')) != std::string_view::npos; stream.remove_prefix(lf + 1)) {
    std::string_view line = stream.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto u = kestorin::usage_from_sse_line(line)) events.push_back(*u);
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
  if (whole != every_line(stream)) std::abort();
  return 0;
}
