#include "common/utf8_lossy.h"

#include <cstddef>

namespace kestorin {
namespace {

// Allowed range of the second byte after a lead byte; the later ones are 0x80..0xBF.
struct Lead {
  std::size_t length;  // 0: not a lead byte
  unsigned char lo, hi;
};

Lead lead_of(unsigned char c) noexcept {
  if (c >= 0xC2 && c <= 0xDF) return {2, 0x80, 0xBF};
  if (c == 0xE0) return {3, 0xA0, 0xBF};
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return {3, 0x80, 0xBF};
  if (c == 0xED) return {3, 0x80, 0x9F};
  if (c == 0xF0) return {4, 0x90, 0xBF};
  if (c >= 0xF1 && c <= 0xF3) return {4, 0x80, 0xBF};
  if (c == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    if (*p < 0x80) {
      out.push_back(static_cast<char>(*p++));
      continue;
    }
    const Lead lead = lead_of(*p);
    // Count how far the sequence stays well formed: all of it, or a maximal subpart.
    std::size_t good = lead.length == 0 ? 0 : 1;
    if (good == 1 && p + 1 < end && p[1] >= lead.lo && p[1] <= lead.hi) {
      good = 2;
      while (good < lead.length && p + good < end && (p[good] & 0xC0) == 0x80) ++good;
    }
    if (lead.length != 0 && good == lead.length) {
      out.append(reinterpret_cast<const char*>(p), good);
    } else {
      out += kReplacement;
      if (good == 0) good = 1;
    }
    p += good;
  }
  return out;
}

}  // namespace kestorin
