// Query decoding: any query text gives the fields or a 400 answer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/http/query.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tolvek::decode_query_fields(text, {"path", "name"});
  return 0;
}
