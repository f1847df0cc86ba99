#include "server/chat_handler.h"

namespace kestorin {

// Forwarding is not wired yet: refuse plainly rather than pretend.
boost::asio::awaitable<Result<server::Response, Error>> chat_completions_handler(
    AppStatePtr, http::HeaderList, ChatCompletionRequest) {
  co_return Unexpected(Error::upstream("Chat completions are not supported yet"));
}

}  // namespace kestorin
