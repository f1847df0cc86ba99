/*
 * Checks how a filter text turns into a level for each log target. A text is parsed into
 * directives, and level_for then picks the one that applies to a given target. Parsing yields
 * nullopt for malformed text instead of dropping the bad part.
 */
#include "log/filter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kestorin::log {
namespace {

using L = Level;

// One expected level per probed target: a parent, two of its children, and an unrelated name that
// shows what happens when no target directive matches.
struct TargetLevels {
  L startup;  // "kestorin"
  L server;   // "kestorin::server"
  L config;   // "kestorin::config"
  L other;    // "hyperdrive"
};

struct Case {
  std::string text;
  TargetLevels expected;
};

// Worked example: with "kestorin::config=error,kestorin=debug" the config target matches both
// directives and takes error from the longer one, the server target matches only kestorin and gets
// debug, and hyperdrive matches neither and is off. The last entry shows that spaces around names,
// equals signs and commas are ignored.
const Case kCases[] = {
    {"info", {L::info, L::info, L::info, L::info}},
    {"trace", {L::trace, L::trace, L::trace, L::trace}},
    {"DEBUG", {L::debug, L::debug, L::debug, L::debug}},
    {"error", {L::error, L::error, L::error, L::error}},
    {"off", {L::off, L::off, L::off, L::off}},
    {"warn", {L::warn, L::warn, L::warn, L::warn}},
    // Targets cover their sub-targets; without a bare level the rest stays silent.
    {"kestorin=debug", {L::debug, L::debug, L::debug, L::off}},
    {"kestorin::server=trace,warn", {L::warn, L::trace, L::warn, L::warn}},
    {"warn,kestorin::server=trace", {L::warn, L::trace, L::warn, L::warn}},
    // Longest match wins whatever the order.
    {"kestorin::config=error,kestorin=debug", {L::debug, L::debug, L::error, L::off}},
    {"kestorin=debug,kestorin::config=error", {L::debug, L::debug, L::error, L::off}},
    // Of two directives for one target the later wins.
    {"kestorin=debug,kestorin=error", {L::error, L::error, L::error, L::off}},
    // A bare word that is not a level enables that target at every level.
    {"kestorin::config", {L::off, L::off, L::trace, L::off}},
    {"kestorin::config,info", {L::info, L::info, L::trace, L::info}},
    // A prefix of a path segment is not a parent target.
    {"kestorin::serv=trace", {L::off, L::off, L::off, L::off}},
    {" kestorin::server = debug , error ", {L::error, L::debug, L::error, L::error}},
};

TEST(LogFilter, ParsesAndResolvesPerTarget) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto filter = LogFilter::parse(c.text);
    // Fatal because the lines below dereference the optional.
    ASSERT_TRUE(filter.has_value());
    EXPECT_EQ(filter->level_for("kestorin"), c.expected.startup);
    EXPECT_EQ(filter->level_for("kestorin::server"), c.expected.server);
    EXPECT_EQ(filter->level_for("kestorin::config"), c.expected.config);
    EXPECT_EQ(filter->level_for("hyperdrive"), c.expected.other);
  }
}

// One bad piece rejects the whole text, so "info," fails on its empty second piece although the
// first is valid. An unknown word is a target when it stands alone but an error after an equals
// sign, as in "kestorin=loud". Spaces inside a name are refused, unlike those around it.
TEST(LogFilter, RejectsTextThatIsNotAFilter) {
  const std::vector<std::string> bad = {
      "",          "   ",          "=debug",           "kestorin=loud", "kestorin=",
      "info,",     ",info",        "info,,warn",       "kestorin=debug=x",
      "a b",       "kestorin:::x", "kestorin::",       "::server",      "kestorin[span]=debug",
      "kestorin:x", "info;warn",
  };
  for (const auto& text : bad) {
    EXPECT_EQ(LogFilter::parse(text), std::nullopt) << "text: '" << text << "'";
  }
}

TEST(LogFilter, InfoFallbackEnablesInfoEverywhere) {
  LogFilter f = LogFilter::info();
  EXPECT_EQ(f.level_for("kestorin"), L::info);
  EXPECT_EQ(f.level_for("kestorin::server"), L::info);
  // Filters compare by value, so the built-in one must equal the parsed one.
  EXPECT_EQ(LogFilter::parse("info"), f);
}

TEST(LogFilter, LevelNamesRoundTrip) {
  for (L level : {L::trace, L::debug, L::info, L::warn, L::error, L::off}) {
    EXPECT_EQ(parse_level(level_name(level)), level);
  }
  // Parsing ignores case but takes no aliases: "warning" is not a level.
  EXPECT_EQ(parse_level("Warn"), L::warn);
  EXPECT_EQ(parse_level("warning"), std::nullopt);
  EXPECT_EQ(parse_level(""), std::nullopt);
}

}  // namespace
}  // namespace kestorin::log
