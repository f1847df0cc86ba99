#pragma once
// A peer's text shown bare in a log line: it must stay on that one line and must not
// steer the terminal, whatever bytes the peer sent.

#include <string>
#include <string_view>

namespace kestorin {

// `text` (valid UTF-8, e.g. from utf8_lossy) with every control character escaped as
// debug_quote escapes it: \n, \r, \t, \0, else \u{hex}. That covers C0, DEL, C1 (U+0080
// to U+009F) and the Unicode line and paragraph separators; everything else is kept.
std::string escape_controls(std::string_view text);

}  // namespace kestorin
