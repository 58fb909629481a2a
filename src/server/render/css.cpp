#include "server/render/css.hpp"

#include <functional>
#include <map>

#include <fmt/format.h>

#include "server/render/process_runner.hpp"
#include "server/render/renderer.hpp"
#include "support/files.hpp"
#include "support/utf8.hpp"
#include "support/walk.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;

Diagnostic tailwind_not_found(const fs::path& css_file) {
  return Diagnostic::new_("TOL1401", "Tailwind CSS CLI was not found")
      .explain("A CSS file imports `tailwindcss`, but Tolvek could not find `@tailwindcss/cli` in node_modules.")
      .at_file(css_file)
      .suggest("Install Tailwind support with `pnpm add tailwindcss && pnpm add -D @tailwindcss/cli`.");
}

Diagnostic tailwind_failed(const fs::path& css_file, std::string_view stderr_text) {
  return Diagnostic::new_("TOL1400", "Tailwind CSS compilation failed")
      .explain(std::string(trim_white_space(stderr_text)))
      .at_file(css_file)
      .suggest("Check Tailwind directives, content sources, and installed Tailwind package versions.");
}

// The UTF-8 decoder's account of an ill-formed sequence: where it starts and how many bytes
// of it were read, or that the text ended inside a character.
std::string utf8_error_text(const Utf8Fault& fault) {
  if (fault.incomplete) return fmt::format("incomplete utf-8 byte sequence from index {}", fault.index);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", fault.length, fault.index);
}

}  // namespace

std::vector<fs::path> css_files(const fs::path& app_dir) {
  // The walker hands over each readable directory's whole listing; the files are then taken
  // depth first in listing order, so a subdirectory's style sheets come exactly where the
  // subdirectory is listed (before the files listed after it), as a recursive walk meets them.
  std::map<fs::path, std::vector<DirEntry>> listings;
  walk_directories(app_dir, [&](const fs::path& dir, std::span<const std::string>,
                                std::span<const DirEntry> entries) {
    listings.emplace(dir, std::vector<DirEntry>(entries.begin(), entries.end()));
  });
  std::vector<fs::path> files;
  const std::function<void(const fs::path&)> collect = [&](const fs::path& dir) {
    const auto listing = listings.find(dir);
    if (listing == listings.end()) return;  // a directory that could not be read
    for (const DirEntry& entry : listing->second) {
      if (entry.type == EntryType::Directory) {
        collect(dir / entry.name);
      } else if (entry.type == EntryType::File && fs::path(entry.name).extension() == ".css") {
        files.push_back(dir / entry.name);
      }
    }
  };
  collect(app_dir);
  return files;
}

bool imports_tailwind(std::string_view css) {
  return css.find("@import \"tailwindcss\"") != std::string_view::npos ||
         css.find("@import 'tailwindcss'") != std::string_view::npos;
}

std::optional<fs::path> find_tailwind_cli(const fs::path& root) {
  constexpr std::string_view kCompiler = "node_modules/.bin/tailwindcss";
  std::vector<fs::path> candidates{root / kCompiler};
  std::error_code ec;
  if (const fs::path cwd = fs::current_path(ec); !ec) candidates.push_back(cwd / kCompiler);
  for (fs::path& candidate : candidates) {
    if (regular_file_exists(candidate)) return std::move(candidate);
  }
  return std::nullopt;
}

Async<std::expected<std::string, TolvekError>> compile_tailwind(fs::path root, fs::path css_file) {
  const auto compiler = find_tailwind_cli(root);
  if (!compiler) co_return std::unexpected(tailwind_not_found(css_file));
  // The child starts in the project root, so a compiler path relative to our own working
  // directory would point elsewhere there.
  std::error_code ec;
  fs::path program = fs::absolute(*compiler, ec);
  if (ec) program = *compiler;
  ProcessCommand command{program.string(),
                         {"-i", strip_path_prefix(css_file, root).value_or(css_file).string(), "--minify"},
                         {},
                         root.empty() ? fs::path(".") : root};
  command.deadline = child_deadline();
  const auto deadline = *command.deadline;
  auto result = co_await run_process(std::move(command));
  if (!result && result.error() == ProcessError::timed_out) {
    co_return std::unexpected(TolvekError::io_error(
        fmt::format("Tailwind CSS CLI timed out after {} ms and was stopped (TOLVEK_RENDER_TIMEOUT_MS sets the limit)",
                    deadline.count()),
        result.error()));
  }
  if (!result) co_return std::unexpected(TolvekError::io_error("Failed to run Tailwind CSS CLI", result.error()));
  if (!result->succeeded()) co_return std::unexpected(tailwind_failed(css_file, lossy_utf8(result->err)));
  if (const auto fault = first_utf8_fault(result->out)) {
    co_return std::unexpected(TolvekError::message(utf8_error_text(*fault)));
  }
  co_return std::move(result->out);
}

Async<std::expected<std::string, TolvekError>> collect_css(fs::path root, fs::path app_dir) {
  std::string collected;
  for (const fs::path& file : css_files(app_dir)) {
    auto text = read_file(file);
    if (!text) co_return std::unexpected(TolvekError(text.error()));
    if (!is_valid_utf8(*text)) co_return std::unexpected(TolvekError(invalid_utf8_error()));
    if (imports_tailwind(*text)) {
      auto compiled = co_await compile_tailwind(root, file);
      if (!compiled) co_return std::unexpected(std::move(compiled.error()));
      collected += *compiled;
    } else {
      collected += *text;
    }
    collected += '\n';
  }
  co_return collected;
}

}  // namespace tolvek
