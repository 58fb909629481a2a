#include "server/css.hpp"

#include <functional>
#include <map>

#include <fmt/format.h>

#include "server/process_runner.hpp"
#include "server/renderer.hpp"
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

// `file` without the leading components it shares with `root`, or unchanged when `root` is not
// a prefix of it (compared component by component, as written; nothing is resolved).
fs::path relative_to_root(const fs::path& file, const fs::path& root) {
  auto at = file.begin();
  for (const fs::path& component : root) {
    if (component.empty()) continue;  // a trailing separator
    if (at == file.end() || *at != component) return file;
    ++at;
  }
  fs::path rest;
  for (; at != file.end(); ++at) rest /= *at;
  return rest;
}

// The UTF-8 decoder's account of the first ill-formed sequence in `bytes`: where it starts
// and how many bytes of it were read, or that the text ended inside a character.
std::string utf8_error_text(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[at]);
    if (lead < 0x80) {
      ++at;
      continue;
    }
    std::size_t trailing = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the first trailing byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      trailing = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      trailing = 2;
      if (lead == 0xE0) low = 0xA0;   // overlong
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      trailing = 3;
      if (lead == 0xF0) low = 0x90;   // overlong
      if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
    } else {
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", at);
    }
    for (std::size_t k = 1; k <= trailing; ++k) {
      if (at + k >= bytes.size()) return fmt::format("incomplete utf-8 byte sequence from index {}", at);
      const auto byte = static_cast<unsigned char>(bytes[at + k]);
      if (byte < (k == 1 ? low : 0x80) || byte > (k == 1 ? high : 0xBF)) {
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, at);
      }
    }
    at += trailing + 1;
  }
  return "invalid utf-8";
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
    if (fs::is_regular_file(candidate, ec)) return std::move(candidate);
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
                         {"-i", relative_to_root(css_file, root).string(), "--minify"},
                         {},
                         root.empty() ? fs::path(".") : root};
  auto result = co_await run_process(std::move(command));
  if (!result) co_return std::unexpected(TolvekError::io_error("Failed to run Tailwind CSS CLI", result.error()));
  if (!result->succeeded()) co_return std::unexpected(tailwind_failed(css_file, lossy_utf8(result->err)));
  if (!is_valid_utf8(result->out)) co_return std::unexpected(TolvekError::message(utf8_error_text(result->out)));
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
