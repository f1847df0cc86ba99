#pragma once
// The Messages API as a row of the table of APIs: its clients (POST /v1/messages and
// count_tokens, keys in x-api-key, errors in its own shape, pings while a translated stream
// waits) and its upstreams (`api: messages`), from the pieces beside this file.

#include "apis/api_spec.h"

namespace kestorin {

extern const ApiSpec messages_api;

}  // namespace kestorin
