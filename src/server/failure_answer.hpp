#pragma once

#include <string>
#include <string_view>

#include "diagnostics/error.hpp"
#include "server/server_config.hpp"

namespace tolvek {

/// Whether the answer to a failed request shows the error itself (message, stack, code frames,
/// file paths): always in development; in production only when TOLVEK_EXPOSE_ERRORS is "1".
/// The setting is read on each call, since failures are rare.
bool errors_exposed(const ServerConfig& config);

/// A fresh error id: 8 random lower-case hexadecimal digits.
std::string new_error_id();

/// "Internal Server Error (id {id})": what a visitor sees in place of a hidden error.
std::string hidden_error_text(std::string_view id);

/// The text to put in the answer to the request `method` `path` that failed with `error`,
/// with the failure logged once. Exposed (`errors_exposed`): the error's own text, logged by
/// `log_request_failure`. Hidden: `hidden_error_text` of a fresh id, the whole error logged by
/// `log_hidden_request_failure` under the same id, so that the id a visitor reports leads to
/// the cause. The caller keeps the status and content type of the answer the text goes into.
std::string failure_text(const ServerConfig& config, std::string_view method, std::string_view path,
                         unsigned status, const TolvekError& error);

}  // namespace tolvek
