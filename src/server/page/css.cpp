#include "server/page/css.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "server/process/process_runner.hpp"
#include "server/node/renderer.hpp"
#include "server/node/renderer_pool.hpp"
#include "server/node/renderer_record.hpp"
#include "server/node/renderer_script.hpp"
#include "server/page/page_render.hpp"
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

// `text` without terminal control sequences (ESC "[" parameters and a final letter, as colour
// codes are written): the Tailwind CLI colours its errors, and the codes would show in pages.
std::string without_terminal_codes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t end = i + 2;
      while (end < text.size() && !(text[end] >= 0x40 && text[end] <= 0x7e)) ++end;
      i = end;  // the final byte is skipped with the rest
      continue;
    }
    out += text[i];
  }
  return out;
}

Diagnostic tailwind_failed(const fs::path& css_file, std::string_view stderr_text) {
  return Diagnostic::new_("TOL1400", "Tailwind CSS compilation failed")
      .explain(std::string(trim_white_space(without_terminal_codes(stderr_text))))
      .at_file(css_file)
      .suggest("Check Tailwind directives, content sources, and installed Tailwind package versions.");
}

// The UTF-8 decoder's account of an ill-formed sequence: where it starts and how many bytes
// of it were read, or that the text ended inside a character.
std::string utf8_error_text(const Utf8Fault& fault) {
  if (fault.incomplete) return fmt::format("incomplete utf-8 byte sequence from index {}", fault.index);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", fault.length, fault.index);
}

// A stamp of one file for a cache key: size, modification and change times in nanoseconds and
// the inode (a file renamed over the old one), or "-" when it cannot be read. The change time
// moves with every write, even one that puts the modification time back.
void append_stamp(std::string& key, const fs::path& file) {
  struct stat info {};
  key += file.native();
  if (::stat(file.c_str(), &info) != 0) {
    key += "\t-\n";
    return;
  }
  key += fmt::format("\t{}:{}.{}:{}.{}:{}\n", info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec,
                     info.st_ctim.tv_sec, info.st_ctim.tv_nsec, info.st_ino);
}

// Stamps of every file under `dir` that the compiler's scan can see: everything but what lies
// in node_modules and .git folders, which its automatic source detection always skips. A
// stamp too many only costs a compilation; one too few would serve stale CSS.
void append_tree_stamps(std::string& key, const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    const auto type = it->symlink_status(ec).type();
    if (ec) {
      ec.clear();
      continue;
    }
    if (type == fs::file_type::directory) {
      const auto name = path.filename().native();
      if (name != "node_modules" && name != ".git") append_tree_stamps(key, path);
    } else {
      append_stamp(key, path);
    }
  }
}

// True when a style sheet reaches nothing but Tailwind itself and the files of the project:
// no other import, no @source, @plugin, @config or @reference that could name files outside
// the scan.
bool self_contained(std::string_view css) {
  for (const char* directive : {"@source", "@plugin", "@config", "@reference"}) {
    if (css.find(directive) != std::string_view::npos) return false;
  }
  std::size_t imports = 0;
  for (std::size_t at = css.find("@import"); at != std::string_view::npos; at = css.find("@import", at + 1)) ++imports;
  return imports == 1;
}

// What a compilation read: the compiler and Tailwind's packages, the style sheet's text, and
// every file of the project the scan sees.
std::string tailwind_inputs(const fs::path& root, const fs::path& compiler, std::string_view css) {
  std::string key(css);
  key += '\0';
  append_stamp(key, compiler);
  for (const char* package : {"tailwindcss", "@tailwindcss/cli", "@tailwindcss/node", "@tailwindcss/oxide"}) {
    append_stamp(key, root / "node_modules" / package / "package.json");
  }
  append_tree_stamps(key, root.empty() ? fs::path(".") : root);
  return key;
}

// The compiler's output per style sheet, with the inputs it was compiled from. Shared by every
// request of the process; the lock is held for one lookup or one store.
struct TailwindCache {
  std::mutex mutex;
  std::map<std::pair<fs::path, fs::path>, std::pair<std::string, std::string>> entries;
};

TailwindCache& tailwind_cache() {
  static TailwindCache cache;
  return cache;
}

// True when the Tailwind packages that the CLI at `compiler` loads (@tailwindcss/node and
// @tailwindcss/oxide) lie in a node_modules folder that Node's lookup from the CLI's real file
// passes through. The worker resolves them itself; this spares it a job where they are missing.
bool tailwind_packages_beside(const fs::path& compiler) {
  std::error_code ec;
  const fs::path real = fs::canonical(compiler, ec);
  if (ec) return false;
  for (fs::path dir = real.parent_path();; dir = dir.parent_path()) {
    const fs::path modules = dir.filename() == "node_modules" ? dir : dir / "node_modules";
    if (regular_file_exists(modules / "@tailwindcss/node/package.json")) {
      return regular_file_exists(modules / "@tailwindcss/oxide/package.json");
    }
    if (dir == dir.root_path() || dir.empty()) return false;
  }
}

// Whether the io_context's server develops an application (`compile_tailwind_in_workers`).
class TailwindWorkers final : public boost::asio::execution_context::service {
 public:
  using key_type = TailwindWorkers;
  static inline boost::asio::execution_context::id id;
  explicit TailwindWorkers(boost::asio::execution_context& context) : service(context) {}
  std::atomic<bool> wanted{false};

 private:
  void shutdown() override {}
};

// The Tailwind job of the warm workers, for a project and a CLI that can take it: nothing unless
// the server of `context` develops an application (a production server and `tolvek build` run
// the CLI), when $TOLVEK_TAILWIND_WORKER is 0, when `context` has no warm workers, the SSR
// renderer is replaced ($TOLVEK_SSR_RENDERER: jobs would then be processes of their own), the
// runtime has no such script, or the Tailwind packages are not installed beside the CLI.
std::optional<fs::path> tailwind_worker_script(boost::asio::execution_context& context, const fs::path& root,
                                               const fs::path& compiler) {
  if (!boost::asio::has_service<TailwindWorkers>(context) ||
      !boost::asio::use_service<TailwindWorkers>(context).wanted.load()) {
    return std::nullopt;
  }
  if (const char* setting = std::getenv("TOLVEK_TAILWIND_WORKER"); setting != nullptr && std::string_view(setting) == "0") {
    return std::nullopt;
  }
  if (worker_count(context) == 0 || std::getenv("TOLVEK_SSR_RENDERER") != nullptr) return std::nullopt;
  auto script = find_runtime_script(root, "tailwind-renderer.mjs");
  if (!script || !worker_entry_beside(*script) || !tailwind_packages_beside(compiler)) return std::nullopt;
  return script;
}

// The Tailwind job's record: the common fields and "css", which is null when the worker cannot
// stand in for the CLI.
struct TailwindRecord {
  RendererRecord record;
  std::optional<std::string> css;
};

std::expected<TailwindRecord, std::string> read_tailwind_record(std::string_view stdout_text) {
  auto record = read_renderer_record(stdout_text);
  if (!record) return std::unexpected(std::move(record.error()));
  auto css = optional_string_field(record->document, "css");
  if (!css) return std::unexpected(std::move(css.error()));
  return TailwindRecord{std::move(*record), std::move(*css)};
}

// `css_file` compiled by a warm worker as the CLI at `compiler` compiles it: its output, the
// same TOL1400 error the CLI's standard error gives, or nothing when the worker could not stand
// in for the CLI (a production worker, packages that do not load, a worker that failed), so
// that the caller runs the CLI. A full waiting line fails as every renderer does.
// The job carries the snapshot's variables and generation as every other job of the
// application does, so that a worker looks at its inputs once per snapshot, not per job.
Async<std::optional<std::expected<std::string, TolvekError>>> compile_tailwind_in_worker(
    boost::asio::execution_context& context, fs::path root, fs::path css_file, fs::path compiler) {
  static constexpr RendererScript kTailwindRenderer{"tailwind-renderer.mjs", ssr_renderer_not_found,
                                                    "Failed to run Tailwind CSS CLI", ""};
  auto command = renderer_script_command(
      kTailwindRenderer, root,
      TailwindJob{root.empty() ? fs::path(".") : root, strip_path_prefix(css_file, root).value_or(css_file), compiler},
      &context);
  if (!command) co_return std::nullopt;
  auto output = co_await run_renderer(std::move(*command), std::string(kTailwindRenderer.start_failure));
  if (!output) {
    if (is_renderer_busy(output.error())) co_return std::unexpected(std::move(output.error()));
    co_return std::nullopt;
  }
  const auto record = read_tailwind_record(output->stdout_text);
  if (!record) co_return std::nullopt;
  if (!record->record.ok) {
    if (record->record.code != "TOL1400") co_return std::nullopt;
    co_return std::unexpected(tailwind_failed(css_file, record->record.message.value_or("")));
  }
  if (!record->css || !output->exited_successfully()) co_return std::nullopt;
  co_return std::move(*record->css);
}

}  // namespace

bool tailwind_cache_enabled() { return configured_worker_count(1) != 0; }

namespace {
std::atomic<std::uint64_t> walks{0};
}  // namespace

std::uint64_t css_walks() { return walks.load(std::memory_order_relaxed); }

std::vector<fs::path> css_files(const fs::path& app_dir) {
  walks.fetch_add(1, std::memory_order_relaxed);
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
      } else if (entry.type == EntryType::File && fs::path(entry.name).extension() == ".css" &&
                 !entry.name.ends_with(".module.css")) {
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

void TailwindUse::changed(std::span<const fs::path> paths) {
  if (paths.empty() || std::ranges::any_of(paths, [](const fs::path& path) {
        return lower_ascii(path.extension().native()) == ".css";
      })) {
    used_.reset();
  }
}

bool TailwindUse::used() {
  if (!used_) {
    used_ = std::ranges::any_of(css_files(app_dir_), [](const fs::path& file) {
      const auto text = read_file(file);
      return text && imports_tailwind(*text);
    });
  }
  return *used_;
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

namespace {

// The compiler's path for the child, which starts in the project root: absolute, so that a path
// relative to our own working directory does not point elsewhere there.
fs::path compiler_program(const fs::path& compiler) {
  std::error_code ec;
  fs::path program = fs::absolute(compiler, ec);
  return ec ? compiler : program;
}

// `css_file` compiled by a warm worker when the road to one is open (`tailwind_worker_script`),
// as `compile_tailwind_in_worker` answers; nothing when the road is closed.
Async<std::optional<std::expected<std::string, TolvekError>>> compile_tailwind_warm(fs::path root, fs::path css_file,
                                                                                   fs::path program) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto& context = boost::asio::query(executor, boost::asio::execution::context);
  if (!tailwind_worker_script(context, root, program)) co_return std::nullopt;
  co_return co_await compile_tailwind_in_worker(context, std::move(root), std::move(css_file), std::move(program));
}

// `css_file` compiled by the CLI at `program`, with the errors `compile_tailwind` names.
Async<std::expected<std::string, TolvekError>> run_tailwind_cli(fs::path root, fs::path css_file, fs::path program) {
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

}  // namespace

void compile_tailwind_in_workers(boost::asio::execution_context& context) {
  boost::asio::use_service<TailwindWorkers>(context).wanted.store(true);
}

Async<std::expected<std::string, TolvekError>> compile_tailwind(fs::path root, fs::path css_file) {
  const auto compiler = find_tailwind_cli(root);
  if (!compiler) co_return std::unexpected(tailwind_not_found(css_file));
  const fs::path program = compiler_program(*compiler);
  // The warm road when there is one; the CLI otherwise, and whenever the worker declines.
  if (auto compiled = co_await compile_tailwind_warm(root, css_file, program)) co_return std::move(*compiled);
  co_return co_await run_tailwind_cli(std::move(root), std::move(css_file), program);
}

Async<std::expected<std::string, TolvekError>> compile_tailwind_cached(fs::path root, fs::path css_file,
                                                                       std::string css) {
  const auto compiler = find_tailwind_cli(root);
  if (!tailwind_cache_enabled() || !compiler || !self_contained(css)) co_return co_await compile_tailwind(root, css_file);
  // A warm worker keeps the stamp of every file it scanned and reads only those that changed:
  // the walk of the project below would only repeat that before every job.
  const fs::path program = compiler_program(*compiler);
  if (auto compiled = co_await compile_tailwind_warm(root, css_file, program)) co_return std::move(*compiled);
  std::string inputs = tailwind_inputs(root, *compiler, css);
  auto& cache = tailwind_cache();
  const auto slot = std::make_pair(root, css_file);
  {
    std::lock_guard lock(cache.mutex);
    if (const auto hit = cache.entries.find(slot); hit != cache.entries.end() && hit->second.first == inputs) {
      co_return hit->second.second;
    }
  }
  auto compiled = co_await run_tailwind_cli(root, css_file, program);
  // Stored only when nothing changed while the compiler ran, so an edit made meanwhile is
  // never hidden behind output that predates it.
  if (compiled && tailwind_inputs(root, *compiler, css) == inputs) {
    std::lock_guard lock(cache.mutex);
    cache.entries.insert_or_assign(slot, std::make_pair(std::move(inputs), *compiled));
  }
  co_return compiled;
}

Async<std::expected<std::string, TolvekError>> collect_css(fs::path root, fs::path app_dir) {
  co_return co_await collect_css_files(std::move(root), css_files(app_dir));
}

Async<std::expected<std::string, TolvekError>> collect_css_files(fs::path root, std::vector<fs::path> files) {
  std::string collected;
  for (const fs::path& file : files) {
    auto text = read_file(file);
    if (!text) co_return std::unexpected(TolvekError(text.error()));
    if (!is_valid_utf8(*text)) co_return std::unexpected(TolvekError(invalid_utf8_error()));
    if (imports_tailwind(*text)) {
      auto compiled = co_await compile_tailwind_cached(root, file, *text);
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
