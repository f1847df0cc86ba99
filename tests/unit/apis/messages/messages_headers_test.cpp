// What a request to a Messages upstream carries besides its body, and what of an answer's
// headers a Messages client gets.

#include <gtest/gtest.h>

#include "apis/messages/headers.h"
#include "apis/messages/messages_api.h"
#include "apis/table.h"

namespace kestorin {
namespace {

// Checks the headers sent to a Messages upstream and those handed back to a Messages client. The
// upstream's own key comes first; without one the client's credentials go on, as x-api-key or as
// authorization, depending on how they arrived and which API the client speaks. Whole lists are
// compared, so an extra header fails a test just as a missing one does.
TEST(MessagesUpstreamHeaders, KeysVersionsAndBetas) {
  const UpstreamSelection own{"u", "sk-own", "agent/1", row_of(messages_api)};
  // With neither a key nor an agent of its own, the credentials have to come from the client and
  // no user-agent is sent.
  const UpstreamSelection none{"u", std::nullopt, std::nullopt, row_of(messages_api)};
  ClientIdentity x_api_key{"Bearer k", "k", std::nullopt, "x-api-key"};
  ClientIdentity bearer{"Bearer t", "t", std::nullopt, ""};
  ClientIdentity odd{"Basic zz", std::nullopt, std::nullopt, ""};
  // Repeated betas stay separate headers, the value with a control character is dropped, and
  // x-other is not forwarded.
  const http::HeaderList client = {{"anthropic-version", "2024-01-01"}, {"anthropic-beta", "a"},
                                   {"anthropic-beta", "b"}, {"anthropic-beta", "bad\x01"}, {"x-other", "no"}};
  struct Case {
    const char* name;
    const UpstreamSelection& upstream;
    const ClientIdentity& identity;
    bool messages_client;
    // Rows that pass {} bind this to a temporary, which lives as long as the array because Case is
    // an aggregate initialised with braces. A constructor would end that.
    const http::HeaderList& client;
    http::HeaderList expected;
  };
  const Case cases[] = {
      {"the upstream's own key wins", own, bearer, true, client,
       {{"content-type", "application/json"}, {"x-api-key", "sk-own"}, {"anthropic-version", "2024-01-01"},
        {"anthropic-beta", "a"}, {"anthropic-beta", "b"}, {"user-agent", "agent/1"}}},
      {"x-api-key goes back as it came", none, x_api_key, true, {},
       {{"content-type", "application/json"}, {"x-api-key", "k"}, {"anthropic-version", "2023-06-01"}}},
      {"a Messages client's authorization verbatim", none, bearer, true, {},
       {{"content-type", "application/json"}, {"authorization", "Bearer t"}, {"anthropic-version", "2023-06-01"}}},
      {"a chat client's bearer token as an API key", none, bearer, false, {},
       {{"content-type", "application/json"}, {"x-api-key", "t"}, {"anthropic-version", "2023-06-01"}}},
      {"a chat client's other scheme verbatim", none, odd, false, {},
       {{"content-type", "application/json"}, {"authorization", "Basic zz"}, {"anthropic-version", "2023-06-01"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(messages_upstream_headers(c.upstream, c.identity, c.messages_client, c.client), c.expected);
  }
}

TEST(MessagesClientHeaders, WhatItsSdksReadAndNothingElse) {
  // Names match whatever their case, and Retry-After keeps its spelling. The value with the
  // control byte 7f is dropped.
  const http::HeaderList upstream = {
      {"content-type", "application/json"},  {"Retry-After", "7"},
      {"retry-after-ms", "6500"},            {"anthropic-ratelimit-requests-remaining", "0"},
      {"request-id", "req_1"},               {"anthropic-ratelimit-tokens-reset", "2026-01-01T00:00:00Z"},
      {"anthropic-ratelimit-bad", "x\x7f"}, {"x-ratelimit-remaining-requests", "3"},
      {"set-cookie", "a=b"},                 {"anthropic-organization-id", "org"},
  };
  // The entry already present shows that headers are appended and nothing is cleared.
  http::HeaderList out = {{"kept", "as it was"}};
  append_messages_client_headers(upstream, out);
  EXPECT_EQ(out, (http::HeaderList{{"kept", "as it was"},
                                   {"Retry-After", "7"},
                                   {"retry-after-ms", "6500"},
                                   {"anthropic-ratelimit-requests-remaining", "0"},
                                   {"request-id", "req_1"},
                                   {"anthropic-ratelimit-tokens-reset", "2026-01-01T00:00:00Z"}}));
}

}  // namespace
}  // namespace kestorin
