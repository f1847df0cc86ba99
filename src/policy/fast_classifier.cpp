#include "policy/fast_classifier.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>


namespace kestorin {
namespace {

struct KeywordGroup {
  Intent intent;
  float confidence;
  std::string_view reasoning;
  std::span<const std::string_view> keywords;
};

constexpr std::string_view kShell[] = {"list the", "show files", "ls ", "dir ", "find ", "grep ", "count files",
                                       "how many", "search for", "look for", "run ", "execute ", "build", "compile",
                                       "test"};
constexpr std::string_view kMeta[] = {"who are you", "what are you", "about you", "your name", "your capabilities",
                                      "limitations"};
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

constexpr std::size_t kGroupCount = std::size(kGroups);

constexpr std::size_t keyword_count() {
  std::size_t n = 0;
  for (const auto& g : kGroups) n += g.keywords.size();
  return n;
}
// Bucket numbers are stored in one byte; there are never more pairs than twice the keywords.
static_assert(2 * keyword_count() < 256);

// All keywords bucketed by byte pairs, so that one pass over the text finds the earliest
// group with a match instead of one pass per keyword. Every keyword is at least three bytes
// long, so each occurrence puts either its first pair (when it starts at an even offset) or
// its second pair (odd offset) at an even offset of the text: the pass looks at every other
// position only, each keyword filed under both pairs. A pair's bucket is checked further only
// when the byte after it (for first pairs) or before it (for second pairs) can belong.
class KeywordIndex {
 public:
  KeywordIndex() {
    std::vector<Entry> all;
    for (std::size_t g = 0; g < kGroupCount; ++g) {
      for (std::string_view k : kGroups[g].keywords) {
        for (std::uint32_t offset = 0; offset < 2; ++offset) {
          Entry e{k, static_cast<std::uint32_t>(g), offset, 0, 0};
          const std::size_t head_len = std::min<std::size_t>(4, k.size());
          std::memcpy(&e.head, k.data(), head_len);
          std::memset(&e.head_mask, 0xFF, head_len);
          all.push_back(e);
        }
      }
    }
    // Bucket by pair; within a bucket, group order (a stable sort keeps the table's).
    std::stable_sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) {
      const auto pa = pair_of(a), pb = pair_of(b);
      return pa != pb ? pa < pb : a.group < b.group;
    });
    entries_ = std::move(all);
    for (std::size_t i = 0; i < entries_.size();) {
      const std::uint16_t pair = pair_of(entries_[i]);
      std::size_t j = i;
      while (j < entries_.size() && pair_of(entries_[j]) == pair) ++j;
      Bucket bucket{static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(j), {}, {}};
      for (std::size_t k = i; k < j; ++k) {
        const Entry& e = entries_[k];
        if (e.offset == 0) {
          bucket.after.add(static_cast<unsigned char>(e.keyword[2]));
        } else {
          bucket.before.add(static_cast<unsigned char>(e.keyword[0]));
        }
      }
      buckets_.push_back(bucket);
      bucket_of_[pair] = static_cast<std::uint8_t>(buckets_.size());
      i = j;
    }
  }

  // Index of the first group (in table order) that has a keyword anywhere in `text`.
  std::size_t first_matching_group(std::string_view text) const {
    std::size_t best = kGroupCount;
    const auto* t = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i + 1 < n; i += 2) {
      const std::uint8_t b = bucket_of_[t[i] | (t[i + 1] << 8)];
      if (b == 0) continue;
      const Bucket& bucket = buckets_[b - 1];
      // Common letter pairs begin or continue some keyword; the byte beside rules most out.
      const bool after = i + 2 < n && bucket.after.has(t[i + 2]);
      const bool before = i > 0 && bucket.before.has(t[i - 1]);
      if (!after && !before) continue;
      for (std::size_t k = bucket.begin; k < bucket.end; ++k) {
        const Entry& e = entries_[k];
        if (e.group >= best) break;  // a bucket is in group order
        if (e.offset == 0 ? !after : !before) continue;
        const std::size_t start = i - e.offset;
        if (e.keyword.size() > n - start) continue;
        // The first four bytes (three for a three-byte keyword) are compared as one word
        // before any byte-wise comparison.
        std::uint32_t word = 0;
        if (n - start >= 4) {
          std::memcpy(&word, t + start, 4);
        } else {
          std::memcpy(&word, t + start, n - start);
        }
        if ((word & e.head_mask) != e.head) continue;
        if (e.keyword.size() <= 4 ||
            std::memcmp(t + start + 4, e.keyword.data() + 4, e.keyword.size() - 4) == 0) {
          best = e.group;
          if (best == 0) return 0;
          break;
        }
      }
    }
    return best;
  }

 private:
  struct Entry {
    std::string_view keyword;
    std::uint32_t group;
    std::uint32_t offset;     // 0: filed under its first pair, 1: under its second
    std::uint32_t head;       // first bytes of the keyword, in memory order
    std::uint32_t head_mask;  // which bytes of `head` count
  };
  struct ByteSet {
    std::array<std::uint64_t, 4> bits{};
    void add(unsigned char c) { bits[c / 64] |= std::uint64_t{1} << (c % 64); }
    bool has(unsigned char c) const { return (bits[c / 64] >> (c % 64)) & 1; }
  };
  struct Bucket {
    std::uint16_t begin, end;  // its range in entries_
    ByteSet after;             // third bytes of the keywords filed under their first pair
    ByteSet before;            // first bytes of those filed under their second pair
  };

  static std::uint16_t pair_of(const Entry& e) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(e.keyword[e.offset]) |
                                      (static_cast<unsigned char>(e.keyword[e.offset + 1]) << 8));
  }

  // By the two bytes at a position: 0 when no keyword has them as its first or second pair,
  // else the bucket's index plus one. Text touches only a few of its cache lines.
  std::array<std::uint8_t, 65536> bucket_of_{};
  std::vector<Bucket> buckets_;
  std::vector<Entry> entries_;
};

const KeywordIndex& keyword_index() {
  static const KeywordIndex index;
  return index;
}

IntentClassification unknown(std::string_view reasoning) {
  return IntentClassification{Intent::Unknown, 0.3f, reasoning};
}

}  // namespace

void append_lower_for_keywords(std::string_view text, std::string& out) {
  // U+0130 grows from two bytes to three; nothing else grows.
  const std::size_t start = out.size();
  out.resize(start + text.size() + text.size() / 2);
  char* w = out.data() + start;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  while (p < end) {
    // Eight ASCII bytes at a time: a high bit in a byte is set where it lies in 'A'..'Z',
    // and that bit shifted down two places is the 0x20 that lower-cases it.
    if (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if ((word & kHigh) == 0) {
        const std::uint64_t at_least_a = word + (0x80 - 'A') * kOnes;
        const std::uint64_t above_z = word + (0x7F - 'Z') * kOnes;
        word |= ((at_least_a ^ above_z) & kHigh) >> 2;
        std::memcpy(w, &word, 8);
        w += 8;
        p += 8;
        continue;
      }
    }
    const unsigned char c = *p;
    if (c < 0x80) {
      *w++ = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      ++p;
    } else if (c == 0xE2 && end - p >= 3 && p[1] == 0x84 && p[2] == 0xAA) {  // U+212A
      *w++ = 'k';
      p += 3;
    } else if (c == 0xC4 && end - p >= 2 && p[1] == 0xB0) {  // U+0130
      *w++ = 'i';
      *w++ = static_cast<char>(0xCC);
      *w++ = static_cast<char>(0x87);
      p += 2;
    } else {
      *w++ = static_cast<char>(c);
      ++p;
    }
  }
  out.resize(static_cast<std::size_t>(w - out.data()));
}

IntentClassification FastClassifier::classify_fast(std::span<const ChatMessage> messages) {
  const ChatMessage* latest_user = nullptr;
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
      if (content.text().empty()) return unknown("No user message found");
      append_lower_for_keywords(content.text(), lowered);
      break;
    case MessageContent::Kind::Parts: {
      // A list of image parts only is not empty: it goes on to the keyword tests.
      if (content.parts.empty()) return unknown("No user message found");
      bool first = true;
      for (const auto& part : content.parts) {
        const std::string* t = part.text_if();
        if (t == nullptr) continue;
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

  const std::size_t group = keyword_index().first_matching_group(lowered);
  if (group < kGroupCount) {
    const KeywordGroup& g = kGroups[group];
    return IntentClassification{g.intent, g.confidence, g.reasoning};
  }
  return unknown("No patterns matched, using default");
}

}  // namespace kestorin
