#pragma once
// The hand-written request reader, with the same answers as parse_chat_request: kept for the
// differential fuzz target and the benchmark that decide whether it pays its way.

#include <string_view>

#include "api/chat.h"

namespace kestorin {

Result<ChatCompletionRequest, RequestParseError> parse_chat_request_scanner(std::string_view body);

}  // namespace kestorin
