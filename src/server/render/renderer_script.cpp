/*
 * Builds renderer commands and reports their bad output: the script is found under the root,
 * appended to the Node command for that root, and followed by the caller's arguments.
 */
#include "server/render/renderer_script.hpp"

namespace tolvek {

TolvekError invalid_script_output(const RendererScript& script, std::string_view reader_message,
                                  const RendererOutput& output) {
  // Without an `invalid_output` label, the error is just the reader's message, leaving out the
  // captured stdout and stderr.
  if (script.invalid_output.empty()) return TolvekError::message(std::string(reader_message));
  return invalid_renderer_output(script.invalid_output, reader_message, output);
}

std::expected<RendererCommand, TolvekError> renderer_script_command(const RendererScript& script,
                                                                    const std::filesystem::path& root,
                                                                    std::vector<std::string> args) {
  const auto path = find_runtime_script(root, script.name);
  if (!path) return std::unexpected(script.not_found());
  auto command = node_command(root);
  if (!command) return std::unexpected(std::move(command.error()));
  command->args.reserve(args.size() + 1);
  // The script path must come first so Node runs it; the caller's arguments follow in their given
  // order.
  command->args.push_back(path->string());
  for (std::string& arg : args) command->args.push_back(std::move(arg));
  return command;
}

}  // namespace tolvek
