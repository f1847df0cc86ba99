/*
 * Feeds server-sent event streams to SseEventSplitter, whole and in pieces, and checks which
 * events reach the callback. The split() helper runs one splitter over a list of pieces and copies
 * each event out, so tests can compare plain values. The cases cover field parsing, cuts at every
 * byte position and the stop once an event exceeds its size limit.
 */
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/limits.h"
#include "policy/sse_events.h"

namespace kestorin {
namespace {

// Owns its text, so a collected event does not depend on the splitter's memory once the callback
// has returned.
struct Event {
  std::string name;
  std::string data;
  friend bool operator==(const Event&, const Event&) = default;
};

struct Split {
  std::vector<Event> events;
  SseEventSplitter::Status status = SseEventSplitter::Status::Ok;
};

Split split(const std::vector<std::string_view>& pieces) {
  SseEventSplitter splitter;
  Split out;
  for (auto piece : pieces) {
    // Each feed overwrites the status, so the result is that of the last piece. A TooLong seen
    // early must therefore be reported again by the later feeds.
    out.status = splitter.feed(piece, [&](const SseEvent& e) {
      out.events.push_back({std::string(e.name), std::string(e.data)});
    });
  }
  return out;
}

TEST(SseEventSplitter, EventsAtEverySplitPoint) {
  // Several data lines join with a newline, and comments, id and retry are skipped. A bare "data"
  // line yields an event with empty data, and one without its closing blank line is not delivered.
  const struct {
    std::string_view stream;
    std::vector<Event> events;
  } cases[] = {
      {"data: a\n\n", {{"", "a"}}},
      {"event: ping\ndata: {}\n\n", {{"ping", "{}"}}},
      {"event:x\r\ndata:one\r\ndata: two\r\n\r\n", {{"x", "one\ntwo"}}},
      {": comment\nid: 7\nretry: 10\ndata: b\n\n", {{"", "b"}}},
      {"event: lonely\n\ndata: c\n\n", {{"", "c"}}},  // a name without data is no event
      {"data\n\n", {{"", ""}}},
      {"data: d\n\ndata: e\n\n", {{"", "d"}, {"", "e"}}},
      {"data: unfinished\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stream));
    EXPECT_EQ(split({c.stream}).events, c.events);
    // Runs up to and including the size, so empty first and last pieces are covered, as are cuts
    // between a CR and its LF.
    for (std::size_t at = 0; at <= c.stream.size(); ++at) {
      EXPECT_EQ(split({c.stream.substr(0, at), c.stream.substr(at)}).events, c.events) << "split at " << at;
    }
  }
}

// An event past the bound is never handed on, whether it comes in one feed or in many;
// the events before it are, and the splitter stays stopped.
TEST(SseEventSplitter, OverLongEventStopsIt) {
  const std::string big = "data: " + std::string(limits::translated_event_max, 'x') + "\n\n";
  const std::string stream = "data: before\n\n" + big + "data: after\n\n";

  const Split whole = split({stream});
  EXPECT_EQ(whole.status, SseEventSplitter::Status::TooLong);
  EXPECT_EQ(whole.events, (std::vector<Event>{{"", "before"}}));

  std::vector<std::string_view> pieces;
  // The step is capped at what is left because remove_prefix must not go past the end. The pieces
  // are views into stream, which outlives them.
  for (std::string_view rest = stream; !rest.empty(); rest.remove_prefix(std::min<std::size_t>(rest.size(), 4096))) {
    pieces.push_back(rest.substr(0, 4096));
  }
  const Split fed = split(pieces);
  EXPECT_EQ(fed.status, SseEventSplitter::Status::TooLong);
  EXPECT_EQ(fed.events, (std::vector<Event>{{"", "before"}}));

  // Many data lines, each short, whose data add up past the bound.
  std::string lines;
  // One line more than the whole thousands in the limit, so the data exceed it whatever its value.
  for (std::size_t i = 0; i < limits::translated_event_max / 1000 + 1; ++i) {
    lines += "data: " + std::string(1000, 'y') + "\n";
  }
  const Split many = split({lines + "\n"});
  EXPECT_EQ(many.status, SseEventSplitter::Status::TooLong);
  EXPECT_TRUE(many.events.empty());
}

}  // namespace
}  // namespace kestorin
