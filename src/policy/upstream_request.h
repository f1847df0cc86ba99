#pragma once
// What a remote chat-completions call sends besides the body: the target URL and the
// headers. Pure, shared by the non-streaming and streaming paths.

#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "wire/headers.h"

namespace kestorin {

// "{base}/chat/completions"; the base is used as configured, a trailing slash included.
std::string chat_completions_url(std::string_view base_url);

// "Bearer <key>" when the selected upstream has its own key; else the client's value
// verbatim; else nothing.
std::optional<std::string> upstream_authorization(const UpstreamSelection& selection,
                                                  const std::optional<std::string>& client_auth);

// content-type, then authorization and user-agent when there are any. No header of the
// client's request is passed on beyond the authorization rule above.
http::HeaderList upstream_headers(const UpstreamSelection& selection,
                                  const std::optional<std::string>& client_auth);

// The local LLM gets the JSON content type only: no credentials, no user agent.
http::HeaderList local_llm_headers();

}  // namespace kestorin
