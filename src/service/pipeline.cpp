/*
 * Builds the LLM client first, then bundles it with copies of the configuration's sections; a
 * client error ends the build.
 */
#include "service/pipeline.h"

namespace kestorin {

Result<Pipeline, std::string> Pipeline::build(const Config& config, boost::asio::io_context& io) {
  auto llm = LlmClient::build(config.llm, io);
  if (!llm) return Unexpected(llm.error());
  return Pipeline{config, IntentClassifier{std::move(*llm), config.routing}, config.image_pipeline,
                  config.tool_execution, config.text_compression};
}

}  // namespace kestorin
