#pragma once
// Header lists in wire order; repeated names stay separate entries.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestorin::http {

using Header = std::pair<std::string, std::string>;
using HeaderList = std::vector<Header>;

// First value of a header, name compared ignoring ASCII case.
inline const std::string* find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (k.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < k.size() && same; ++i) {
      char a = k[i], b = name[i];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
      same = a == b;
    }
    if (same) return &v;
  }
  return nullptr;
}

}  // namespace kestorin::http
