#include "apis/table.h"

#include <array>
#include <string_view>

#include "apis/chat_completions/chat_completions_api.h"
#include "apis/messages/messages_api.h"

namespace kestorin {

namespace {

// A new API is a folder of its own and a row here.
constexpr std::array<const ApiSpec*, 2> kTable{
    &chat_completions_api,
    &messages_api,
};

}  // namespace

std::span<const ApiSpec* const> api_table() noexcept { return kTable; }

const ApiSpec& api_of(WireApi api) noexcept { return *kTable[static_cast<std::size_t>(api)]; }

WireApi row_of(const ApiSpec& api) noexcept {
  std::size_t row = 0;
  while (row + 1 < kTable.size() && kTable[row] != &api) ++row;
  return static_cast<WireApi>(row);
}

const ApiSpec& canonical_api() noexcept { return *kTable[0]; }

ApiNames api_names() noexcept {
  static const std::array<std::string_view, kTable.size()> names = [] {
    std::array<std::string_view, kTable.size()> out;
    for (std::size_t i = 0; i < kTable.size(); ++i) out[i] = kTable[i]->name;
    return out;
  }();
  return names;
}

}  // namespace kestorin
