/*
 * Checks the keyword classifier that maps the latest user message to an intent, along with the
 * lower-casing it relies on. Hand-written cases fix intent, confidence and reasoning, and random
 * texts are compared with a plain keyword search that serves as reference. The remaining tests
 * call append_lower_for_keywords directly and compare it with full Unicode lower-casing from the C
 * library, or with the simple ASCII rule. The random generators use fixed seeds, so a failing text
 * comes up again on the next run.
 */
#include <array>
#include <clocale>
#include <cstdint>
#include <locale.h>
#include <random>
#include <string>
#include <vector>
#include <wctype.h>

#include <gtest/gtest.h>

#include "policy/fast_classifier.h"

namespace kestorin {
namespace {

ChatMessage message(MessageRole role, MessageContent content) {
  ChatMessage m;
  m.role = role;
  m.content = std::move(content);
  return m;
}
ChatMessage user(std::string text) { return message(MessageRole::User, MessageContent::from_text(std::move(text))); }

// The URL itself contains "image", a Vision keyword. The case with a single image part expects
// Unknown, which shows that the URL is not part of the searched text.
const ImageUrl kImage{"data:image/png;base64,AAAA", std::nullopt};

struct Case {
  const char* name;
  std::vector<ChatMessage> messages;
  Intent intent;
  float confidence;
  std::string_view reasoning;
};

// Several texts match more than one group, and the expected intent shows which group goes first.
// "What is the latest version?" holds "what is the " from SimpleCode, but also "test" inside
// "latest", and Shell wins. The latest user message decides alone: if it has no parts, the result
// is "No user message found" even though an earlier one says "Explain this".
std::vector<Case> cases() {
  using P = ContentPart;
  return {
      {"system message ignored",
       {message(MessageRole::System, MessageContent::from_text("Who are you?")), user("List the folder contents")},
       Intent::Shell, 0.8f, "Matched shell-related keywords"},
      {"latest user message before an assistant turn",
       {user("hello"), user("Who are you?"), message(MessageRole::Assistant, MessageContent::from_text("explain"))},
       Intent::Meta, 0.9f, "Matched meta-question keywords"},
      {"meta", {user("Who are you?")}, Intent::Meta, 0.9f, "Matched meta-question keywords"},
      {"test inside latest", {user("What is the latest version?")}, Intent::Shell, 0.8f,
       "Matched shell-related keywords"},
      {"ls at the end of tools", {user("Which tools are there")}, Intent::Shell, 0.8f,
       "Matched shell-related keywords"},
      {"error in before debug", {user("There is an error in main")}, Intent::SimpleCode, 0.7f,
       "Matched simple code keywords"},
      {"debug", {user("It crashes on start")}, Intent::Debug, 0.75f, "Matched debug/error keywords"},
      {"find before find where", {user("Find where the config is loaded")}, Intent::Shell, 0.8f,
       "Matched shell-related keywords"},
      {"exploration", {user("Explain this function")}, Intent::Exploration, 0.7f,
       "Matched exploration/understanding keywords"},
      {"upper case folded", {user("LS -LA")}, Intent::Shell, 0.8f, "Matched shell-related keywords"},
      {"ls without trailing blank", {user("ls")}, Intent::Unknown, 0.3f, "No patterns matched, using default"},
      {"vision", {user("see attached picture")}, Intent::Vision, 0.8f, "Matched vision-related keywords"},
      {"review", {user("please audit")}, Intent::Review, 0.7f, "Matched review/analysis keywords"},
      {"check needs its blank", {user("checklist")}, Intent::Unknown, 0.3f, "No patterns matched, using default"},
      {"architecture", {user("Refactor the parser")}, Intent::Architecture, 0.7f,
       "Matched architecture/design keywords"},
      {"plan needs its blank", {user("planet")}, Intent::Unknown, 0.3f, "No patterns matched, using default"},
      {"empty text, earlier user text ignored", {user("Explain this"), user("")}, Intent::Unknown, 0.3f,
       "No user message found"},
      {"empty parts", {user("Explain this"), message(MessageRole::User, MessageContent::from_parts({}))},
       Intent::Unknown, 0.3f, "No user message found"},
      {"single image part", {message(MessageRole::User, MessageContent::from_parts({P::image(kImage)}))},
       Intent::Unknown, 0.3f, "No patterns matched, using default"},
      {"parts joined by line feeds",
       {message(MessageRole::User, MessageContent::from_parts({P::text("Review"), P::image(kImage), P::text("this")}))},
       Intent::Review, 0.7f, "Matched review/analysis keywords"},
      {"keyword across a part boundary does not match",
       {message(MessageRole::User, MessageContent::from_parts({P::text("bu"), P::text("g")}))}, Intent::Unknown, 0.3f,
       "No patterns matched, using default"},
      {"line feed is not a blank", {user("ls\nfoo")}, Intent::Unknown, 0.3f, "No patterns matched, using default"},
      {"no messages", {}, Intent::Unknown, 0.3f, "No user message found"},
      {"developer message ignored",
       {message(MessageRole::Developer, MessageContent::from_text("Who are you?")), user("List the folder contents")},
       Intent::Shell, 0.8f, "Matched shell-related keywords"},
      {"developer message is not a user message",
       {user("Who are you?"), message(MessageRole::Developer, MessageContent::from_text("list the files"))},
       Intent::Meta, 0.9f, "Matched meta-question keywords"},
      {"only a developer message", {message(MessageRole::Developer, MessageContent::from_text("list the files"))},
       Intent::Unknown, 0.3f, "No user message found"},
      {"an attached file gives no text",
       {message(MessageRole::User,
                MessageContent::from_parts({P::other(RawJson{R"({"type":"file","file":{"filename":"list the bugs.pdf"}})"})}))},
       Intent::Unknown, 0.3f, "No patterns matched, using default"},
      {"no user message", {message(MessageRole::System, MessageContent::from_text("test"))}, Intent::Unknown, 0.3f,
       "No user message found"},
      // Unicode: the Kelvin sign lower-cases to an ASCII k, U+0130 to i with a combining dot.
      {"kelvin sign folds to k", {user("CHEC\xE2\x84\xAA the logs")}, Intent::Review, 0.7f,
       "Matched review/analysis keywords"},
      {"dotted capital I leaves a combining dot", {user("\xC4\xB0MAGE")}, Intent::Unknown, 0.3f,
       "No patterns matched, using default"},
      {"other non-ASCII letters separate keywords", {user("L\xC3\x9F ")}, Intent::Unknown, 0.3f,
       "No patterns matched, using default"},
      {"non-ASCII around a keyword", {user("\xC3\x9C" "BUG\xC3\x96")}, Intent::Debug, 0.75f,
       "Matched debug/error keywords"},
  };
}

TEST(FastClassifier, Table) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    const auto result = FastClassifier::classify_fast(c.messages);
    // Names are compared instead of enum values so that a failure prints readable text.
    EXPECT_EQ(intent_name(result.intent), intent_name(c.intent));
    // Exact comparison of floats is intended: the expected values are float literals such as 0.8f,
    // and the classifier has to return the very same value.
    EXPECT_EQ(result.confidence, c.confidence);
    EXPECT_EQ(result.reasoning, c.reasoning);
  }
}

TEST(FastClassifier, EveryIntentHasItsCanonicalName) {
  const std::pair<Intent, std::string_view> names[] = {
      {Intent::Shell, "SHELL"},       {Intent::SimpleCode, "SIMPLE_CODE"}, {Intent::Debug, "DEBUG"},
      {Intent::Architecture, "ARCHITECTURE"}, {Intent::Exploration, "EXPLORATION"}, {Intent::Review, "REVIEW"},
      {Intent::Meta, "META"},         {Intent::Vision, "VISION"},          {Intent::Unknown, "UNKNOWN"},
  };
  for (const auto& [intent, name] : names) EXPECT_EQ(intent_name(intent), name);
}

// Naive reference: every keyword of every group searched in table order.
struct RefGroup {
  Intent intent;
  // All lower case, since they are searched in lowered text. A trailing blank is part of the
  // keyword: "plan " must not match "planet".
  std::vector<std::string_view> keywords;
};
const std::vector<RefGroup>& reference_groups() {
  // The order of the groups is their priority, so moving one changes the expected results. "find
  // where" under Exploration can never decide, for instance, because any text holding it also
  // holds "find " from Shell.
  static const std::vector<RefGroup> groups = {
      {Intent::Shell, {"list the", "show files", "ls ", "dir ", "find ", "grep ", "count files", "how many",
                       "search for", "look for", "run ", "execute ", "build", "compile", "test"}},
      {Intent::Meta, {"who are you", "what are you", "about you", "your name", "your capabilities", "limitations"}},
      {Intent::SimpleCode, {"fix ", "error in", "syntax", "regex", "how do i ", "what is the ", "what does",
                            "help me ", "one-liner", "shorten", "simplify"}},
      {Intent::Debug, {"error", "exception", "stack trace", "crash", "bug", "failed to", "not working", "why is it",
                       "debug"}},
      {Intent::Vision, {"screenshot", "image", "picture", "photo", "diagram", "look at this", "see attached",
                        "see the"}},
      {Intent::Review, {"review", "audit", "security", "performance", "analyze", "check ", "assess", "evaluate"}},
      {Intent::Architecture, {"design", "refactor", "architecture", "improve", "restructure", "pattern",
                              "new feature", "implement", "plan "}},
      {Intent::Exploration, {"how does", "how does this work", "where is", "find where", "understand", "explain",
                             "document", "show me the"}},
  };
  return groups;
}

Intent reference_intent(const std::string& lowered) {
  // The first group with any hit wins, wherever in the text the hit lies. "there is an error in
  // main" gives SimpleCode through "error in", before Debug is tried with "error".
  for (const auto& g : reference_groups()) {
    for (auto k : g.keywords) {
      if (lowered.find(k) != std::string::npos) return g.intent;
    }
  }
  return Intent::Unknown;
}

TEST(FastClassifier, AgreesWithSequentialKeywordSearch) {
  // Texts made of keyword fragments, so that matches of several groups, overlaps and
  // near-misses at the end of the text are common.
  std::vector<std::string> fragments;
  for (const auto& g : reference_groups()) {
    for (auto k : g.keywords) {
      // Each keyword goes in whole, without its last character and without its first. "ls " gives
      // "ls ", "ls" and "s ", so joined fragments can complete a keyword by chance or just miss
      // it.
      fragments.emplace_back(k);
      fragments.emplace_back(k.substr(0, k.size() - 1));
      fragments.emplace_back(k.substr(1));
    }
  }
  std::mt19937 rng(7);
  // One counter for each Intent, indexed by the enum's numeric value, so a new intent needs a
  // larger array here.
  std::array<std::size_t, 9> seen{};
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const std::size_t n = 1 + rng() % 4;
    for (std::size_t i = 0; i < n; ++i) {
      // About one fragment in three gets a separator in front. The line feed is among them because
      // it must not stand in for the blank that ends some keywords.
      if (rng() % 3 == 0) text += static_cast<char>("xyz \n"[rng() % 5]);
      std::string f = fragments[rng() % fragments.size()];
      if (rng() % 2 == 0) {
        // Only a to z are shifted, by 32 ('a' 97 becomes 'A' 65); blanks and hyphens in the
        // keywords stay as they are.
        for (char& c : f) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
      }
      text += f;
    }
    const std::vector<ChatMessage> messages{user(text)};
    const auto result = FastClassifier::classify_fast(messages);
    std::string lowered;
    // ASCII folding is enough for the reference, because the fragments and separators hold nothing
    // but ASCII.
    for (char c : text) lowered += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    ASSERT_EQ(intent_name(result.intent), intent_name(reference_intent(lowered))) << text;
    ++seen[static_cast<std::size_t>(result.intent)];
  }
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_GT(seen[i], 0u) << i;  // every outcome exercised
}

// ---- Lower-casing: the same keyword matches as full Unicode lower-casing ----------------------

void append_utf8(char32_t cp, std::string& out) {
  // The caller must pass a Unicode scalar value: surrogates and values above 0x10FFFF are not
  // rejected here and would be encoded as invalid UTF-8.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // Two bytes, 5 + 6 bits: U+0130 gives 0xC0 | 4 and 0x80 | 0x30, that is C4 B0.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // Three bytes, 4 + 6 + 6 bits: U+212A, the Kelvin sign, gives E2 84 AA.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Holds the C.UTF-8 locale that the reference lower-casing needs. It is passed to towlower_l
// explicitly, so the locale of the process is neither used nor changed.
class UnicodeLowerCase : public ::testing::Test {
 protected:
  void SetUp() override {
    loc_ = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    // A skip in SetUp keeps the test body from running, but TearDown still runs, which is why it
    // checks the handle before freeing it.
    if (loc_ == static_cast<locale_t>(0)) GTEST_SKIP() << "C.UTF-8 locale not available";
  }
  void TearDown() override {
    if (loc_ != static_cast<locale_t>(0)) freelocale(loc_);
  }

  // Reference full lower-casing: glibc's simple mapping, plus the one unconditional
  // multi-character lower-case mapping of the Unicode special casing table (U+0130).
  std::string reference_lower(const std::u32string& text) const {
    std::string out;
    for (char32_t cp : text) {
      // towlower_l returns a single character and so cannot produce the pair that U+0130 needs: an
      // i followed by the combining dot U+0307, which is CC 87 in UTF-8.
      if (cp == 0x130) {
        out += "i\xCC\x87";
      } else {
        append_utf8(static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc_)), out);
      }
    }
    return out;
  }

  locale_t loc_ = static_cast<locale_t>(0);
};

// Excludes the surrogates 0xD800 to 0xDFFF, which have no valid UTF-8 form.
bool is_scalar(char32_t cp) { return cp < 0xD800 || (cp > 0xDFFF && cp <= 0x10FFFF); }

// Walks all of Unicode above ASCII to prove the shortcut in the folding: with two exceptions, no
// such character has an ASCII lower case. Leaving the others as they are, for example U+00C4
// instead of its lower case U+00E4, therefore cannot change a match, since the keywords are pure
// ASCII.
TEST_F(UnicodeLowerCase, OnlyKelvinAndDottedIMapToAscii) {
  for (char32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
    if (!is_scalar(cp)) continue;
    const auto lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc_));
    if (cp == 0x130 || cp == 0x212A) {
      EXPECT_LT(lower, 0x80u) << std::hex << static_cast<std::uint32_t>(cp);
    } else {
      // Asserts here, rather than expects, so that a broken mapping stops at the first character
      // instead of reporting up to a million.
      ASSERT_GE(lower, 0x80u) << std::hex << static_cast<std::uint32_t>(cp);
    }
    // Every other character is copied unchanged by our folding.
    std::string encoded;
    append_utf8(cp, encoded);
    std::string ours;
    append_lower_for_keywords(encoded, ours);
    if (cp != 0x130 && cp != 0x212A) {
      ASSERT_EQ(ours, encoded);
    }
  }
  std::string kelvin, dotted;
  append_lower_for_keywords("\xE2\x84\xAA", kelvin);
  append_lower_for_keywords("\xC4\xB0", dotted);
  EXPECT_EQ(kelvin, "k");
  EXPECT_EQ(dotted, "i\xCC\x87");
}

TEST(AsciiLowerCase, EveryByteAtEveryOffsetOfAWord) {
  // Words of eight bytes are folded at once: each ASCII byte, at each place in a word and
  // next to each neighbour class, must come out as the one-byte rule says.
  const std::string neighbours = "@A[Z`az{\x7f\x00";
  for (int c = 0; c < 0x80; ++c) {
    for (char n : neighbours) {
      for (std::size_t lead = 0; lead < 8; ++lead) {
        std::string text(lead, n);
        text += static_cast<char>(c);
        // The text is always 17 bytes long: lead neighbours, the tested byte and 16 - lead more
        // neighbours. With lead 3 that is 3 + 1 + 13, so the tested byte sits at offset 3 of the
        // first word, a full second word follows and one byte is left over.
        text.append(16 - lead, n);
        std::string expected;
        for (char b : text) expected += static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
        std::string ours;
        append_lower_for_keywords(text, ours);
        ASSERT_EQ(ours, expected) << "byte " << c << " after " << lead << " of " << int(n);
      }
    }
  }
  // A non-ASCII byte inside a word sends that word down the byte-wise path.
  std::string mixed = "ABCD\xC4\xB0" "EFGHIJKLMNOP";
  std::string ours;
  append_lower_for_keywords(mixed, ours);
  EXPECT_EQ(ours, "abcdi\xCC\x87" "efghijklmnop");
}

// Compares keyword hits, not the lowered strings: the two may differ in non-ASCII letters, which
// are folded only by the reference, but each keyword must be found in both or in neither.
TEST_F(UnicodeLowerCase, KeywordMatchesEqualFullLowerCasing) {
  const std::string_view keywords[] = {
      "list the", "show files", "ls ", "dir ", "find ", "grep ", "count files", "how many", "search for",
      "look for", "run ", "execute ", "build", "compile", "test", "who are you", "what are you", "about you",
      "your name", "your capabilities", "limitations", "fix ", "error in", "syntax", "regex", "how do i ",
      "what is the ", "what does", "help me ", "one-liner", "shorten", "simplify", "error", "exception",
      "stack trace", "crash", "bug", "failed to", "not working", "why is it", "debug", "screenshot", "image",
      "picture", "photo", "diagram", "look at this", "see attached", "see the", "review", "audit", "security",
      "performance", "analyze", "check ", "assess", "evaluate", "design", "refactor", "architecture", "improve",
      "restructure", "pattern", "new feature", "implement", "plan ", "how does", "how does this work", "where is",
      "find where", "understand", "explain", "document", "show me the"};
  // Letters of the keywords in both cases, blanks, and characters whose lower case is special.
  const std::u32string alphabet =
      U"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ  -\n\u0130\u212A\u212B\u00C4\u00DF\u03A3\u0399"
      U"\u0131\u017F\u1E9E\uFF21\U0001D400";
  std::mt19937 rng(12345);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<std::size_t> length(1, 24);
  std::size_t matches = 0;
  for (int round = 0; round < 20000; ++round) {
    std::u32string text;
    const std::size_t n = length(rng);
    for (std::size_t i = 0; i < n; ++i) text.push_back(alphabet[pick(rng)]);
    // Half of the strings carry an upper-cased keyword, its k sometimes written as the Kelvin
    // sign, its i sometimes as U+0130, so that matches and near-misses are frequent.
    if (round % 2 == 0) {
      std::u32string word;
      // Only even rounds get here, so halving the round number steps through the keywords one by
      // one and starts again after the last.
      for (char c : keywords[static_cast<std::size_t>(round / 2) % std::size(keywords)]) {
        char32_t up = static_cast<char32_t>(c >= 'a' && c <= 'z' ? c - 32 : c);
        // The Kelvin sign folds to a plain k, so the keyword must still be found.
        if (c == 'k' && rng() % 2 == 0) up = U'\u212A';
        // U+0130 folds to an i plus a combining dot, which breaks the keyword: "FIND " spelled
        // with it no longer contains "find ". Both sides have to miss it.
        if (c == 'i' && rng() % 4 == 0) up = U'\u0130';
        word.push_back(up);
      }
      // The remainder ranges from 0 to the text's size inclusive, so the word can land at the
      // front, in the middle or at the very end.
      text.insert(pick(rng) % (text.size() + 1), word);
    }
    std::string utf8;
    for (char32_t cp : text) append_utf8(cp, utf8);
    std::string ours;
    append_lower_for_keywords(utf8, ours);
    const std::string reference = reference_lower(text);
    for (std::string_view keyword : keywords) {
      const bool expected = reference.find(keyword) != std::string::npos;
      ASSERT_EQ(ours.find(keyword) != std::string::npos, expected) << keyword << " in " << utf8;
      // Adds 1 for each keyword found, so one text can count several times: "error in" also counts
      // as "error".
      matches += expected;
    }
  }
  EXPECT_GT(matches, 5000u);  // the generator does exercise matches
}

}  // namespace
}  // namespace kestorin
