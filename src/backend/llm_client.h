#pragma once
// The local LLM client of the pipeline object: the llm settings and an HTTP client of
// its own bounded by llm.timeout_secs. Built at start-up; no request path calls it.

#include <memory>
#include <string>

#include "common/result.h"
#include "config/config.h"

namespace boost::asio {
class io_context;
}

namespace kestorin::http {
class HttpClient;
}

namespace kestorin {

class LlmClient {
 public:
  static Result<LlmClient, std::string> build(const LlmConfig& config, boost::asio::io_context& io);

  const LlmConfig& config() const noexcept { return config_; }

 private:
  LlmClient(LlmConfig config, std::shared_ptr<http::HttpClient> client)
      : config_(std::move(config)), client_(std::move(client)) {}

  LlmConfig config_;
  std::shared_ptr<http::HttpClient> client_;
};

}  // namespace kestorin
