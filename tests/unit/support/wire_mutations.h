#pragma once
// Random small edits to an HTTP message, drawn from the bytes that matter to its framing:
// for checking that a quick parser takes only what the general one reads alike.

#include <cstddef>
#include <random>
#include <string>

namespace kestorin::testing {

// One to three bytes replaced, inserted or removed.
inline std::string mutate_wire(std::string wire, std::mt19937& rng) {
  static const std::string alphabet = std::string(" \t\r\n:,;\"\\/\x7F\x80\xFF\x01") + "aZ09-";
  const int edits = 1 + static_cast<int>(rng() % 3);
  for (int e = 0; e < edits; ++e) {
    const std::size_t at = rng() % wire.size();
    const char c = alphabet[rng() % alphabet.size()];
    switch (rng() % 3) {
      case 0: wire[at] = c; break;
      case 1: wire.insert(wire.begin() + static_cast<std::ptrdiff_t>(at), c); break;
      default: wire.erase(at, 1); break;
    }
  }
  return wire;
}

}  // namespace kestorin::testing
