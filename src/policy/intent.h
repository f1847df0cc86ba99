#pragma once
// The request kinds the fast classifier recognises, and the result of one classification.

#include <string_view>

namespace kestorin {

enum class Intent {
  Shell,
  SimpleCode,
  Debug,
  Architecture,
  Exploration,
  Review,
  Meta,
  Vision,
  Unknown,
};

// Canonical upper-case name ("SHELL", "SIMPLE_CODE", ...): what logs print and what the
// routing configuration lists.
constexpr std::string_view intent_name(Intent intent) noexcept {
  switch (intent) {
    case Intent::Shell: return "SHELL";
    case Intent::SimpleCode: return "SIMPLE_CODE";
    case Intent::Debug: return "DEBUG";
    case Intent::Architecture: return "ARCHITECTURE";
    case Intent::Exploration: return "EXPLORATION";
    case Intent::Review: return "REVIEW";
    case Intent::Meta: return "META";
    case Intent::Vision: return "VISION";
    case Intent::Unknown: return "UNKNOWN";
  }
  return "UNKNOWN";
}

struct IntentClassification {
  Intent intent = Intent::Unknown;
  float confidence = 0.0f;
  // One of the classifier's fixed sentences; a view of it, since no request path reads it.
  std::string_view reasoning;

  bool operator==(const IntentClassification&) const = default;
};

}  // namespace kestorin
