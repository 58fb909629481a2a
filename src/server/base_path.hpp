#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "server/http/http_message.hpp"

namespace tolvek {

/// The prefix the whole application is served under, from TOLVEK_BASE_PATH: "" when the variable
/// is unset or empty, else the value when it is one or more segments of letters, digits and
/// "-._~", each after a single "/" ("/app", "/shop/v2"). Fails with "TOLVEK_BASE_PATH must look
/// like \"/app\": a \"/\" before each segment, no \"/\" at the end, and only letters, digits and
/// -._~ in segments (no \".\" or \"..\" segment), not \"{value}\"".
std::expected<std::string, std::string> base_path_setting();

/// `request` as the application sees it when the server is mounted under `base` (non-empty):
/// its target without the prefix ("/app" and "/app/" are "/", "/app/x?y" is "/x?y", an
/// absolute-form target becomes its path and query) and `base_path` set to `base`. Nothing when
/// the path lies outside the prefix ("/", "/apple", "/other/app").
std::optional<HttpRequest> enter_base_path(std::string_view base, HttpRequest request);

/// `address` as the browser must request it: `base` in front of an absolute path of this site
/// ("/x", not "//host/x"); any other address unchanged.
std::string mounted_address(std::string_view base, std::string_view address);

/// The script that tells the browser's runtime the base path
/// ("<script>globalThis.__TOLVEK_BASE_PATH__ = \"/app\";</script>"), or "" when `base` is empty.
std::string base_path_script(std::string_view base);

/// `element` (a "<script>\n" element) setting `globalThis.__TOLVEK_BASE_PATH__` to `base` first;
/// `element` unchanged when `base` is empty or `element` starts otherwise.
std::string with_base_path_global(std::string_view element, std::string_view base);

}  // namespace tolvek
