/*
 * Serves two development endpoints that take a file, line and column from the query. A POST opens
 * that place in the developer's editor; a GET or HEAD returns a JSON excerpt around the line. Both
 * first pass `requested_location`, which checks the origin, the numbers, and that the file is one
 * of the project's. The editor's argument list comes from `configured_editor`, is shaped per
 * editor by `editor_command`, and is started through an injected launcher. `launch_detached` is
 * such a launcher: it spawns the editor apart from the server and reaps it on a detached thread.
 */
#include "server/endpoints/dev/source_endpoints.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "server/guard/action_checks.hpp"
#include "server/http/query.hpp"
#include "server/http/security_headers.hpp"
#include "server/endpoints/dev/source_frame.hpp"
#include "server/process/process_guardian.hpp"
#include "server/process/spawn.hpp"
#include "support/json.hpp"
#include "support/utf8.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;

std::optional<std::uint32_t> positive_number(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Rejects trailing characters ("12x"), zero, and values past 32 bits ("4294967296" is out of
  // range for from_chars).
  if (error != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

// Splits only on spaces and tabs, with no quoting: "code --wait" gives {"code", "--wait"}, and a
// path containing a space would be split apart.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t start = text.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    const std::size_t end = std::min(text.find_first_of(" \t", start), text.size());
    out.emplace_back(text.substr(start, end - start));
    at = end;
  }
  return out;
}

HttpResponse refuse_method(std::string_view allowed) {
  HttpResponse refused = text_response(405, "Method not allowed");
  refused.headers.emplace_back("allow", std::string(allowed));
  return refused;
}

// The place a request of either endpoint names, or the refusal it gets: 403 unless it comes
// from this server's pages, 400 for bad fields, 404 unless the file is one of the project's.
std::expected<SourceLocation, HttpResponse> requested_location(const fs::path& root, const HttpRequest& request) {
  // The origin check comes first, so a cross-origin caller learns nothing about which fields or
  // files are valid.
  if (!proves_same_origin(request.headers)) {
    return std::unexpected(text_response(403, "Cross-origin source request blocked"));
  }
  auto fields = decode_query_fields(request.query(), {"file", "line", "column"});
  if (!fields) return std::unexpected(std::move(fields.error()));
  const auto line = positive_number(fields->at("line"));
  const auto column = positive_number(fields->at("column"));
  if (!line || !column) return std::unexpected(text_response(400, "The line and column must be positive numbers"));
  auto file = project_file(root, fields->at("file"));
  if (!file) return std::unexpected(text_response(404, "File not found in the project"));
  return SourceLocation{std::move(*file), *line, *column};
}

}  // namespace

std::vector<std::string> configured_editor() {
  // TOLVEK_EDITOR wins over EDITOR. A variable that holds only blanks yields no words, so the next
  // one is tried.
  for (const char* name : {"TOLVEK_EDITOR", "EDITOR"}) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    auto editor = words(value);
    if (!editor.empty()) return editor;
  }
  return {};
}

std::vector<std::string> editor_command(std::vector<std::string> editor, const std::string& file,
                                        std::uint32_t line, std::uint32_t column) {
  // Matching on the file name means "/usr/bin/code" is treated as code. Requires a non-empty
  // `editor`, which `open_in_editor` checks.
  const std::string program = fs::path(editor.front()).filename().string();
  const std::string position = fmt::format("{}:{}:{}", file, line, column);
  if (program == "code" || program == "code-insiders" || program == "codium" || program == "cursor") {
    editor.insert(editor.end(), {"-g", position});
  } else if (program == "subl" || program == "zed") {
    editor.push_back(position);
  } else if (program == "vi" || program == "vim" || program == "nvim" || program == "emacs" ||
             program == "emacsclient" || program == "nano" || program == "micro") {
    editor.insert(editor.end(), {fmt::format("+{}", line), file});
  } else {
    editor.push_back(file);
  }
  return editor;
}

HttpResponse open_in_editor(const fs::path& root, const HttpRequest& request, std::vector<std::string> editor,
                            const EditorLauncher& launch) {
  if (request.method != "POST") return refuse_method("POST");
  auto location = requested_location(root, request);
  if (!location) return std::move(location.error());
  // The location is checked before the editor, so bad requests get their 403, 400 or 404 even when
  // no editor is configured.
  if (editor.empty()) return text_response(409, "No editor configured: set TOLVEK_EDITOR or EDITOR");
  // The program name is copied before `editor` is moved, so the error message can still name it.
  const std::string program = editor.front();
  auto command = editor_command(std::move(editor), location->file.string(), location->line, location->column);
  if (auto started = launch(command); !started) {
    return text_response(500, fmt::format("Failed to start the editor {}: {}", program, started.error()));
  }
  // 204 with no body: success needs nothing back.
  return HttpResponse{204, {}, {}};
}

HttpResponse source_frame_answer(const fs::path& root, const HttpRequest& request) {
  if (request.method != "GET" && request.method != "HEAD") return refuse_method("GET,HEAD");
  auto location = requested_location(root, request);
  if (!location) return std::move(location.error());
  const auto frame = source_frame(*location);
  if (!frame) return text_response(404, "No such line in the file");
  std::error_code ec;
  // The file is reported relative to the canonical root, with an empty root meaning the working
  // directory.
  const fs::path real_root = fs::canonical(root.empty() ? fs::path(".") : root, ec);
  ordered_json answer;
  // `lossy_utf8` keeps non-UTF-8 file names from producing invalid JSON.
  answer["file"] = lossy_utf8(location->file.lexically_relative(real_root).generic_string());
  answer["line"] = location->line;
  answer["column"] = location->column;
  answer["frame"] = *frame;
  return with_security_headers(HttpResponse{200,
                                            {{"content-type", "application/json; charset=utf-8"},
                                             {"cache-control", "no-store"}},
                                            write_compact(answer)});
}

std::expected<void, std::string> launch_detached(const std::vector<std::string>& argv) {
  // An empty argument list is reported with the same message as a missing program.
  if (argv.empty()) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory).message());
  auto environment = child_environment({}, false);
  if (!environment) return std::unexpected(environment.error().message());
  // The editor keeps the server's terminal for its messages, and its own life: it is neither
  // in a group of the server's making nor ended with the server.
  const SpawnPlan plan{argv.front(), {argv.begin() + 1, argv.end()}, std::move(*environment), std::nullopt,
                       {-1, STDOUT_FILENO, STDERR_FILENO}, false, false};
  const auto started = spawn(plan);
  if (!started) return std::unexpected(started.error().message());
  // An editor may run for as long as the developer keeps it open; only its exit status is
  // collected, so that it never lingers as a zombie.
  std::thread([pid = *started] {
    int status = 0;
    // A wait interrupted by a signal is retried, so the exit status is still collected.
    while (::waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    forget_own_child(pid);
  }).detach();
  return {};
}

}  // namespace tolvek
