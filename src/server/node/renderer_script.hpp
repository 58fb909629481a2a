#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "diagnostics/error.hpp"
#include "server/http/async.hpp"
#include "server/node/renderer.hpp"
#include "server/node/renderer_record.hpp"

namespace tolvek {

/// What sets one renderer script apart from the others. Everything else about running one
/// (finding it, the project's environment, running it in line, reading its record strictly)
/// is the same for every script and lives in `run_renderer_script`.
struct RendererScript {
  std::string_view name;           // the file name in the runtime folder, "ssr-renderer.mjs"
  Diagnostic (*not_found)();       // raised when `find_runtime_script` finds nothing
  std::string_view start_failure;  // "Failed to start Node for React SSR"
  // The lead of the invalid-output error, "React SSR returned invalid renderer output", which
  // then quotes both streams; empty: the error is the reader's message alone.
  std::string_view invalid_output;
  // False for a script that reports failure through "ok" alone (the action renderer).
  bool exit_status_counts = true;
};

/// The error for a renderer whose standard output is not its record: the script's
/// invalid-output error quoting both streams, or the reader's message alone.
TolvekError invalid_script_output(const RendererScript& script, std::string_view reader_message,
                                  const RendererOutput& output);

/// The renderer's command for `root` doing `job`: the project's environment and the script's
/// path (`RendererCommand::job` carries the rest). Fails with the script's not-found diagnostic or
/// the error of `node_command`. When `context` has the application's snapshots
/// (`use_app_snapshots`) for `root`, the project's variables (or the error reading them) are the
/// latest snapshot's and the command carries its generation. With `context` whose workers serve a
/// fixed app (`workers_serve_fixed_app`), the script's path and the project's variables are looked
/// up once per worker generation (a new build or an edited .env renews it) and kept, so that a
/// production request reads and stats none of them; otherwise, with snapshots, once per snapshot.
/// A failure is not kept.
std::expected<RendererCommand, TolvekError> renderer_script_command(
    const RendererScript& script, const std::filesystem::path& root, RendererJob job,
    boost::asio::execution_context* context = nullptr);

/// Runs `script` from `root` for `job` and reads its standard output with `read` (a strict
/// reader of the script's record, such as `read_response_record`). Returns the record when the
/// renderer succeeded ("ok" true, and exit status 0 where it counts). Fails with the not-found
/// diagnostic, the `node_command` error, the `Io` start failure, the invalid-output error, or
/// `failed(record)` for a renderer that reported failure. `request`, when given, is the request
/// data of the run (`RendererCommand::request`). A `Result` with a `reusable` member gets
/// `RendererOutput::reusable` there, and one with a `script` member the raw "script" field of
/// `RendererOutput::raw_field`. With `streaming` a warm worker may answer in pieces: a `Result`
/// with a `stream` member then gets the body there.
template <typename Result, typename Failed>
Async<std::expected<Result, TolvekError>> run_renderer_script(
    RendererScript script, std::filesystem::path root, RendererJob job,
    std::expected<Result, std::string> (*read)(std::string_view), Failed failed,
    std::optional<std::string> request = std::nullopt, StreamOption streaming = {}) {
  auto& context = boost::asio::query(co_await boost::asio::this_coro::executor, boost::asio::execution::context);
  auto command = renderer_script_command(script, root, std::move(job), &context);
  if (!command) co_return std::unexpected(std::move(command.error()));
  command->request = std::move(request);
  command->streaming = streaming;
  auto output = co_await run_renderer(std::move(*command), std::string(script.start_failure));
  if (!output) co_return std::unexpected(std::move(output.error()));
  auto result = read(output->stdout_text);
  if (!result) co_return std::unexpected(invalid_script_output(script, result.error(), *output));
  const bool succeeded = script.exit_status_counts ? renderer_succeeded(*output, result->record) : result->record.ok;
  if (!succeeded) co_return std::unexpected(TolvekError(failed(result->record)));
  if constexpr (requires { result->reusable; }) result->reusable = output->reusable;
  if constexpr (requires { result->stream; }) result->stream = std::move(output->stream);
  // The script of a client record, when a warm worker sent it beside the record.
  if constexpr (requires { result->script; }) {
    if (output->raw_field && output->raw_field->first == "script" && !result->script) {
      result->script = std::move(output->raw_field->second);
    }
  }
  co_return std::move(*result);
}

}  // namespace tolvek
