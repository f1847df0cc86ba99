/*
 * Exercises the routing helpers for the small local model: how a conversation is cut to its
 * budget, how developer messages become system ones, how the budget is derived, and when a
 * classified request may go local. The truncation tests build messages of exact byte sizes and
 * compare a short text form of the result, so a case shows at once which messages were kept and in
 * which order. Budgets are passed in units worth two bytes each, and many cases sit exactly on a
 * limit or one step past it.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "policy/routing.h"

namespace kestorin {
namespace {

ChatMessage msg(MessageRole role, std::string text) {
  ChatMessage m;
  m.role = role;
  m.content = MessageContent::from_text(std::move(text));
  return m;
}

// The size sets the message's cost and the fill letter identifies it in shape(), so messages
// within one case use different letters.
ChatMessage sized(MessageRole role, std::size_t bytes, char fill) {
  return msg(role, std::string(bytes, fill));
}

// Kept messages shown as role letter + first byte of text, e.g. "S:a U:b".
std::string shape(const std::vector<ChatMessage>& messages) {
  std::string out;
  for (const auto& m : messages) {
    if (!out.empty()) out += ' ';
    // Indexes the letters by the enum's value, which needs the order System, User, Assistant,
    // Tool, Developer. Reordering MessageRole would mislabel the output.
    out += "SUATD"[static_cast<int>(m.role)];
    out += ':';
    auto text = m.content.text_content();
    out += text.empty() ? '-' : text[0];
  }
  return out;
}

using R = MessageRole;

// A message costs its text plus 200 bytes, against twice the budget: 800 + 200 = 1000 just fits a
// budget of 500. System and developer texts are taken off first, without the 200: of 1200 bytes,
// 900 leave 300, one short of 101 + 200. The walk then goes from newest to oldest, stops at the
// first message that does not fit, and drops whatever precedes the first kept user message.
TEST(TruncateForLocal, Table) {
  struct Case {
    const char* name;
    std::vector<ChatMessage> messages;
    // Not bytes: the default 6144 allows 12288. After 1000 bytes of system text, two turns of 5200
    // fit and a third does not.
    std::size_t budget;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"default budget keeps the two newest 5000-byte user turns",
       {sized(R::System, 1000, 's'), sized(R::User, 5000, 'a'), sized(R::User, 5000, 'b'),
        sized(R::User, 5000, 'c'), sized(R::User, 5000, 'd')},
       6144, "S:s U:c U:d"},
      {"cost exactly equal to the byte budget still fits",
       {sized(R::User, 800, 'a')}, 500, "U:a"},
      {"one byte over the byte budget does not",
       {sized(R::User, 801, 'a')}, 500, ""},
      {"newest message too large leaves only system messages",
       {sized(R::System, 10, 's'), sized(R::User, 10, 'a'), sized(R::User, 20000, 'b')},
       6144, "S:s"},
      {"an older message that would fit is not taken after the walk stops",
       {sized(R::User, 10, 'a'), sized(R::User, 20000, 'b'), sized(R::User, 10, 'c')},
       6144, "U:c"},
      {"leading assistant and tool messages are dropped up to the first user",
       {sized(R::User, 12000, 'a'), sized(R::Assistant, 10, 'b'), sized(R::Tool, 10, 'c'),
        sized(R::User, 10, 'd'), sized(R::Assistant, 10, 'e')},
       6144, "U:d A:e"},
      {"no user message kept leaves only the system messages",
       {sized(R::System, 5, 's'), sized(R::Assistant, 10, 'a')}, 6144, "S:s"},
      {"a system message in the middle comes first",
       {sized(R::User, 10, 'a'), sized(R::System, 10, 's'), sized(R::User, 10, 'b')},
       6144, "S:s U:a U:b"},
      {"system text eats into the budget",
       {sized(R::System, 900, 's'), sized(R::User, 101, 'a')}, 600, "S:s"},
      {"empty conversation", {}, 6144, ""},
      {"developer messages are kept first like system ones, in their order",
       {sized(R::User, 10, 'a'), sized(R::Developer, 10, 'd'), sized(R::System, 10, 's'), sized(R::User, 10, 'b')},
       6144, "D:d S:s U:a U:b"},
      {"developer text eats into the budget",
       {sized(R::Developer, 900, 'd'), sized(R::User, 101, 'a')}, 600, "D:d"},
      {"developer messages alone do not start the kept conversation",
       {sized(R::Assistant, 10, 'a'), sized(R::Developer, 10, 'd')}, 6144, "D:d"},
  };
  for (const auto& c : cases) {
    auto before = shape(c.messages);
    EXPECT_EQ(shape(truncate_for_local(c.messages, c.budget)), c.expected) << c.name;
    // The function returns a new list; the caller's messages must stay as they were.
    EXPECT_EQ(shape(c.messages), before) << c.name << ": input untouched";
  }
}

TEST(TruncateForLocal, ImagePartsCostOnlyTheOverhead) {
  ChatMessage image;
  image.role = R::User;
  image.content = MessageContent::from_parts(
      {ContentPart::image(ImageUrl{std::string(50000, 'x'), std::nullopt})});
  // 200 bytes of overhead against a byte budget of 200.
  auto kept = truncate_for_local(std::vector<ChatMessage>{image}, 100);
  ASSERT_EQ(kept.size(), 1u);
  // Compares the whole message, so the image must come through intact and not merely be counted.
  EXPECT_EQ(kept[0], image);
}

// A part of a type the records do not model (an attached file) weighs its JSON size, so a
// large attachment is not sent blindly to a small local model.
TEST(TruncateForLocal, UnmodelledPartsCostTheirJsonSize) {
  const std::string file = R"({"type":"file","file":{"file_data":")" + std::string(3001, 'x') + R"("}})";
  ChatMessage attached;
  attached.role = R::User;
  attached.content = MessageContent::from_parts({ContentPart::text("ab"), ContentPart::other(RawJson{file})});
  const std::size_t cost = 2 + file.size() + kTruncationMessageOverhead;
  ASSERT_EQ(cost % 2, 0u);  // so that half of it is an exact budget argument
  const std::vector<ChatMessage> messages{msg(R::User, "a"), attached};
  // The newest message costs 2 + 3040 + 200 = 3242 bytes, which uses up a budget of 1621 and
  // leaves no room for the older one. At 1620 it does not fit, and the walk ends before the small
  // older message is tried.
  EXPECT_EQ(shape(truncate_for_local(messages, cost / 2)), "U:a");
  EXPECT_EQ(shape(truncate_for_local(messages, cost / 2 - 1)), "");

  // As an instruction, it is set against the budget before any other message.
  ChatMessage instruction = attached;
  instruction.role = R::Developer;
  const std::vector<ChatMessage> instructed{instruction, msg(R::User, "qq")};
  // The instruction pays no overhead, the user message does: 3042 + 202 = 3244 bytes. One budget
  // step less leaves 200 for a message of 202, so only the instruction remains.
  const std::size_t room = (2 + file.size()) + (2 + kTruncationMessageOverhead);
  ASSERT_EQ(room % 2, 0u);
  EXPECT_EQ(shape(truncate_for_local(instructed, room / 2)), "D:a U:q");
  EXPECT_EQ(shape(truncate_for_local(instructed, room / 2 - 1)), "D:a");
}

TEST(DeveloperAsSystem, OnlyTheRoleChanges) {
  std::vector<ChatMessage> messages{msg(R::Developer, "d"), msg(R::User, "u"), msg(R::System, "s"),
                                    msg(R::Assistant, "a"), msg(R::Tool, "t"), msg(R::Developer, "e")};
  // A name and an unmodelled field are set so that the comparison and the JSON below show both
  // surviving the change of role.
  messages[0].name = "n";
  messages[0].extra.set("x", RawJson{"1"});
  auto expected = messages;
  expected[0].role = R::System;
  expected[5].role = R::System;
  developer_as_system(messages);
  EXPECT_EQ(messages, expected);
  std::string json;
  write_chat_message(messages[0], json);
  EXPECT_EQ(json, R"({"role":"system","content":"d","name":"n","x":1})");
}

// 7 * 3 / 4 is 5.25 and gives 5. For the largest value, multiplying by three first would overflow;
// that value is 4q + 3, so three quarters of it rounded down is 3q + 2, the expression below.
TEST(LocalBudget, ThreeQuartersRoundedDown) {
  EXPECT_EQ(local_budget(8192), 6144u);
  EXPECT_EQ(local_budget(7), 5u);
  EXPECT_EQ(local_budget(0), 0u);
  EXPECT_EQ(local_budget(std::numeric_limits<std::uint64_t>::max()),
            static_cast<std::size_t>(std::numeric_limits<std::uint64_t>::max() / 4 * 3 + 2));
}

TEST(FastLocalCandidate, IntentNamesIgnoreCaseAndThresholdIsInclusive) {
  RoutingConfig routing;
  routing.fast_local_intents = {"shell", "Meta"};
  routing.confidence_threshold = 0.8f;
  EXPECT_TRUE(is_fast_local_candidate(routing, {Intent::Shell, 0.8f, ""}));
  EXPECT_TRUE(is_fast_local_candidate(routing, {Intent::Meta, 0.9f, ""}));
  // The closest float below the threshold must fail, while the same literal 0.8f on both sides
  // passes by exact equality.
  EXPECT_FALSE(is_fast_local_candidate(routing, {Intent::Shell, std::nextafter(0.8f, 0.0f), ""}));
  EXPECT_FALSE(is_fast_local_candidate(routing, {Intent::Debug, 0.99f, ""}));
  // Comparisons with NaN are false, so the check has to be written as "at least the threshold"; a
  // negated "below" would let it through.
  EXPECT_FALSE(is_fast_local_candidate(routing, {Intent::Shell, std::nanf(""), ""}));
  routing.fast_local_intents.clear();
  EXPECT_FALSE(is_fast_local_candidate(routing, {Intent::Shell, 1.0f, ""}));
}

}  // namespace
}  // namespace kestorin
