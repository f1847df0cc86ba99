#include "common/utf8_lossy.h"

#include "common/utf8.h"

namespace kestorin {

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  for (;;) {
    const char* bad = utf8::find_invalid(p, end);
    out.append(p, bad);
    if (bad == end) break;
    out += kReplacement;
    // The maximal ill-formed subpart goes as one; a byte that begins nothing goes alone.
    const auto prefix = utf8::well_formed_prefix(reinterpret_cast<const unsigned char*>(bad),
                                                 reinterpret_cast<const unsigned char*>(end));
    p = bad + (prefix.good == 0 ? 1 : prefix.good);
  }
  return out;
}

}  // namespace kestorin
