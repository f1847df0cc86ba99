#pragma once
// Settings for processing stages that no request path calls yet, built at start-up
// from the configuration and held by the application state.

#include <string>

#include "common/result.h"
#include "config/config.h"
#include "backend/llm_client.h"

namespace kestorin {

struct IntentClassifier {
  LlmClient llm;
  RoutingConfig routing;
};

struct Pipeline {
  Config config;
  IntentClassifier intent_classifier;
  ImagePipelineConfig image_pipeline;
  ToolExecutionConfig tool_execution;
  TextCompressionConfig text_compression;

  // Fails only when the LLM client's HTTP client cannot be built.
  static Result<Pipeline, std::string> build(const Config& config, boost::asio::io_context& io);
};

}  // namespace kestorin
