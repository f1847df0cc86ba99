/*
 * Checks what is sent to an upstream: the authorization value, the complete header list and the
 * request URL. The tests build an UpstreamSelection and compare the results exactly, including
 * header order.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "policy/upstream_request.h"

namespace kestorin {
namespace {

using Opt = std::optional<std::string>;

// The base URL is the same throughout, so tests vary only the key and the user agent.
UpstreamSelection selection(Opt api_key, Opt user_agent) {
  return UpstreamSelection{"https://api.example/v1", std::move(api_key), std::move(user_agent)};
}

// An absent expected value means that no authorization is sent, which differs from an empty one.
struct AuthCase {
  const char* name;
  Opt api_key;
  Opt client_auth;
  Opt expected;
};

// A configured key wins by being present, so even an empty one yields "Bearer " and hides the
// client's value. Without a key the client's text passes through unchanged, whatever its scheme or
// case.
const AuthCase kAuthCases[] = {
    {"configured key replaces the client's", "sk-up", "Bearer client", "Bearer sk-up"},
    {"configured key without client header", "sk-up", std::nullopt, "Bearer sk-up"},
    {"empty configured key still wins", "", "Bearer client", "Bearer "},
    {"client value verbatim", std::nullopt, "Bearer client", "Bearer client"},
    {"lower-case prefix kept", std::nullopt, "bearer client", "bearer client"},
    {"other scheme kept", std::nullopt, "Basic dXNlcjpwYXNz", "Basic dXNlcjpwYXNz"},
    {"nothing to send", std::nullopt, std::nullopt, std::nullopt},
};

TEST(UpstreamAuthorization, Table) {
  for (const auto& c : kAuthCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(upstream_authorization(selection(c.api_key, std::nullopt), c.client_auth), c.expected);
  }
}

// Headers without a value are left out instead of being sent empty. The order is content type,
// authorization, user agent, and the local model gets the content type alone.
TEST(UpstreamHeaders, OnlyContentTypeAuthorizationAndConfiguredUserAgent) {
  EXPECT_EQ(upstream_headers(selection(std::nullopt, std::nullopt), std::nullopt),
            (http::HeaderList{{"content-type", "application/json"}}));
  EXPECT_EQ(upstream_headers(selection("k", "agent/1"), "Bearer c"),
            (http::HeaderList{{"content-type", "application/json"},
                              {"authorization", "Bearer k"},
                              {"user-agent", "agent/1"}}));
  EXPECT_EQ(upstream_headers(selection(std::nullopt, "agent/1"), std::nullopt),
            (http::HeaderList{{"content-type", "application/json"}, {"user-agent", "agent/1"}}));
  EXPECT_EQ(local_llm_headers(), (http::HeaderList{{"content-type", "application/json"}}));
}

// The path is simply appended: a base ending in a slash gives two slashes, and an empty base
// leaves just the path.
TEST(ChatCompletionsUrl, BaseUsedAsWritten) {
  EXPECT_EQ(chat_completions_url("http://h/v1"), "http://h/v1/chat/completions");
  EXPECT_EQ(chat_completions_url("http://h/v1/"), "http://h/v1//chat/completions");
  EXPECT_EQ(chat_completions_url(""), "/chat/completions");
}

}  // namespace
}  // namespace kestorin
