/*
 * Guesses the intent of a conversation from its latest user message by plain substring search,
 * without calling a model. The message text is lower-cased into one buffer, and the keyword groups
 * are tried in a fixed order until one matches. The matching group supplies the intent, a fixed
 * confidence and the reason; when there is no usable message or no match, the result is Unknown
 * with a low confidence.
 */
#include "intent/fast_classifier.h"


namespace kestorin {
namespace {

// The views and the span own nothing, so they must refer to data with static storage, as the
// arrays and literals below do.
struct KeywordGroup {
  Intent intent;
  float confidence;
  std::string_view reasoning;
  std::span<const std::string_view> keywords;
};

// Keywords in all groups must be lower case, since they are compared with lower-cased text. They
// match anywhere, even inside a word; a trailing space demands that a space follows, so `ls ` does
// not match a message that ends in `ls`.
constexpr std::string_view kShell[] = {"list the", "show files", "ls ", "dir ", "find ", "grep ", "count files",
                                       "how many", "search for", "look for", "run ", "execute ", "build", "compile",
                                       "test"};
constexpr std::string_view kMeta[] = {"who are you", "what are you", "about you", "your name", "your capabilities",
                                      "limitations"};
// `error in` is tried here before the plain `error` of the debug group: "error in main" becomes
// SimpleCode, "an error occurred" becomes Debug.
constexpr std::string_view kSimpleCode[] = {"fix ", "error in", "syntax", "regex", "how do i ", "what is the ",
                                            "what does", "help me ", "one-liner", "shorten", "simplify"};
constexpr std::string_view kDebug[] = {"error", "exception", "stack trace", "crash", "bug", "failed to",
                                       "not working", "why is it", "debug"};
constexpr std::string_view kVision[] = {"screenshot", "image", "picture", "photo", "diagram", "look at this",
                                        "see attached", "see the"};
constexpr std::string_view kReview[] = {"review", "audit", "security", "performance", "analyze", "check ",
                                        "assess", "evaluate"};
constexpr std::string_view kArchitecture[] = {"design", "refactor", "architecture", "improve", "restructure",
                                              "pattern", "new feature", "implement", "plan "};
constexpr std::string_view kExploration[] = {"how does", "how does this work", "where is", "find where",
                                             "understand", "explain", "document", "show me the"};

// Order matters: the first group with a matching keyword decides.
constexpr KeywordGroup kGroups[] = {
    {Intent::Shell, 0.8f, "Matched shell-related keywords", kShell},
    {Intent::Meta, 0.9f, "Matched meta-question keywords", kMeta},
    {Intent::SimpleCode, 0.7f, "Matched simple code keywords", kSimpleCode},
    {Intent::Debug, 0.75f, "Matched debug/error keywords", kDebug},
    {Intent::Vision, 0.8f, "Matched vision-related keywords", kVision},
    {Intent::Review, 0.7f, "Matched review/analysis keywords", kReview},
    {Intent::Architecture, 0.7f, "Matched architecture/design keywords", kArchitecture},
    {Intent::Exploration, 0.7f, "Matched exploration/understanding keywords", kExploration},
};

// 0.3 lies below the confidence of every keyword group, the lowest of which is 0.7.
IntentClassification unknown(std::string_view reasoning) {
  return IntentClassification{Intent::Unknown, 0.3f, std::string(reasoning)};
}

}  // namespace

// Appends to `out` without clearing it, which lets the caller join several parts. ASCII letters
// are lowered, and so are the two other characters whose lower case contains an ASCII letter; all
// remaining bytes are copied, so `É` keeps its case.
void append_lower_for_keywords(std::string_view text, std::string& out) {
  // An estimate, not a limit: U+0130 grows from two bytes to three.
  out.reserve(out.size() + text.size());
  // Unsigned bytes are needed for the comparisons below; where char is signed, a byte such as 0xE2
  // would be negative and pass as ASCII.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
      ++p;
    } else if (c == 0xE2 && end - p >= 3 && p[1] == 0x84 && p[2] == 0xAA) {  // U+212A
      out.push_back('k');
      p += 3;
    } else if (c == 0xC4 && end - p >= 2 && p[1] == 0xB0) {  // U+0130
      // An `i` followed by the combining dot U+0307, so a word starting with this letter does not
      // match a keyword starting with a plain `i`.
      out += "i\xCC\x87";
      p += 2;
    } else {
      // Also takes multi-byte sequences cut off at the end of the text, which the length checks
      // above keep from being read past it.
      out.push_back(static_cast<char>(c));
      ++p;
    }
  }
}

IntentClassification FastClassifier::classify_fast(std::span<const ChatMessage> messages) {
  const ChatMessage* latest_user = nullptr;
  // Searched from the back. If the message found is empty, older user messages are not tried.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == MessageRole::User) {
      latest_user = &*it;
      break;
    }
  }
  if (latest_user == nullptr) return unknown("No user message found");

  // The lower-cased text parts joined by line feeds, built once for all keyword tests.
  const MessageContent& content = latest_user->content;
  std::string lowered;
  switch (content.kind) {
    case MessageContent::Kind::Text:
      if (content.text.empty()) return unknown("No user message found");
      append_lower_for_keywords(content.text, lowered);
      break;
    case MessageContent::Kind::Parts: {
      // A list of image parts only is not empty: it goes on to the keyword tests.
      if (content.parts.empty()) return unknown("No user message found");
      bool first = true;
      for (const auto& part : content.parts) {
        const std::string* t = part.text_if();
        if (t == nullptr) continue;
        // The line feed keeps a keyword from matching across two parts, as no keyword contains
        // one. The flag, unlike a test for an empty buffer, also counts a first part whose text is
        // empty.
        if (!first) lowered.push_back('\n');
        first = false;
        append_lower_for_keywords(*t, lowered);
      }
      break;
    }
    case MessageContent::Kind::Null:
    case MessageContent::Kind::Absent:
      return unknown("No user message found");
  }

  const std::string_view haystack(lowered);
  for (const auto& group : kGroups) {
    for (std::string_view keyword : group.keywords) {
      // The first hit decides; further matches neither raise the confidence nor compete with it.
      if (haystack.find(keyword) != std::string_view::npos) {
        return IntentClassification{group.intent, group.confidence, std::string(group.reasoning)};
      }
    }
  }
  return unknown("No patterns matched, using default");
}

}  // namespace kestorin
