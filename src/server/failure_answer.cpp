#include "server/failure_answer.hpp"

#include <cstdint>
#include <cstdlib>
#include <random>

#include <fmt/format.h>

#include "server/request_log.hpp"

namespace tolvek {

bool errors_exposed(const ServerConfig& config) {
  if (config.is_dev) return true;
  const char* setting = std::getenv("TOLVEK_EXPOSE_ERRORS");
  return setting != nullptr && std::string_view(setting) == "1";
}

std::string new_error_id() {
  // Straight from the system's randomness, so that one id tells nothing of the next; failures
  // are rare enough for its cost. One device per thread needs no lock.
  thread_local std::random_device device;
  return fmt::format("{:08x}", static_cast<std::uint32_t>(device()));
}

std::string hidden_error_text(std::string_view id) { return fmt::format("Internal Server Error (id {})", id); }

std::string failure_text(const ServerConfig& config, std::string_view method, std::string_view path,
                         unsigned status, const TolvekError& error) {
  if (errors_exposed(config)) {
    log_request_failure(method, path, status, error);
    return error.text();
  }
  const std::string id = new_error_id();
  log_hidden_request_failure(method, path, status, id, error);
  return hidden_error_text(id);
}

}  // namespace tolvek
