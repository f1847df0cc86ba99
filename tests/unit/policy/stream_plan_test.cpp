/*
 * Checks the decisions made around forwarding a chat request: asking for usage in a stream, naming
 * where the credentials come from, recognizing a context overflow from its error text, and
 * building the headers of an event stream. Each is a separate function, tried on small tables or a
 * single full example.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "policy/stream_plan.h"

namespace kestorin {
namespace {

// An explicit false from the client is respected; the option is set to true only if the client
// sent no stream options at all.
TEST(EnsureStreamUsage, AddsOnlyWhenAbsent) {
  struct Case {
    std::optional<StreamOptions> given;
    bool expected_include_usage;
  } cases[] = {
      {std::nullopt, true},
      {StreamOptions{.include_usage = false}, false},
      {StreamOptions{.include_usage = true}, true},
  };
  for (const auto& c : cases) {
    ChatCompletionRequest r;
    r.model = "m";
    r.stream_options = c.given;
    ensure_stream_usage(r);
    ASSERT_TRUE(r.stream_options.has_value());
    EXPECT_EQ(r.stream_options->include_usage, c.expected_include_usage);
  }
}

// The added key must land directly behind "stream" and ahead of "tools" and the unknown "x_extra",
// because the whole serialized text is compared.
TEST(EnsureStreamUsage, WrittenBetweenStreamAndLaterKeys) {
  auto parsed = parse_chat_request(
      R"({"model":"m","messages":[],"stream":true,"tools":[],"x_extra":1})");
  ASSERT_TRUE(parsed.has_value());
  ensure_stream_usage(*parsed);
  EXPECT_EQ(to_json(*parsed),
            R"({"model":"m","messages":[],"stream":true,"stream_options":{"include_usage":true},)"
            R"("tools":[],"x_extra":1})");
}

// Presence decides, not content: an empty configured key still beats the client's header, and an
// empty client header still counts as passed through.
TEST(AuthSourceOf, UpstreamKeyThenClientThenNone) {
  struct Case {
    std::optional<std::string> api_key;
    std::optional<std::string> client_auth;
    std::string_view source;
  } cases[] = {
      {"sk-up", "Bearer client", "upstream-config"},
      {"", std::nullopt, "upstream-config"},
      {std::nullopt, "token-without-prefix", "client-passthrough"},
      {std::nullopt, "", "client-passthrough"},
      {std::nullopt, std::nullopt, "none"},
  };
  for (const auto& c : cases) {
    UpstreamSelection s{"http://u/v1", c.api_key, std::nullopt};
    EXPECT_EQ(auth_source_name(auth_source_of(s, c.client_auth)), c.source);
  }
}

// "Context too long" does not match because of its capital letter, and neither does "EXCEEDED".
TEST(IsContextOverflow, CaseSensitiveSubstrings) {
  struct Case {
    std::string_view text;
    bool overflow;
  } cases[] = {
      {"maximum context length exceeded", true},
      {"prompt exceeds n_ctx", true},
      {"the context is full", true},
      {"Context too long", false},
      {"EXCEEDED", false},
      {"", false},
      {"bad request", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_context_overflow(c.text), c.overflow) << c.text;
}

// The upstream content-type gives way to the fixed one. Rate-limit headers follow in their
// original order, spelling and number; the one with a non-ASCII value is left out, as is
// retry-after.
TEST(EventStreamHeaders, FixedThreeFirstThenRetainedRateLimits) {
  http::HeaderList upstream{
      {"content-type", "text/plain"},
      {"X-RateLimit-Remaining-Requests", "10"},
      {"x-ratelimit-bad", "caf\xC3\xA9"},
      {"x-request-limit-minute", "5"},
      {"x-ratelimit-remaining-requests", "9"},
      {"retry-after", "3"},
  };
  http::HeaderList expected{
      {"content-type", "text/event-stream"},
      {"cache-control", "no-cache"},
      {"x-accel-buffering", "no"},
      {"X-RateLimit-Remaining-Requests", "10"},
      {"x-request-limit-minute", "5"},
      {"x-ratelimit-remaining-requests", "9"},
  };
  EXPECT_EQ(event_stream_headers(upstream), expected);
}

}  // namespace
}  // namespace kestorin
