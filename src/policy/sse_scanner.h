#pragma once
// Reads server-sent-event lines out of a relayed byte stream and picks up the token
// usage that upstreams report in "data:" events, in the shape of either API. Pure: no I/O,
// no locks, no clock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/limits.h"

namespace kestorin {

struct StreamUsage {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  friend bool operator==(const StreamUsage&, const StreamUsage&) = default;
};

// The usage reported by one complete SSE line (line feed and carriage return already
// removed), or nothing when the line is not a "data:" event carrying a usage with both
// counters present as unsigned integers and at least one of them non-zero.
std::optional<StreamUsage> usage_from_sse_line(std::string_view line);

// The usage a Messages event stream reports, line by line. message_start gives the input
// figures (cache reads and writes counted as input), message_delta the output so far (and,
// in newer streams, the input again): each line reports only what it adds to what earlier
// lines reported, so nothing counts twice.
class MessagesStreamUsage {
 public:
  // `line` is one complete SSE line without its line end.
  std::optional<StreamUsage> line(std::string_view line);

 private:
  std::uint64_t input_ = 0;
  std::uint64_t output_ = 0;
};

// Which API's events a stream carries.
enum class UsageShape { ChatCompletions, Messages };

class SseScanner {
 public:
  explicit SseScanner(UsageShape shape = UsageShape::ChatCompletions) : shape_(shape) {}

  // Feeds the next chunk; calls on_usage(StreamUsage) for each usage event completed by
  // it, in order. The unfinished last line is kept for the next chunk, at most
  // limits::sse_tail_max bytes of it: a longer one is dropped, so an upstream that never
  // sends a line feed cannot make us hold its stream.
  template <class F>
  void feed(std::string_view chunk, F&& on_usage);

  // Bytes of the unfinished line currently kept.
  std::size_t buffered() const noexcept { return tail_.size(); }

 private:
  template <class F>
  void line(std::string_view l, F& on_usage) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    auto u = shape_ == UsageShape::Messages ? messages_.line(l) : usage_from_sse_line(l);
    if (u) on_usage(*u);
  }

  std::string tail_;
  UsageShape shape_;
  MessagesStreamUsage messages_;
};

template <class F>
void SseScanner::feed(std::string_view chunk, F&& on_usage) {
  std::size_t lf = chunk.find('\n');
  if (lf == std::string_view::npos) {
    if (tail_.size() + chunk.size() > limits::sse_tail_max) {
      tail_.clear();
    } else {
      tail_.append(chunk);
    }
    return;
  }
  // Lines are read straight out of the chunk; only a line split across chunks is copied.
  if (!tail_.empty()) {
    tail_.append(chunk.data(), lf);
    line(tail_, on_usage);
    tail_.clear();
  } else {
    line(chunk.substr(0, lf), on_usage);
  }
  std::size_t start = lf + 1;
  while ((lf = chunk.find('\n', start)) != std::string_view::npos) {
    line(chunk.substr(start, lf - start), on_usage);
    start = lf + 1;
  }
  std::string_view rest = chunk.substr(start);
  if (rest.size() <= limits::sse_tail_max) tail_.assign(rest);
}

}  // namespace kestorin
