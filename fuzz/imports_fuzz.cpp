// The import-line scanner on arbitrary module text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "graph/imports.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tolvek::import_specifiers(text);
  (void)tolvek::quoted_value(text);
  return 0;
}
