// The strict readers of renderer records (pages and API routes, client bundles) on any stdout.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/node/client_bundle.hpp"
#include "server/node/renderer_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tolvek::read_renderer_record(text);
  if (auto response = tolvek::read_response_record(text)) (void)tolvek::record_response(200, *response);
  (void)tolvek::read_client_result(text);
  return 0;
}
