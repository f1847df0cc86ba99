#pragma once
// Picks, of per-io_context state, the entry of the context a caller runs on.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/context_as.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

namespace kestorin::http::detail {

// The entry of `lanes` (never empty) whose context is the one `ex` runs on, so the work stays
// on the caller's thread; anyone else gets the first. `context_of` names an entry's context.
template <class Lanes, class ContextOf>
const auto& lane_for(const Lanes& lanes, const boost::asio::any_io_executor& ex, ContextOf context_of) {
  if (lanes.size() > 1) {
    const boost::asio::execution_context* context =
        &boost::asio::query(ex, boost::asio::execution::context_as<boost::asio::execution_context&>);
    for (const auto& lane : lanes) {
      if (context_of(lane) == context) return lane;
    }
  }
  return lanes.front();
}

}  // namespace kestorin::http::detail
