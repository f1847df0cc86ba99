#pragma once
// Header lists in wire order; repeated names stay separate entries.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/ascii.h"

namespace kestorin::http {

using Header = std::pair<std::string, std::string>;
using HeaderList = std::vector<Header>;

// Room reserved for a parsed head's fields: a typical head fits without the list regrowing.
inline constexpr std::size_t kTypicalHeadFields = 16;

// First value of a header, name compared ignoring ASCII case.
inline const std::string* find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (iequals_ascii(k, name)) return &v;
  return nullptr;
}

}  // namespace kestorin::http
