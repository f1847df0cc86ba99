#pragma once
// Bytes shown as text in a log line: well-formed UTF-8 is kept, every maximal
// ill-formed subsequence becomes one U+FFFD.

#include <string>
#include <string_view>

namespace kestorin {

std::string utf8_lossy(std::string_view bytes);

}  // namespace kestorin
