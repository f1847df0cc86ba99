#pragma once
// Picks, of per-io_context state, the entry of the context the calling thread runs.

#include <boost/asio/io_context.hpp>

namespace kestorin::http::detail {

// The entry of `lanes` (never empty) whose io_context the calling thread is running, so the
// work stays on that thread; any other caller gets the first. `io_of` names an entry's context.
template <class Lanes, class IoOf>
const auto& lane_here(const Lanes& lanes, IoOf io_of) {
  if (lanes.size() > 1) {
    for (const auto& lane : lanes) {
      if (io_of(lane)->get_executor().running_in_this_thread()) return lane;
    }
  }
  return lanes.front();
}

}  // namespace kestorin::http::detail
