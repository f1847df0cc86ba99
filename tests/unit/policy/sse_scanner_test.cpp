/*
 * Checks how token usage is read out of a server-sent event stream that arrives in arbitrary
 * pieces. One table tries usage_from_sse_line on single lines; the other tests feed chunks to an
 * SseScanner, which passes each usage it finds to a callback and holds the bytes after the last
 * line feed for the next feed. The reports must be the same wherever the stream is cut, and the
 * held tail may not exceed limits::sse_tail_max. A last randomized test compares the scanner with
 * plain reading of each finished line.
 */
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/limits.h"
#include "policy/sse_scanner.h"

namespace kestorin {
namespace {

// Takes the caller's scanner, so the tail left by one call is still there for the next; the tail
// tests depend on that. Returns just the reports of this one chunk.
std::vector<CompletionUsage> scan(SseScanner& s, std::string_view chunk) {
  std::vector<CompletionUsage> out;
  s.feed(chunk, [&](CompletionUsage u) { out.push_back(u); });
  return out;
}

// Starts from a new scanner, so the chunks together form one complete stream. The views must
// outlive the call, as the text is not copied here.
std::vector<CompletionUsage> scan_chunks(const std::vector<std::string_view>& chunks) {
  SseScanner s;
  std::vector<CompletionUsage> out;
  for (auto c : chunks) s.feed(c, [&](CompletionUsage u) { out.push_back(u); });
  return out;
}

// The expected pair is prompt tokens first, completion tokens second, whatever order the JSON has;
// nullopt means the line reports nothing.
struct LineCase {
  const char* line;
  std::optional<CompletionUsage> expected;
};

// Both counts must be plain unsigned 64-bit integers: 18446744073709551615 passes, one more fails,
// and so do 1.0 and 1e2 although their values are whole. A pair of zeros is no report, but 12 and
// 0 is one. The usage key must sit in the outermost object, may be spelled with escapes, and a
// null one does not hide a later object. The field name is matched exactly, so "Data:" or a
// leading space rules the line out.
TEST(SseScanner, UsageFromLine) {
  const LineCase cases[] = {
      {R"(data: {"usage":{"prompt_tokens":12,"completion_tokens":0}})", CompletionUsage{12, 0}},
      {R"(data:{"usage":{"prompt_tokens":0,"completion_tokens":5}})", CompletionUsage{0, 5}},
      {R"(data: {"id":"x","choices":[],"usage":{"completion_tokens":4,"prompt_tokens":3,"total_tokens":7}})",
       CompletionUsage{3, 4}},
      // One space is removed; JSON itself tolerates further leading white space.
      {R"(data:   {"usage":{"prompt_tokens":1,"completion_tokens":1}} )", CompletionUsage{1, 1}},
      {R"(data: {"usage":{"prompt_tokens":18446744073709551615,"completion_tokens":1}})",
       CompletionUsage{18446744073709551615ull, 1}},
      {R"(data: {"\u0075sage":{"prompt_tokens":2,"completion_tokens":3}})", CompletionUsage{2, 3}},
      {R"(data: {"usage" : null, "x":{"usage":null}, "usage": {"prompt_tokens":8,"completion_tokens":9}})",
       CompletionUsage{8, 9}},
      {R"(data: {"note":"say \"usage","usage":{"prompt_tokens":5,"completion_tokens":6}})",
       CompletionUsage{5, 6}},
      {R"(data: {"usage":{"prompt_tokens":0,"completion_tokens":0}})", std::nullopt},
      {R"(data: {"usage":{"prompt_tokens":12}})", std::nullopt},
      {R"(data: {"usage":{"completion_tokens":12}})", std::nullopt},
      {R"(data: {"usage":{"prompt_tokens":-1,"completion_tokens":2}})", std::nullopt},
      {R"(data: {"usage":{"prompt_tokens":1.5,"completion_tokens":2}})", std::nullopt},
      {R"(data: {"usage":{"prompt_tokens":1.0,"completion_tokens":2}})", std::nullopt},
      {R"(data: {"usage":{"prompt_tokens":1e2,"completion_tokens":2}})", std::nullopt},
      {R"(data: {"usage":{"prompt_tokens":"3","completion_tokens":2}})", std::nullopt},
      {R"(data: {"usage":{"prompt_tokens":18446744073709551616,"completion_tokens":1}})", std::nullopt},
      {R"(data: {"usage":{"prompt_tokens":null,"completion_tokens":2}})", std::nullopt},
      {R"(data: {"usage":null})", std::nullopt},
      {R"(data: {"usage":[1,2]})", std::nullopt},
      {R"(data: {"x":{"usage":{"prompt_tokens":1,"completion_tokens":2}}})", std::nullopt},
      {R"(data: [{"usage":{"prompt_tokens":1,"completion_tokens":2}}])", std::nullopt},
      {R"(data: {"usage":{"prompt_tokens":1,"completion_tokens":2}} trailing)", std::nullopt},
      {R"(data: {"usage":{"prompt_tokens":1,"completion_tokens":2})", std::nullopt},
      {R"(Data: {"usage":{"prompt_tokens":1,"completion_tokens":2}})", std::nullopt},
      {R"( data: {"usage":{"prompt_tokens":1,"completion_tokens":2}})", std::nullopt},
      {R"(event: {"usage":{"prompt_tokens":1,"completion_tokens":2}})", std::nullopt},
      {R"(: {"usage":{"prompt_tokens":1,"completion_tokens":2}})", std::nullopt},
      {"data: [DONE]", std::nullopt},
      {"data:[DONE]", std::nullopt},
      {"data: not json but \"usage\" here", std::nullopt},
      {"data:", std::nullopt},
      {"data", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(usage_from_sse_line(c.line), c.expected) << c.line;
  }
}

// A stream of every kind of line, with the usage events in the middle and a final
// event without its line feed.
constexpr std::string_view kStream =
    ": keep-alive comment\r\n"
    "event: message\n"
    "id: 1\n"
    "data: {\"choices\":[{\"delta\":{\"content\":\"hi\\n\"}}],\"usage\":null}\n"
    "data:{\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":0}}\r\n"
    "\r\n"
    "data: not json\n"
    "data: {\"usage\":{\"prompt_tokens\":0,\"completion_tokens\":0}}\n"
    "data: {\"usage\":{\"prompt_tokens\":7}}\n"
    "data: {\"usage\":{\"prompt_tokens\":-1,\"completion_tokens\":2}}\n"
    "data: {\"usage\":{\"prompt_tokens\":1.5,\"completion_tokens\":2}}\n"
    "data: {\"usage\":{\"prompt_tokens\":\"3\",\"completion_tokens\":2}}\n"
    "\n"
    "data: {\"id\":\"c1\",\"choices\":[],\"usage\":{\"prompt_tokens\":100,\"completion_tokens\":25}}\r\n"
    "\n"
    "data: [DONE]\n"
    "\n"
    "data: {\"usage\":{\"prompt_tokens\":9,\"completion_tokens\":9}}";

// Two of the events in kStream qualify. The null, all-zero, incomplete, negative, fractional and
// quoted counts yield nothing, and the closing 9 and 9 is missing because its line never ends.
const std::vector<CompletionUsage> kStreamUsage = {{12, 0}, {100, 25}};

TEST(SseScanner, WholeStream) {
  SseScanner s;
  EXPECT_EQ(scan(s, kStream), kStreamUsage);
  // The unterminated last event stays in the tail, never read.
  EXPECT_EQ(s.buffered(), std::string_view(R"(data: {"usage":{"prompt_tokens":9,"completion_tokens":9}})").size());
}

TEST(SseScanner, EverySplitPoint) {
  // The end value is included, so the first and last rounds feed an empty chunk, which must change
  // nothing. Other rounds cut inside "\r\n", the field name or a number.
  for (std::size_t i = 0; i <= kStream.size(); ++i) {
    EXPECT_EQ(scan_chunks({kStream.substr(0, i), kStream.substr(i)}), kStreamUsage) << "split at " << i;
  }
}

TEST(SseScanner, EveryPairOfSplitPoints) {
  for (std::size_t i = 0; i <= kStream.size(); ++i) {
    // Starting j at i makes the middle piece empty once per i. The number of rounds grows with the
    // square of the stream length, so kStream should stay short.
    for (std::size_t j = i; j <= kStream.size(); ++j) {
      auto got = scan_chunks({kStream.substr(0, i), kStream.substr(i, j - i), kStream.substr(j)});
      // ASSERT rather than EXPECT ends the test at the first bad split instead of printing
      // thousands of similar failures.
      ASSERT_EQ(got, kStreamUsage) << "split at " << i << " and " << j;
    }
  }
}

TEST(SseScanner, ByteByByte) {
  SseScanner s;
  std::vector<CompletionUsage> out;
  // Each view points at the loop variable, which is gone by the next round, so this also requires
  // the scanner to copy the bytes it holds back.
  for (char c : kStream) s.feed(std::string_view(&c, 1), [&](CompletionUsage u) { out.push_back(u); });
  EXPECT_EQ(out, kStreamUsage);
}

TEST(SseScanner, EachReportCounts) {
  const std::string ev = "data: {\"usage\":{\"prompt_tokens\":2,\"completion_tokens\":3}}\n";
  // Identical events are not merged: three in, three reports out.
  EXPECT_EQ(scan_chunks({ev, ev, ev}), (std::vector<CompletionUsage>{{2, 3}, {2, 3}, {2, 3}}));
}

TEST(SseScanner, TailBoundary) {
  SseScanner s;
  const std::string full(limits::sse_tail_max, 'x');
  EXPECT_TRUE(scan(s, full).empty());
  EXPECT_EQ(s.buffered(), limits::sse_tail_max);  // exactly the limit is kept
  EXPECT_TRUE(scan(s, "x").empty());
  EXPECT_EQ(s.buffered(), 0u);  // one byte more and the tail is dropped

  // The same bound applies to what follows the last line feed of a chunk.
  EXPECT_TRUE(scan(s, "ignored\n" + full).empty());
  EXPECT_EQ(s.buffered(), limits::sse_tail_max);
  // The tail is still full from the check before. The line feed after "ignored" ends that old
  // line, and the sse_tail_max + 1 bytes behind it are one too many to hold.
  EXPECT_TRUE(scan(s, "ignored\n" + full + "x").empty());
  EXPECT_EQ(s.buffered(), 0u);
}

TEST(SseScanner, OverlongLineDiscardedAndNextLineRead) {
  const std::string usage_line = "data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2}}\n";
  // An overlong usage event without a line feed in sight loses its start, so it is
  // not recorded; the line after it is.
  const std::string overlong =
      "data: {\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":5},\"pad\":\"" +
      std::string(limits::sse_tail_max, 'p') + "\"}";
  // Small pieces overflow the tail after many feeds, the full-size piece at once; both ways must
  // lose the event with counts 5 and 5.
  for (std::size_t piece : {std::size_t{1000}, std::size_t{4096}, overlong.size()}) {
    SseScanner s;
    std::vector<CompletionUsage> out;
    auto sink = [&](CompletionUsage u) { out.push_back(u); };
    for (std::size_t off = 0; off < overlong.size(); off += piece) {
      s.feed(std::string_view(overlong).substr(off, piece), sink);
    }
    EXPECT_LE(s.buffered(), limits::sse_tail_max);
    // The leading line feed ends whatever is left of the overlong line, a run of padding without
    // its "data:" start, so usage_line begins on a line of its own.
    s.feed("\n" + usage_line, sink);
    EXPECT_EQ(out, (std::vector<CompletionUsage>{{1, 2}})) << "piece " << piece;
    EXPECT_EQ(s.buffered(), 0u);
  }
}

// After a drop the scanner does not skip ahead to the next line feed. The bytes that follow count
// as the start of a line, so usage sent directly behind the dropped x bytes is reported.
TEST(SseScanner, RestOfDiscardedLineIsReadAsItsOwnLine) {
  SseScanner s;
  EXPECT_TRUE(scan(s, std::string(limits::sse_tail_max + 1, 'x')).empty());
  EXPECT_EQ(s.buffered(), 0u);
  EXPECT_EQ(scan(s, "data: {\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":4}}\n"),
            (std::vector<CompletionUsage>{{3, 4}}));
}

TEST(SseScanner, LongLineWithinOneChunkIsRead) {
  // Only the kept tail is bounded, not a line that arrives whole.
  const std::string line = "data: {\"usage\":{\"prompt_tokens\":4,\"completion_tokens\":1},\"pad\":\"" +
                           std::string(2 * limits::sse_tail_max, 'p') + "\"}\n";
  EXPECT_EQ(scan_chunks({line}), (std::vector<CompletionUsage>{{4, 1}}));
}

TEST(SseScanner, OnlyOneCarriageReturnRemoved) {
  // "[DONE]\r" is not "[DONE]", and a JSON payload tolerates the stray \r as white space.
  EXPECT_EQ(scan_chunks({"data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":1}}\r\r\n"}),
            (std::vector<CompletionUsage>{{1, 1}}));
  EXPECT_EQ(scan_chunks({"data: [DONE]\r\r\n"}), std::vector<CompletionUsage>{});
}

// The scanner reads only the lines a search finds that could carry a usage; reading every
// line of the stream, as the stream's rules describe it, must find the same reports. Random
// streams of lines that do and do not carry one (the word in content, keys spelled with
// escapes, "usage":null, carriage returns), fed in random pieces.
std::vector<CompletionUsage> every_line(std::string_view stream) {
  std::vector<CompletionUsage> out;
  // Each round cuts off one line together with its line feed. A rest without a line feed ends the
  // loop unread, matching the scanner's treatment of its tail.
  for (std::size_t lf; (lf = stream.find('\n')) != std::string_view::npos; stream.remove_prefix(lf + 1)) {
    std::string_view l = stream.substr(0, lf);
    // The empty check has to come first, since back() on an empty view is undefined.
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (auto u = usage_from_sse_line(l)) out.push_back(*u);
  }
  return out;
}

TEST(SseScanner, SameReportsAsReadingEveryLine) {
  const std::string_view lines[] = {
      "data: {\"choices\":[{\"delta\":{\"content\":\"the usage of words\"}}]}",
      "data: {\"choices\":[],\"usage\":null}",
      "data: {\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":4}}",
      "data:{\"\\u0075sage\":{\"prompt_tokens\":5,\"completion_tokens\":6}}",
      "data: {\"us\\u0061ge\":{\"prompt_tokens\":7,\"completion_tokens\":0}}",
      "data: {\"note\":\"\\u00e9\",\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":1}}",
      "data: {\"content\":\"a \\\"usage\\\" in quotes\"}",
      "usage: {\"usage\":{\"prompt_tokens\":9,\"completion_tokens\":9}}",
      "data: [DONE]",
      ": usage",
      "",
      "event: usage",
  };
  // A fixed seed repeats the same streams on each run, so a failure can be reproduced.
  std::mt19937 rng(20);
  for (int round = 0; round < 2000; ++round) {
    std::string stream;
    // Zero lines are possible, which can leave an empty stream and no pieces at all.
    const int count = std::uniform_int_distribution<int>(0, 12)(rng);
    for (int i = 0; i < count; ++i) {
      stream += lines[std::uniform_int_distribution<std::size_t>(0, std::size(lines) - 1)(rng)];
      stream += rng() % 4 == 0 ? "\r\n" : "\n";
    }
    if (rng() % 2) stream += lines[2];  // an unterminated last line is never read
    std::vector<std::string_view> pieces;
    for (std::string_view rest = stream; !rest.empty();) {
      // Taking at least one byte guarantees that the loop ends; taking all of the rest is allowed
      // too.
      const std::size_t n = std::uniform_int_distribution<std::size_t>(1, rest.size())(rng);
      pieces.push_back(rest.substr(0, n));
      rest.remove_prefix(n);
    }
    // The pieces are views into stream, so it must not be changed between cutting and scanning.
    ASSERT_EQ(scan_chunks(pieces), every_line(stream)) << stream;
  }
}

}  // namespace
}  // namespace kestorin
