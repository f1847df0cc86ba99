// Reading YAML into Config: defaults, the scalar rules, parse errors and the
// merge-key fallback.

#include <cmath>
#include <functional>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "apis/table.h"
#include "config/config.h"

namespace kestorin {
namespace {

using Strings = std::vector<std::string>;

// For documents that must load. A failure is recorded without stopping, since gtest's ASSERT
// macros cannot be used in a function that returns a value, and the default Config returned then
// lets the caller carry on.
Config parse_ok(const std::string& yaml) {
  auto r = Config::from_yaml(yaml, api_names());
  EXPECT_TRUE(r.has_value()) << yaml << "\n→ " << (r ? "" : r.error().debug());
  return r ? *r : Config{};
}

// Checks a Config built in code, with no YAML involved. Changing a default means changing it here,
// and also in config/default.yaml, which another test compares with Config{}.
TEST(ConfigSchema, SectionDefaultsHoldTheDocumentedValues) {
  const Config c;
  EXPECT_EQ(c.server.bind, "127.0.0.1:8080");
  // Only the scheme and the ending of this address are fixed, so the host may change without
  // breaking the test.
  EXPECT_TRUE(c.server.upstream_url.starts_with("https://"));
  EXPECT_TRUE(c.server.upstream_url.ends_with("/v1"));
  EXPECT_EQ(c.server.upstream_timeout_secs, 120u);
  EXPECT_FALSE(c.server.explain_route);
  EXPECT_EQ(c.llm.endpoint, "http://localhost:8081/v1/chat/completions");
  EXPECT_EQ(c.llm.model, "qwen2-vl-7b-instruct-q4_k_m");
  EXPECT_EQ(c.llm.max_context, 8192u);
  // The f suffix matters: the field is a float, and 0.1 as a double is a different number from
  // 0.1f, so an exact comparison with the double would fail.
  EXPECT_EQ(c.llm.temperature, 0.1f);
  EXPECT_EQ(c.routing.fast_local_intents, (Strings{"SHELL", "META"}));
  EXPECT_EQ(c.routing.confidence_threshold, 0.8f);
  EXPECT_EQ(c.image_pipeline.jpeg_quality, 75);
  EXPECT_EQ(c.image_pipeline.allowed_extensions,
            (Strings{".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"}));
  EXPECT_EQ(c.image_pipeline.ignored_directories,
            (Strings{"assets", "icons", "images", "img", "static", "public"}));
  EXPECT_EQ(c.tool_execution.allowed_commands.size(), 11u);
  EXPECT_EQ(c.tool_execution.allowed_commands.back(), "npm");
  // This is the value when the tool_execution section is absent. A section that is present but
  // lacks this key gives an empty list instead.
  EXPECT_EQ(c.tool_execution.require_confirmation_for, (Strings{"rm"}));
  EXPECT_EQ(c.cache.cache_dir, ".cache/kestorin");
  EXPECT_EQ(c.cache.similarity_threshold, 0.92f);
  EXPECT_EQ(c.logging.level, "info");
  EXPECT_EQ(c.logging.format, "pretty");
  EXPECT_FALSE(c.logging.file);
  EXPECT_TRUE(c.upstreams.empty());
  EXPECT_TRUE(c.api_key_profiles.empty());
}

// An empty text, a lone comment, a bare document marker and an explicit null all count as an empty
// mapping, not as a root of the wrong type.
TEST(ConfigSchema, DocumentsThatConfigureNothingYieldAllDefaults) {
  for (const char* text : {"", "{}", "# only a comment\n", "---\n", "~\n", "---\n{}\n...\n"}) {
    EXPECT_EQ(parse_ok(text), Config{}) << "document: " << text;
  }
}

// A document that must load, with the checks to run on the resulting Config. Each check is a
// lambda, so a case can look at just the fields it is about.
struct ReadCase {
  const char* name;
  const char* yaml;
  std::function<void(const Config&)> check;
};

// Loads every case's document and runs its checks; a document that fails to load ends the run.
void expect_reads(std::span<const ReadCase> cases) {
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = Config::from_yaml(tc.yaml, api_names());
    // A fatal failure returns from this helper only, so the calling test goes on after it. It also
    // keeps tc.check from reading a result that holds no Config.
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    tc.check(*r);
  }
}

// A missing key takes its field's default, and a null value does the same where the key has a
// default. Unknown keys are skipped without an error, so a misspelt key silently leaves the
// default in place.
TEST(ConfigSchema, ReadsValuesAndKeepsDefaultsOfMissingKeys) {
  const ReadCase cases[] = {
      {"tool_execution with only enabled has no confirmations",
       "tool_execution:\n  enabled: false\n",
       [](const Config& c) {
         EXPECT_FALSE(c.tool_execution.enabled);
         // Writing the section at all drops the rm confirmation unless the list is written too,
         // while allowed_commands still falls back to its full default. The next two cases show
         // that an absent or null section keeps rm.
         EXPECT_TRUE(c.tool_execution.require_confirmation_for.empty());
         EXPECT_EQ(c.tool_execution.allowed_commands, default_allowed_commands());
       }},
      {"absent tool_execution asks to confirm rm", "server: {}\n",
       [](const Config& c) {
         EXPECT_EQ(c.tool_execution.require_confirmation_for, (Strings{"rm"}));
       }},
      {"null tool_execution counts as absent", "tool_execution:\n",
       [](const Config& c) {
         EXPECT_EQ(c.tool_execution.require_confirmation_for, (Strings{"rm"}));
       }},
      {"command_timeout_secs is an unknown key",
       "tool_execution:\n  command_timeout_secs: 99\n",
       [](const Config& c) { EXPECT_EQ(c.tool_execution.command_timeout_sec, 30u); }},
      {"routing threshold alone keeps the fast intents",
       "routing:\n  confidence_threshold: 0.5\n",
       [](const Config& c) {
         EXPECT_EQ(c.routing.confidence_threshold, 0.5f);
         EXPECT_EQ(c.routing.fast_local_intents, (Strings{"SHELL", "META"}));
       }},
      {"unknown keys at every level are ignored",
       "port: 1\nserver:\n  port: 9090\n  bind: 0.0.0.0:1\nupstreams:\n"
       "  - {name: a, url: u, colour: red, extra: {x: [1]}}\n",
       [](const Config& c) {
         // The known key next to the unknown ones must still be read, and the nested value under
         // extra must not upset the entry.
         EXPECT_EQ(c.server.bind, "0.0.0.0:1");
         ASSERT_EQ(c.upstreams.size(), 1u);
         EXPECT_TRUE(c.upstreams[0].models.empty());
       }},
      {"full upstream and profile entries",
       "upstreams:\n  - name: a\n    url: https://a/v1\n    api_key: k\n    user_agent: ua\n"
       "    models: [m1, m2]\napi_key_profiles:\n  - {name: p, key: secret, chain: [a, b]}\n",
       [](const Config& c) {
         ASSERT_EQ(c.upstreams.size(), 1u);
         EXPECT_EQ(c.upstreams[0],
                   (UpstreamConfig{"a", "https://a/v1", "k", "ua", {"m1", "m2"}}));
         ASSERT_EQ(c.api_key_profiles.size(), 1u);
         EXPECT_EQ(c.api_key_profiles[0], (ApiKeyProfile{"p", "secret", {"a", "b"}}));
       }},
      {"optional strings: null is absent, empty is present",
       "upstreams:\n  - {name: a, url: u, api_key: ~, user_agent: ''}\nlogging:\n  file: null\n",
       [](const Config& c) {
         // For optional strings a null means no value, while a pair of quotes means a value that
         // is present and empty. Code that uses these fields can tell the two apart.
         EXPECT_FALSE(c.upstreams[0].api_key);
         EXPECT_EQ(c.upstreams[0].user_agent, std::optional<std::string>(""));
         EXPECT_FALSE(c.logging.file);
       }},
      {"null key keeps its default", "llm:\n  model:\n  top_k: ~\n",
       [](const Config& c) {
         // A key with nothing after the colon is null in YAML, the same as a tilde. Required keys
         // differ: a null there is a parse error.
         EXPECT_EQ(c.llm.model, default_model());
         EXPECT_EQ(c.llm.top_k, 40u);
       }},
      {"string fields take any non-null scalar as written",
       "llm:\n  model: 7\nupstreams:\n  - {name: yes, url: 0x1F, models: [1.10, true, '3']}\n",
       [](const Config& c) {
         // String fields keep the characters of the scalar and do not convert it first. So 1.10
         // keeps its last zero, 0x1F does not turn into 31, and yes stays yes.
         EXPECT_EQ(c.llm.model, "7");
         EXPECT_EQ(c.upstreams[0].name, "yes");
         EXPECT_EQ(c.upstreams[0].url, "0x1F");
         EXPECT_EQ(c.upstreams[0].models, (Strings{"1.10", "true", "3"}));
       }},
      {"block scalars are strings", "logging:\n  level: |-\n    debug\n",
       [](const Config& c) { EXPECT_EQ(c.logging.level, "debug"); }},
      {"booleans in the three case forms",
       "server: {sanitize_tools: True, explain_route: TRUE}\ncache: {enabled: FALSE, image_hash_cache: false}\n",
       [](const Config& c) {
         // true may be written in lower case, capitalised or in upper case, and so may false.
         // Other words such as yes are rejected by a case further down.
         EXPECT_TRUE(c.server.sanitize_tools);
         EXPECT_TRUE(c.server.explain_route);
         EXPECT_FALSE(c.cache.enabled);
         EXPECT_FALSE(c.cache.image_hash_cache);
       }},
      {"integers in decimal, hex and octal",
       "llm: {max_context: 0x2000, top_k: 0o17, timeout_secs: +5}\n"
       "server: {upstream_timeout_secs: 18446744073709551615}\n"
       "image_pipeline: {jpeg_quality: 100, max_dimension: 4294967295}\n",
       [](const Config& c) {
         // Hexadecimal 0x2000 is 2 times 4096, which is 8192. Octal needs the 0o prefix: 0o17 is 8
         // plus 7, or 15. A leading plus sign is accepted.
         EXPECT_EQ(c.llm.max_context, 8192u);
         EXPECT_EQ(c.llm.top_k, 15u);
         EXPECT_EQ(c.llm.timeout_secs, 5u);
         // The largest 64-bit value must survive exactly, so the number cannot pass through a
         // signed integer or a double on the way.
         EXPECT_EQ(c.server.upstream_timeout_secs, UINT64_MAX);
       }},
      {"floats take integers, exponents and the special values",
       "llm: {temperature: 1, top_p: .5, repeat_penalty: 1e-1}\n"
       "cache: {similarity_threshold: -.inf}\nimage_pipeline: {ocr_fallback_threshold: 1e-60}\n",
       [](const Config& c) {
         EXPECT_EQ(c.llm.temperature, 1.0f);
         EXPECT_EQ(c.llm.top_p, 0.5f);
         EXPECT_EQ(c.llm.repeat_penalty, 0.1f);
         // Infinity is accepted for this field. The sign is checked separately, because isinf is
         // true for both infinities.
         EXPECT_TRUE(std::isinf(c.cache.similarity_threshold));
         EXPECT_LT(c.cache.similarity_threshold, 0);
         // 1e-60 is too small for a float and quietly becomes zero, whereas a number too large,
         // such as 1e39, is an error.
         EXPECT_EQ(c.image_pipeline.ocr_fallback_threshold, 0.0f);
       }},
      {"NaN threshold passes validation", "routing: {confidence_threshold: .nan}\n",
       [](const Config& c) { EXPECT_TRUE(std::isnan(c.routing.confidence_threshold)); }},
      {"quoted keys match like plain ones", "\"server\":\n  'bind': x:1\n",
       [](const Config& c) { EXPECT_EQ(c.server.bind, "x:1"); }},
  };
  expect_reads(cases);
}

// A document that must fail while being read, as opposed to one that reads well and then breaks a
// validation rule.
struct ErrorCase {
  const char* name;
  const char* yaml;
  const char* message;  // the whole Parse payload
};

// Every case's document must fail to load with exactly its Parse message.
void expect_parse_errors(std::span<const ErrorCase> cases) {
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = Config::from_yaml(tc.yaml, api_names());
    // Stops at the first document that loads by mistake, since error() may only be read from a
    // failed result.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ConfigError::Kind::Parse);
    // The whole text is compared, so the wording, the key path and the position are all fixed by
    // the tables.
    EXPECT_EQ(r.error().payload(), tc.message);
    EXPECT_EQ(r.error().display(), std::string("Failed to parse configuration: ") + tc.message);
  }
}

// A message starts with the path of the key, such as upstreams[0].models, and ends with a line and
// column counted from 1. Errors at the root have no path.
TEST(ConfigSchema, MalformedDocumentsAreParseErrorsWithPathAndPosition) {
  // The column depends on the fault: a repeated key points at its second use, a wrong type at the
  // value, and a missing field at the start of its entry. Keys are compared by value, so 1 and 0x1
  // collide. Range errors sit one step past the limit: 4294967296 is 2 to the power 32, one more
  // than a u32 holds.
  const ErrorCase cases[] = {
      {"duplicate key in a section", "server:\n  bind: a\n  bind: b\n",
       "server: duplicate key `bind` at line 3 column 3"},
      {"duplicate section", "llm: {}\nllm: {}\n", "duplicate key `llm` at line 2 column 1"},
      {"duplicate key inside an unknown section", "extra:\n  a: 1\n  a: 2\n",
       "extra: duplicate key `a` at line 3 column 3"},
      {"keys equal as core-schema values", "extra: {1: a, 0x1: b}\n",
       "extra: duplicate key `0x1` at line 1 column 15"},
      {"quoted number for an integer", "server:\n  upstream_timeout_secs: \"120\"\n",
       "server.upstream_timeout_secs: invalid type: expected an unsigned integer, found string "
       "`120` at line 2 column 26"},
      {"u8 out of range", "image_pipeline:\n  jpeg_quality: 300\n",
       "image_pipeline.jpeg_quality: integer `300` is out of range for u8 (0 to 255) at line 2 "
       "column 17"},
      {"u32 out of range", "llm: {top_k: 4294967296}\n",
       "llm.top_k: integer `4294967296` is out of range for u32 (0 to 4294967295) at line 1 "
       "column 14"},
      {"negative unsigned", "image_pipeline: {max_dimension: -1}\n",
       "image_pipeline.max_dimension: integer `-1` is out of range for u32 (0 to 4294967295) at "
       "line 1 column 33"},
      {"u64 overflow", "cache: {ttl_minutes: 18446744073709551616}\n",
       "cache.ttl_minutes: integer `18446744073709551616` is out of range for u64 (0 to "
       "18446744073709551615) at line 1 column 22"},
      {"float for an integer", "llm: {timeout_secs: 1.5}\n",
       "llm.timeout_secs: invalid type: expected an unsigned integer, found float `1.5` at line "
       "1 column 21"},
      {"yes is not a boolean", "cache: {enabled: yes}\n",
       "cache.enabled: invalid type: expected a boolean (true or false), found string `yes` at "
       "line 1 column 18"},
      {"quoted true is not a boolean", "cache: {enabled: 'true'}\n",
       "cache.enabled: invalid type: expected a boolean (true or false), found string `true` at "
       "line 1 column 18"},
      {"string for a float", "routing: {confidence_threshold: high}\n",
       "routing.confidence_threshold: invalid type: expected a number, found string `high` at "
       "line 1 column 33"},
      {"f32 overflow", "llm: {temperature: 1e39}\n",
       "llm.temperature: number `1e39` is out of range for f32 at line 1 column 20"},
      {"missing url", "upstreams:\n  - name: a\n    models: [m]\n",
       "upstreams[0]: missing field `url` at line 2 column 5"},
      {"missing name in the second entry", "upstreams:\n  - {name: a, url: u}\n  - {url: v}\n",
       "upstreams[1]: missing field `name` at line 3 column 5"},
      {"missing chain", "api_key_profiles:\n  - name: p\n    key: k\n",
       "api_key_profiles[0]: missing field `chain` at line 2 column 5"},
      {"null required key", "api_key_profiles:\n  - {name: p, key: ~, chain: []}\n",
       "api_key_profiles[0].key: invalid type: expected a string, found null at line 2 column 20"},
      {"scalar for a list", "upstreams:\n  - {name: a, url: u, models: gpt-4}\n",
       "upstreams[0].models: invalid type: expected a sequence, found string `gpt-4` at line 2 "
       "column 31"},
      {"mapping in a string list", "routing:\n  fast_local_intents: [SHELL, {a: 1}]\n",
       "routing.fast_local_intents[1]: invalid type: expected a string, found a mapping at line 2 "
       "column 31"},
      {"scalar section", "server: 5\n",
       "server: invalid type: expected a mapping, found integer `5` at line 1 column 9"},
      {"root is a sequence", "- a\n",
       "invalid type: expected a mapping, found a sequence at line 1 column 1"},
      {"two documents", "server: {}\n---\nllm: {}\n",
       "expected a single YAML document, found a second one at line 2 column 1"},
      {"alias cycle", "extra: &a [*a]\n",
       "extra[0]: alias refers to a node that contains it at line 1 column 12"},
  };
  expect_parse_errors(cases);
}

// Covers an unclosed list, an alias with no anchor and a tab used as indentation. Only the error
// kind and the presence of a position are checked, which leaves the wording free to change.
TEST(ConfigSchema, SyntaxErrorsCarryThePosition) {
  for (const char* text : {"server: [1,\nllm: {}\n", "a: *undefined\n", "server:\n\tbind: x\n"}) {
    auto r = Config::from_yaml(text, api_names());
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().kind(), ConfigError::Kind::Parse);
    EXPECT_NE(r.error().payload().find(" at line "), std::string::npos) << r.error().payload();
  }
}

// A document is first read with the merge key treated like an unknown key. Only if that fails is
// it read again with merges applied, so a merge can supply missing fields but cannot change a
// document that already reads.
TEST(ConfigSchema, MergeKeysApplyOnlyWhenTheDirectReadingFails) {
  const ReadCase cases[] = {
      {"name and url come from the anchor",
       "base: &base\n  name: shared\n  url: https://s/v1\nupstreams:\n  - <<: *base\n"
       "    models: [m]\n",
       [](const Config& c) {
         // The direct reading fails because the entry has no name or url of its own. The second
         // reading takes both from the anchor and keeps the entry's own models.
         ASSERT_EQ(c.upstreams.size(), 1u);
         EXPECT_EQ(c.upstreams[0], (UpstreamConfig{"shared", "https://s/v1", {}, {}, {"m"}}));
       }},
      {"an entry that reads directly ignores its merge key",
       "base: &base\n  models: [m1, m2]\nupstreams:\n  - name: a\n    url: u\n    <<: *base\n",
       [](const Config& c) { EXPECT_TRUE(c.upstreams.at(0).models.empty()); }},
      {"keys written in the mapping win over merged ones",
       "base: &base {name: shared, url: from-base}\nupstreams:\n  - {<<: *base, url: own}\n",
       [](const Config& c) {
         // The merge key is written before url here, so it is not the order in the text that
         // decides: a key of the mapping itself beats a merged one.
         EXPECT_EQ(c.upstreams.at(0).name, "shared");
         EXPECT_EQ(c.upstreams.at(0).url, "own");
       }},
      {"in a sequence of merges the earlier mapping wins",
       "a: &a {url: first}\nb: &b {name: n, url: second}\nupstreams:\n  - <<: [*a, *b]\n",
       [](const Config& c) {
         // The name comes from b because a has none, while url is in both and the value from a is
         // kept.
         EXPECT_EQ(c.upstreams.at(0).name, "n");
         EXPECT_EQ(c.upstreams.at(0).url, "first");
       }},
  };
  expect_reads(cases);
}

TEST(ConfigSchema, MergeFallbackAppliesToEveryMapping) {
  // The direct reading fails on the second entry; the merged reading also applies
  // the merge of the server section, which the direct reading had ignored.
  auto c = parse_ok(
      "defaults: &d {upstream_url: 'https://merged/v1'}\n"
      "base: &b {name: shared, url: 'https://b/v1'}\n"
      "server: {<<: *d, bind: 'h:2'}\n"
      "upstreams:\n  - {name: own, url: 'https://o/v1'}\n  - {<<: *b, models: [m]}\n");
  EXPECT_EQ(c.server.bind, "h:2");
  // This section reads well by itself, yet its merge takes effect because the second upstream
  // forced the whole document to be read again. Without that entry, upstream_url would keep its
  // default.
  EXPECT_EQ(c.server.upstream_url, "https://merged/v1");
  ASSERT_EQ(c.upstreams.size(), 2u);
  EXPECT_EQ(c.upstreams[1].url, "https://b/v1");

  // Merges are followed through several levels: b takes url from a and adds its own name, and the
  // entry then receives both through b.
  auto nested = parse_ok("a: &a {url: deep}\nb: &b {<<: *a, name: mid}\nupstreams:\n  - <<: *b\n");
  EXPECT_EQ(nested.upstreams.at(0), (UpstreamConfig{"mid", "deep", {}, {}, {}}));
}

// The direct reading's error is dropped. In the first case it would have been the missing url, but
// the user is told about the bad merge value instead.
TEST(ConfigSchema, WhenBothReadingsFailTheSecondErrorIsReported) {
  const ErrorCase cases[] = {
      {"merge value is not a mapping", "upstreams:\n  - {<<: oops, name: a}\n",
       "upstreams[0].<<: expected a mapping or a sequence of mappings to merge, found string "
       "`oops` at line 2 column 10"},
      {"merged value has the wrong type",
       "base: &b {url: [1]}\nupstreams:\n  - {<<: *b, name: a}\n",
       "upstreams[0].url: invalid type: expected a string, found a sequence at line 1 column 16"},
      {"merge supplies nothing that is missing",
       "base: &b {name: x}\nupstreams:\n  - {<<: *b}\n",
       "upstreams[0]: missing field `url` at line 3 column 5"},
      {"sequence merge with a scalar item", "a: &a {url: u}\nupstreams:\n  - {<<: [*a, 5], name: n}\n",
       "upstreams[0].<<: expected a mapping to merge, found integer `5` at line 3 column 15"},
  };
  expect_parse_errors(cases);
}

}  // namespace
}  // namespace kestorin
