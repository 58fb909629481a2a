#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/error.hpp"
#include "server/http/async.hpp"

namespace boost::asio {
class execution_context;
}  // namespace boost::asio

namespace tolvek {

/// Every regular file under `app_dir` whose extension is exactly "css" (case-sensitive), in
/// the order a depth-first walk in directory listing order meets them (a subdirectory's files
/// where the subdirectory is listed). Symbolic links are not followed; unreadable directories
/// are skipped. CSS Modules ("*.module.css") are left out: their scoped rules belong only to
/// the pages that import them, which get them from the SSR renderer.
std::vector<std::filesystem::path> css_files(const std::filesystem::path& app_dir);

/// How many times `css_files` has walked an application directory in this process (for tests
/// and benchmarks).
std::uint64_t css_walks();

/// True when the style sheet imports Tailwind CSS: it contains `@import "tailwindcss"` or
/// `@import 'tailwindcss'`.
bool imports_tailwind(std::string_view css);

/// Whether any style sheet of an application directory imports Tailwind CSS (`css_files`,
/// `imports_tailwind`), remembered until a style sheet changes. Not thread safe: development's
/// file watcher asks it from its one thread.
class TailwindUse {
 public:
  explicit TailwindUse(std::filesystem::path app_dir) : app_dir_(std::move(app_dir)) {}

  /// Hears of changed paths: a style sheet among them (or none at all: events were lost)
  /// makes the next `used` read the style sheets again.
  void changed(std::span<const std::filesystem::path> paths);

  /// True when some style sheet imports Tailwind CSS; unreadable ones count as not importing it.
  bool used();

 private:
  std::filesystem::path app_dir_;
  std::optional<bool> used_;
};

/// The Tailwind CSS compiler: the first regular file among <root>/node_modules/.bin/tailwindcss
/// and <working directory>/node_modules/.bin/tailwindcss. Nothing when neither exists.
std::optional<std::filesystem::path> find_tailwind_cli(const std::filesystem::path& root);

/// The compiled CSS of `css_file`: the compiler run directly (no project environment) in
/// `root` with "-i", the file's path relative to `root` (unchanged when it lies elsewhere) and
/// "--minify". Fails with TOL1401 (no compiler), the `Io` error "Failed to run Tailwind CSS
/// CLI", TOL1400 (non-zero exit; the explanation is its trimmed standard error) or a `Message`
/// error when its output is not UTF-8.
/// On the io_context of a development server (`compile_tailwind_in_workers`) that has warm
/// workers, unless $TOLVEK_TAILWIND_WORKER is 0, when the package's "tailwind-renderer.mjs" is
/// found and the Tailwind packages the compiler loads lie on its lookup path, a warm worker
/// compiles instead, with the same output (save class names found only in the renderers' build
/// cache) and the same TOL1400 text; a worker that cannot (packages that do not load, a crash)
/// leaves it to the compiler. Otherwise the compiler runs.
Async<std::expected<std::string, TolvekError>> compile_tailwind(std::filesystem::path root,
                                                                std::filesystem::path css_file);

/// Opens the warm-worker road of `compile_tailwind` on `context`: called by the development
/// server, whose application changes while it runs. Production servers and `tolvek build` do
/// not, and run the compiler.
void compile_tailwind_in_workers(boost::asio::execution_context& context);

/// True unless $TOLVEK_RENDER_WORKERS is 0: compiled Tailwind CSS is then kept between
/// requests (see `compile_tailwind_cached`).
bool tailwind_cache_enabled();

/// `compile_tailwind` for a style sheet whose text is `css`, answered from memory while nothing
/// it read changed: the style sheet's text, the compiler and Tailwind's packages, and the stamp
/// (size, modification and change times, inode) of every file under `root` outside
/// node_modules and .git folders (what the compiler's scan can see). A warm worker, when
/// `compile_tailwind` takes that road, keeps such stamps itself and is asked every time. Style sheets that name other files (another @import, @source,
/// @plugin, @config, @reference), failures, and every compilation while the cache is off run
/// the compiler each time. The output is the compiler's own, byte for byte.
Async<std::expected<std::string, TolvekError>> compile_tailwind_cached(std::filesystem::path root,
                                                                       std::filesystem::path css_file,
                                                                       std::string css);

/// The page's style sheet: every CSS file of `app_dir` in walk order, each followed by one line
/// feed, those importing Tailwind CSS compiled first (`compile_tailwind_cached`). Fails with the first read or compiler
/// error (a file that is not UTF-8 fails like an unreadable one).
Async<std::expected<std::string, TolvekError>> collect_css(std::filesystem::path root,
                                                           std::filesystem::path app_dir);

/// `collect_css` over `files`, the list `css_files` gave for the application directory, without
/// walking it again.
Async<std::expected<std::string, TolvekError>> collect_css_files(std::filesystem::path root,
                                                                 std::vector<std::filesystem::path> files);

}  // namespace tolvek
