#pragma once
// Reads server-sent-event lines out of a relayed byte stream and picks up the token
// usage that upstreams report in "data:" events, in the shape of their API. Pure: no I/O,
// no locks, no clock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/limits.h"
#include "policy/completion_usage.h"

namespace kestorin {

// The usage reported by one complete SSE line (line feed and carriage return already
// removed), or nothing when the line is not a "data:" event carrying a usage with both
// counters present as unsigned integers and at least one of them non-zero.
std::optional<CompletionUsage> usage_from_sse_line(std::string_view line);

// The lines of `lines` (whole lines, each ending in a line feed) that could carry a usage
// event, in order: those holding the word "usage" or a \u escape, the only two ways to
// spell the key (of either shape's events). Every other line is sure to carry none, so a chunk is searched twice
// instead of every line being looked at.
class UsageLines {
 public:
  explicit UsageLines(std::string_view lines);
  // The next such line, without its line feed; nothing when none is left.
  std::optional<std::string_view> next();

 private:
  std::string_view lines_;
  std::size_t from_ = 0;  // where the lines not yet given start
  std::size_t word_;      // the next "usage" at or after from_ (or one before it, stale)
  std::size_t escape_;    // the same for a \u escape
};

// How one API's event stream reports usage, a line at a time: `line` reads one complete line
// (without its line end), given what the stream's earlier lines reported (kept per stream,
// for an API whose figures are cumulative), and returns only what the line adds. Each API
// of the table (apis/) has its own; chat-completions' is below.
struct UsageShape {
  std::optional<CompletionUsage> (*line)(std::string_view line, CompletionUsage& reported);

  // Every usage event reports its own figures (usage_from_sse_line).
  static const UsageShape ChatCompletions;
};

inline constexpr UsageShape UsageShape::ChatCompletions{
    [](std::string_view line, CompletionUsage&) { return usage_from_sse_line(line); }};

class SseScanner {
 public:
  explicit SseScanner(UsageShape shape = UsageShape::ChatCompletions) : shape_(shape) {}

  // Feeds the next chunk; calls on_usage(CompletionUsage) for each usage event completed by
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
    if (auto u = shape_.line(l, reported_)) on_usage(*u);
  }

  std::string tail_;
  UsageShape shape_;
  CompletionUsage reported_;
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
  // Of the other complete lines only those that could carry a usage are read: one search
  // through the chunk instead of a look at every line.
  const std::size_t start = lf + 1;
  const std::size_t last_lf = chunk.rfind('\n');
  UsageLines candidates(chunk.substr(start, last_lf + 1 - start));
  while (auto l = candidates.next()) line(*l, on_usage);
  std::string_view rest = chunk.substr(last_lf + 1);
  if (rest.size() <= limits::sse_tail_max) tail_.assign(rest);
}

}  // namespace kestorin
