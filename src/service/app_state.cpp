#include "service/app_state.h"

namespace kestorin {

Result<AppState, std::string> AppState::clone() const {
  auto pipeline_copy = Pipeline::build(config, *io);
  if (!pipeline_copy) return Unexpected(pipeline_copy.error());
  return AppState{config, std::move(*pipeline_copy), client, requests_processed, stats, executor, io};
}

}  // namespace kestorin
