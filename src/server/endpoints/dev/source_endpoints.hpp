#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/http_message.hpp"

namespace tolvek {

// The development endpoints that point at the application's sources: one opens a file in the
// developer's editor, one gives the lines around a place for the browser's error overlay. Both
// answer only requests that come from the server's own pages, and only for files inside the
// project root; the router offers them in development only.

/// The endpoint that opens a project file in the developer's editor.
inline constexpr std::string_view kOpenInEditorPath = "/__tolvek/open-in-editor";

/// The endpoint that answers the source frame of a place in a project file.
inline constexpr std::string_view kSourceFramePath = "/__tolvek/source-frame";

/// Starts a program with its arguments (no shell) and does not wait for it; the error is the
/// reason it could not be started.
using EditorLauncher = std::function<std::expected<void, std::string>(const std::vector<std::string>& argv)>;

/// The editor command: $TOLVEK_EDITOR, else $EDITOR, split at spaces and tabs (no quoting, no
/// shell); empty when neither is set to a word.
std::vector<std::string> configured_editor();

/// The command that opens `file` at `line` and `column` in `editor`: editors known to take a
/// position get it in their own form ("code -g file:line:column" for VS Code and its forks,
/// "file:line:column" for Sublime Text and Zed, "+line file" for vi, Vim, Neovim, Emacs, nano
/// and micro); any other editor gets the file alone.
std::vector<std::string> editor_command(std::vector<std::string> editor, const std::string& file,
                                        std::uint32_t line, std::uint32_t column);

/// Answers POST /__tolvek/open-in-editor?file=...&line=...&column=... (file relative to `root`
/// or absolute): runs the configured editor on the file and answers 204. Refusals, as plain
/// text, in this order: 405 for another method; 403 "Cross-origin source request blocked" unless
/// the request proves it came from this server's pages (`proves_same_origin`); 400 for a
/// missing, repeated or invalid field ("line" and "column" positive numbers); 404 "File not
/// found in the project" unless the file resolves (symbolic links followed) to a regular file
/// inside the project root; 409 "No editor configured: set TOLVEK_EDITOR or EDITOR" when `editor`
/// is empty; 500 "Failed to start the editor {program}: {reason}" when it cannot be started.
HttpResponse open_in_editor(const std::filesystem::path& root, const HttpRequest& request,
                            std::vector<std::string> editor, const EditorLauncher& launch);

/// Answers GET /__tolvek/source-frame?file=...&line=...&column=... with 200 and the JSON object
/// {"file": path relative to the root, "line", "column", "frame": `source_frame`}, not cached.
/// Refuses as `open_in_editor` does (405 for a method other than GET and HEAD, then 403, 400,
/// 404), and answers 404 "No such line in the file" for a line past the file's end.
HttpResponse source_frame_answer(const std::filesystem::path& root, const HttpRequest& request);

/// Starts `argv` detached from the request with standard input from /dev/null, through the
/// search path; a thread reaps it when it ends.
std::expected<void, std::string> launch_detached(const std::vector<std::string>& argv);

}  // namespace tolvek
