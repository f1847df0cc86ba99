#include "server/streaming.h"

namespace kestorin {

// Streaming answers are not relayed yet: say so plainly rather than pretend.
boost::asio::awaitable<Result<server::Response, Error>> stream_chat_completions(
    AppStatePtr, ChatCompletionRequest, std::optional<std::string>) {
  co_return Unexpected(Error::upstream("Streaming responses are not supported yet"));
}

}  // namespace kestorin
