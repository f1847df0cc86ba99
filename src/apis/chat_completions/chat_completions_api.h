#pragma once
// Chat-completions as a row of the table of APIs: the canonical one. Its records, their reader
// and writer are api/'s, since the plan works on them; its upstream's URL and headers are
// policy/upstream_request's and its usage policy/completion_usage's and policy/sse_scanner's.
// It translates to nothing: it is what the other APIs translate to.

#include "apis/api_spec.h"

namespace kestorin {

extern const ApiSpec chat_completions_api;

}  // namespace kestorin
