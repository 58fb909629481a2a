#include <map>
#include <string>

#include <cstdlib>
#include <optional>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "cli/build.hpp"
#include "cli/logging.hpp"
#include "server/node/client_bundle.hpp"
#include "server/node/jobs.hpp"
#include "server/process/process_runner.hpp"
#include "server/node/renderer.hpp"
#include "support/blake3.hpp"
#include "support/files.hpp"
#include "support/utf8.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kClientSrcPrefix = "/__tolvek/client/";

// One entry of the client manifest; nlohmann::json keeps its keys in byte order.
json manifest_entry(const RouteEntry& route, const std::string& file, std::size_t bytes) {
  return json{{"bytes", bytes},
              {"chunkStrategy", "route"},
              {"entry", lossy_path(route.file)},
              {"file", file},
              {"optimized", true},
              {"path", route.path},
              {"src", std::string(kClientSrcPrefix) + file},
              {"treeShaken", true}};
}

// The client manifest around its route entries; nlohmann::json keeps its keys in byte order.
json client_manifest(json entries) {
  return json{{"chunkStrategy", "route"}, {"minify", true}, {"routes", std::move(entries)}, {"treeShaking", true}};
}

// The "client bundle failed" message of a renderer that reported a failure or exited
// unsuccessfully: the record's code and its message (or, lacking one, its stack).
std::string bundle_failure(const RouteEntry& route, const RendererRecord& record) {
  const std::string_view code = record.code ? std::string_view(*record.code) : "TOL1300";
  const std::string_view detail = record.message ? std::string_view(*record.message)
                                  : record.stack ? std::string_view(*record.stack)
                                                 : "unknown client build error";
  return fmt::format("client bundle failed for {}: {} {}", route.path, code, detail);
}

// Bundles one page and writes its script under its content name; returns the manifest entry.
std::expected<json, CommandError> emit_page(const fs::path& script, const fs::path& root, const fs::path& app_dir,
                                            const std::map<std::string, std::string>& env, const RouteEntry& route,
                                            const fs::path& client_dir) {
  // The page's pattern stands for its path, without parameters: one bundle serves every path.
  JobCommandLine line = job_command_line(ClientBundleJob{{root, app_dir, route.file, route.path, {}, {}}});
  line.args.insert(line.args.begin(), script.string());
  ProcessCommand command{"node", std::move(line.args), env, std::nullopt};
  command.deadline = child_deadline();
  const auto deadline = *command.deadline;
  auto process = run_process_blocking(std::move(command));
  if (!process && process.error() == ProcessError::timed_out) {
    return std::unexpected(CommandError(fmt::format(
        "failed to bundle client route {}: the client renderer timed out after {} ms and was stopped "
        "(TOLVEK_RENDER_TIMEOUT_MS sets the limit)",
        route.path, deadline.count())));
  }
  if (!process) {
    return std::unexpected(CommandError::context("failed to bundle client route " + route.path, process.error()));
  }
  const std::string out = lossy_utf8(process->out);
  auto result = read_client_result(out);
  if (!result) {
    return std::unexpected(
        CommandError::context(fmt::format("client renderer returned invalid output for {}\nstdout:\n{}", route.path, out),
                              JsonError{std::move(result.error())}));
  }
  if (!process->succeeded() || !result->record.ok) {
    return std::unexpected(CommandError(bundle_failure(route, result->record)));
  }
  if (!result->script) return std::unexpected(CommandError("client renderer completed without script output"));

  const std::string file = bundle_file_name(*result->script);
  if (auto written = write_file(client_dir / file, *result->script); !written) {
    return std::unexpected(CommandError(written.error()));
  }
  return manifest_entry(route, file, result->script->size());
}

// Builds every page of `pages` in one pass of "client-chunks-renderer.mjs" (`script`) and writes
// the entries and shared chunks under their content names; returns the manifest entries, one per
// page with its "preload" list. Fails with a description for the log: the caller then bundles
// the pages one by one, which either works or reports the failing page as that road does.
std::expected<json, std::string> emit_split_pages(const fs::path& script, const fs::path& root,
                                                  const fs::path& app_dir,
                                                  const std::map<std::string, std::string>& env,
                                                  const std::vector<const RouteEntry*>& pages,
                                                  const fs::path& client_dir) {
  std::vector<std::string> args{script.string(), root.string(), app_dir.string()};
  for (const RouteEntry* page : pages) args.push_back(page->file.string());
  ProcessCommand command{"node", std::move(args), env, std::nullopt};
  command.deadline = child_deadline();
  auto process = run_process_blocking(std::move(command));
  if (!process) return std::unexpected(process.error() == ProcessError::timed_out ? "timed out" : "could not start");
  auto record = read_renderer_record(lossy_utf8(process->out));
  if (!record) return std::unexpected("invalid output: " + record.error());
  if (!process->succeeded() || !record->ok) {
    return std::unexpected(record->message.value_or(record->stack.value_or("failed without a message")));
  }
  auto named = name_client_chunks(record->document, pages.size());
  if (!named) return std::unexpected(std::move(named.error()));
  for (const auto& [file, text] : named->files) {
    if (auto written = write_file(client_dir / file, text); !written) return std::unexpected(written.error().message());
  }
  json entries = json::array();
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const NamedClientEntry& entry = named->entries[i];
    json manifest = manifest_entry(*pages[i], entry.file, entry.bytes);
    json preload = json::array();
    for (const std::string& chunk : entry.preload) preload.push_back(std::string(kClientSrcPrefix) + chunk);
    manifest["preload"] = std::move(preload);
    entries.push_back(std::move(manifest));
  }
  return entries;
}

}  // namespace

bool split_chunks_enabled() {
  const char* value = std::getenv("TOLVEK_SPLIT_CHUNKS");
  return value == nullptr || std::string_view(value) != "0";
}

std::string bundle_file_name(std::string_view script) { return blake3_hex(script).substr(0, 16) + ".js"; }

std::expected<json, CommandError> emit_client_bundles(const fs::path& root, const fs::path& app_dir,
                                                      const std::vector<RouteEntry>& routes,
                                                      const fs::path& client_dir) {
  // Only the SSR renderer can be overridden by a variable; the client renderer comes from the
  // working directory's packages/tolvek/runtime or the project's node_modules.
  const auto script = find_runtime_script(root, "client-renderer.mjs");
  if (!script) return std::unexpected(CommandError("client renderer was not found for production build"));

  // The project's .env files count at build time too: the renderer inlines their TOLVEK_PUBLIC_*
  // variables into the bundles, as the development server's bundles have them, so that a page
  // hydrates with the values its server rendering used.
  auto project_env = node_command(root);
  if (!project_env) return std::unexpected(CommandError(project_env.error()));
  std::map<std::string, std::string> env = std::move(project_env->env);
  env.insert_or_assign("TOLVEK_CLIENT_MINIFY", "1");

  std::vector<const RouteEntry*> pages;
  for (const RouteEntry& route : routes) {
    if (route.kind != RouteKind::Api) pages.push_back(&route);
  }
  // The pages built together, with shared chunks; when that fails, one by one, which either
  // works or names the page that fails.
  std::optional<std::string> split_failure;
  if (split_chunks_enabled() && !pages.empty()) {
    const auto chunks_script = find_runtime_script(root, "client-chunks-renderer.mjs");
    auto split = chunks_script ? emit_split_pages(*chunks_script, root, app_dir, env, pages, client_dir)
                               : std::unexpected(std::string("client-chunks-renderer.mjs was not found"));
    if (split) return client_manifest(std::move(*split));
    split_failure = std::move(split.error());
  }

  json entries = json::array();
  for (const RouteEntry& route : routes) {
    if (route.kind == RouteKind::Api) continue;
    auto entry = emit_page(*script, root, app_dir, env, route, client_dir);
    if (!entry) return std::unexpected(std::move(entry.error()));
    entries.push_back(std::move(*entry));
  }
  if (const auto logger = spdlog::get(kCliTarget); logger && split_failure) {
    logger->warn("shared client chunks could not be built ({}); each page was bundled on its own", *split_failure);
  }
  return client_manifest(std::move(entries));
}

}  // namespace tolvek
