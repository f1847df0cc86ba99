// plan_route over one configuration and a table of requests.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apis/table.h"
#include "policy/route_plan.h"

namespace kestorin {
namespace {

using Path = RoutePlan::Path;

ChatMessage msg(MessageRole role, std::string text) {
  ChatMessage m;
  m.role = role;
  m.content = MessageContent::from_text(std::move(text));
  return m;
}

// alpha lists a model and has a key, beta is reachable only through the team profile's chain, and
// server.upstream_url serves what neither claims. The local model keeps its default name.
Config sample() {
  auto r = Config::from_yaml(R"(
server:
  upstream_url: https://fallback.example/v1
upstreams:
  - name: alpha
    url: https://alpha.example/v1
    api_key: alpha-key
    models: [gpt-4o]
  - name: beta
    url: https://beta.example/v1
api_key_profiles:
  - {name: team, key: k-team, chain: [beta]}
)", api_names());
  // The message is evaluated only when the check fails, which is the only time r holds an error to
  // read.
  EXPECT_TRUE(r.has_value()) << r.error().debug();
  // An empty configuration after a parse failure lets the calling test run on and fail by its own
  // checks instead of dereferencing a missing value.
  return r ? *r : Config{};
}

// Fills in both forms of the credential, the whole header value and the bare token, so that they
// agree. Without a token the header is left unset as well.
ClientIdentity caller(std::optional<std::string> token) {
  ClientIdentity id;
  if (token) id.client_auth = "Bearer " + *token;
  id.client_token = token;
  return id;
}

TEST(PlanRoute, Table) {
  const Config config = sample();
  const std::string local = config.llm.model;
  const std::string big(20000, 'x');  // over twice the default local budget
  // Selections are compared whole, so a right URL with a wrong key also fails. Only alpha carries
  // a key of its own.
  const UpstreamSelection alpha{"https://alpha.example/v1", "alpha-key", std::nullopt};
  const UpstreamSelection beta{"https://beta.example/v1", std::nullopt, std::nullopt};
  const UpstreamSelection fallback{"https://fallback.example/v1", std::nullopt, std::nullopt};

  // A bypass is looked at first and skips classification, but only for requests that are not
  // streamed. Naming the local model then wins over the intent, with no truncation, so even the
  // oversized message leaves nothing_fits false. Otherwise a fast-local intent goes local if some
  // message fits the budget, and remote with nothing_fits set if none does.
  struct Case {
    const char* name;
    std::string model;
    std::vector<ChatMessage> messages;
    bool stream;
    bool bypass;
    std::optional<std::string> token;
    Path path;
    bool classified;
    bool nothing_fits;
    // Messages kept for the fast local attempt; the other paths leave the list empty.
    std::size_t kept;
    // Expected for local plans too: the fast-local cases still resolve gpt-4o to alpha.
    UpstreamSelection upstream;
  } cases[] = {
      {"fast-local intent", "gpt-4o", {msg(MessageRole::User, "list the files")}, false, false, std::nullopt,
       Path::FastLocal, true, false, 1, alpha},
      {"fast-local intent, streamed", "gpt-4o", {msg(MessageRole::User, "who are you")}, true, false, std::nullopt,
       Path::FastLocal, true, false, 1, alpha},
      {"fast-local intent, nothing fits", "gpt-4o", {msg(MessageRole::User, "list the files " + big)}, false, false,
       std::nullopt, Path::Remote, true, true, 0, alpha},
      {"local model named", local, {msg(MessageRole::User, "list the files " + big)}, false, false, std::nullopt,
       Path::ExplicitLocal, true, false, 0, fallback},
      {"local model named, streamed", local, {msg(MessageRole::User, "design it")}, true, false, std::nullopt,
       Path::ExplicitLocal, true, false, 0, fallback},
      {"other intent", "gpt-4o", {msg(MessageRole::User, "design a new module")}, false, false, std::nullopt,
       Path::Remote, true, false, 0, alpha},
      {"bypass, even for the local model", local, {msg(MessageRole::User, "list the files")}, false, true,
       std::nullopt, Path::Bypass, false, false, 0, fallback},
      {"bypass is ignored when streamed", "gpt-4o", {msg(MessageRole::User, "list the files")}, true, true,
       std::nullopt, Path::FastLocal, true, false, 1, alpha},
      {"the caller's profile picks the upstream", "gpt-4o", {msg(MessageRole::User, "design it")}, false, false,
       "k-team", Path::Remote, true, false, 0, beta},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChatCompletionRequest request;
    request.model = c.model;
    request.messages = c.messages;
    // When false the field is not touched, so the plan must also read a request without a stream
    // setting as not streamed.
    if (c.stream) request.stream = true;
    const RoutePlan plan = plan_route(config, request, caller(c.token), c.bypass);
    EXPECT_EQ(plan.path, c.path);
    EXPECT_EQ(plan.stream, c.stream);
    EXPECT_EQ(plan.classification.has_value(), c.classified);
    EXPECT_EQ(plan.nothing_fits, c.nothing_fits);
    EXPECT_EQ(plan.local_messages.size(), c.kept);
    EXPECT_EQ(plan.upstream, c.upstream);
    // Each selection of the fixture belongs to one entry; the base URL has no name.
    EXPECT_EQ(plan.upstream_name, c.upstream == alpha ? "alpha" : c.upstream == beta ? "beta" : "");
    EXPECT_EQ(plan.model, c.model);
    // Counts what the client sent, not what was kept: a remote plan here has 1 received and 0
    // kept.
    EXPECT_EQ(plan.received_messages, c.messages.size());
  }
}

TEST(PlanRoute, EmptyMessagesListedUnknownNothingFits) {
  Config config;
  // Without messages the intent is UNKNOWN. Listing it and lowering the threshold lets the request
  // pass as a fast-local candidate, so the switch to Remote can only come from having nothing to
  // send.
  config.routing.fast_local_intents = {"UNKNOWN"};
  config.routing.confidence_threshold = 0.1f;
  ChatCompletionRequest request;
  request.model = "gpt-4o";
  const RoutePlan plan = plan_route(config, request, ClientIdentity{}, false);
  EXPECT_EQ(plan.path, Path::Remote);
  EXPECT_TRUE(plan.nothing_fits);
  ASSERT_TRUE(plan.classification.has_value());
  EXPECT_EQ(intent_name(plan.classification->intent), "UNKNOWN");
}

TEST(PlanRoute, KeptMessagesAreTheTruncation) {
  Config config;
  ChatCompletionRequest request;
  request.model = "gpt-4o";
  // Walking back from the newest, the last user message and the assistant's "a" fit, and the
  // 20000-byte one ends the walk. The assistant message is then dropped because no user message
  // precedes it, and the system message goes in front, which leaves two.
  request.messages = {msg(MessageRole::User, std::string(20000, 'o')), msg(MessageRole::Assistant, "a"),
                      msg(MessageRole::System, "s"), msg(MessageRole::User, "list the files")};
  const RoutePlan plan = plan_route(config, request, ClientIdentity{}, false);
  ASSERT_EQ(plan.path, Path::FastLocal);
  // Fatal, since the lines below index the list.
  ASSERT_EQ(plan.local_messages.size(), 2u);
  EXPECT_EQ(plan.local_messages[0].role, MessageRole::System);
  EXPECT_EQ(plan.local_messages[1].content.text_content(), "list the files");
  EXPECT_EQ(plan.attempt(), LocalAttempt::Fast);
  EXPECT_EQ(plan.mode(), ChatMode::NonStream);
  // The request itself is left as received.
  EXPECT_EQ(request.messages.size(), 4u);
}

}  // namespace
}  // namespace kestorin
