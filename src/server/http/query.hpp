#pragma once

#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "server/http/http_message.hpp"

namespace tolvek {

/// Decodes an application/x-www-form-urlencoded query as browsers do ("+" is a space, percent
/// escapes decoded, a "%" that starts no escape kept as it is, invalid UTF-8 replaced) and
/// returns the `fields`, each required exactly once; other keys are ignored. Otherwise the
/// rejection answer: 400, plain text "Failed to deserialize query string: " and the problem
/// (missing field `path`, duplicate field `path`), without security headers.
std::expected<std::map<std::string, std::string, std::less<>>, HttpResponse> decode_query_fields(
    std::optional<std::string_view> query, std::initializer_list<std::string_view> fields);

}  // namespace tolvek
