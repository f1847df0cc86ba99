/*
 * Builds an LlmClient from the llm settings: the configured seconds become the HTTP client's total
 * time-out, and a failure to create that client is passed on as its error text.
 */
#include "backend/llm_client.h"

#include <chrono>

#include "backend/client.h"

namespace kestorin {

Result<LlmClient, std::string> LlmClient::build(const LlmConfig& config, boost::asio::io_context& io) {
  http::ClientOptions options;
  options.total_timeout = http::timeout_from_secs(config.timeout_secs);
  auto client = http::HttpClient::create(io, options);
  if (!client) return Unexpected(client.error());
  return LlmClient(config, std::move(*client));
}

}  // namespace kestorin
