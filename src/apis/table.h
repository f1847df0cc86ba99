#pragma once
// The one table of wire APIs: a row per API, each described in its own folder (an ApiSpec).
// From it come the routes the server serves, the spellings an upstream's `api` may take, and
// what every pair of client and upstream API does (apis/bridge.h). Row 0 is chat-completions,
// the canonical API and the default.

#include <span>

#include "apis/api_spec.h"
#include "config/config.h"

namespace kestorin {

std::span<const ApiSpec* const> api_table() noexcept;

// The row an upstream's configuration names, and back.
const ApiSpec& api_of(WireApi api) noexcept;
WireApi row_of(const ApiSpec& api) noexcept;

// Row 0: what the plan and the local LLM speak.
const ApiSpec& canonical_api() noexcept;

// Each row's name, in the table's order: what Config::load is given.
ApiNames api_names() noexcept;

}  // namespace kestorin
