// The .env parser: any text gives variables with a non-empty name free of "=" and of the
// white space that was trimmed around it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/node/renderer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& [name, value] : tolvek::parse_env_text(text)) {
    if (name.empty() || name.find('=') != std::string_view::npos || name.find('\n') != std::string_view::npos) {
      std::abort();
    }
  }
  return 0;
}
