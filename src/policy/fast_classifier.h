#pragma once
// Keyword classification of the latest user message: fixed lists tested in a fixed order,
// no model call, no configuration.

#include <span>
#include <string>
#include <string_view>

#include "api/chat.h"
#include "policy/intent.h"

namespace kestorin {

struct FastClassifier {
  static IntentClassification classify_fast(std::span<const ChatMessage> messages);
};

// Appends `text` lower-cased for keyword matching. ASCII letters are folded, and so are the
// only two characters whose full Unicode lower-case mapping contains ASCII: U+212A KELVIN
// SIGN -> "k" and U+0130 -> "i" U+0307. Every other character is copied unchanged; its full
// lower-case form is non-ASCII as well, so an ASCII keyword matches exactly as it would after
// full Unicode lower-casing.
void append_lower_for_keywords(std::string_view text, std::string& out);

}  // namespace kestorin
