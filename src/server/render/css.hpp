#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/error.hpp"
#include "server/http/async.hpp"

namespace tolvek {

/// Every regular file under `app_dir` whose extension is exactly "css" (case-sensitive), in
/// the order a depth-first walk in directory listing order meets them (a subdirectory's files
/// where the subdirectory is listed). Symbolic links are not followed; unreadable directories
/// are skipped.
std::vector<std::filesystem::path> css_files(const std::filesystem::path& app_dir);

/// True when the style sheet imports Tailwind CSS: it contains `@import "tailwindcss"` or
/// `@import 'tailwindcss'`.
bool imports_tailwind(std::string_view css);

/// The Tailwind CSS compiler: the first regular file among <root>/node_modules/.bin/tailwindcss
/// and <working directory>/node_modules/.bin/tailwindcss. Nothing when neither exists.
std::optional<std::filesystem::path> find_tailwind_cli(const std::filesystem::path& root);

/// The compiled CSS of `css_file`: the compiler run directly (no project environment) in
/// `root` with "-i", the file's path relative to `root` (unchanged when it lies elsewhere) and
/// "--minify". Fails with TOL1401 (no compiler), the `Io` error "Failed to run Tailwind CSS
/// CLI", TOL1400 (non-zero exit; the explanation is its trimmed standard error) or a `Message`
/// error when its output is not UTF-8.
Async<std::expected<std::string, TolvekError>> compile_tailwind(std::filesystem::path root,
                                                                std::filesystem::path css_file);

/// The page's style sheet: every CSS file of `app_dir` in walk order, each followed by one line
/// feed, those importing Tailwind CSS compiled first. Fails with the first read or compiler
/// error (a file that is not UTF-8 fails like an unreadable one).
Async<std::expected<std::string, TolvekError>> collect_css(std::filesystem::path root,
                                                           std::filesystem::path app_dir);

}  // namespace tolvek
