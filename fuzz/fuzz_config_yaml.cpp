// Any document either loads or fails with an error; never a crash, hang or leak.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "apis/table.h"
#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = kestorin::Config::from_yaml(text, kestorin::api_names());
  if (config) {
    // Resolution must cope with whatever the document held.
    (void)config->resolve_upstream("gpt-4o", std::string("k"));
    (void)config->resolve_upstream("", std::nullopt);
  } else {
    (void)config.error().debug();
  }
  return 0;
}
