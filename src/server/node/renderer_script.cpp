#include "server/node/renderer_script.hpp"

#include <map>
#include <mutex>
#include <utility>

#include "server/app_snapshot.hpp"
#include "server/node/renderer_pool.hpp"

namespace tolvek {
namespace {

namespace asio = boost::asio;

// What a renderer command of a fixed app is made of, kept per worker generation: the runtime
// scripts' paths by name and the project's variables, per project root.
class FixedInputs final : public asio::execution_context::service {
 public:
  using key_type = FixedInputs;
  static inline asio::execution_context::id id;
  explicit FixedInputs(asio::execution_context& context) : service(context) {}

  // The command (program, variables and script path, no further arguments) kept for `script`
  // under `root` in `generation`, if any.
  std::optional<RendererCommand> kept(std::uint64_t generation, const std::filesystem::path& root,
                                      std::string_view script) {
    std::lock_guard lock(mutex_);
    if (generation != generation_) return std::nullopt;
    const auto found = commands_.find({root, std::string(script)});
    if (found == commands_.end()) return std::nullopt;
    return found->second;
  }

  void keep(std::uint64_t generation, const std::filesystem::path& root, std::string_view script,
            RendererCommand command) {
    std::lock_guard lock(mutex_);
    if (generation != generation_) {
      commands_.clear();
      generation_ = generation;
    }
    commands_.insert_or_assign({root, std::string(script)}, std::move(command));
  }

 private:
  void shutdown() override {}

  std::mutex mutex_;
  std::uint64_t generation_ = 0;
  std::map<std::pair<std::filesystem::path, std::string>, RendererCommand> commands_;
};

// The command for `script` under `root` with no arguments after the script's path; the
// project's variables come from `snapshot` when it is given.
std::expected<RendererCommand, TolvekError> looked_up_command(const RendererScript& script,
                                                              const std::filesystem::path& root,
                                                              const AppSnapshot* snapshot) {
  const auto path = find_runtime_script(root, script.name);
  if (!path) return std::unexpected(script.not_found());
  std::expected<RendererCommand, TolvekError> command;
  if (snapshot != nullptr) {
    if (!snapshot->env) return std::unexpected(snapshot->env.error());
    command->env = *snapshot->env;
  } else {
    command = node_command(root);
    if (!command) return std::unexpected(std::move(command.error()));
  }
  command->args.push_back(path->string());
  command->worker_entry = worker_entry_beside(*path);
  return command;
}

}  // namespace

TolvekError invalid_script_output(const RendererScript& script, std::string_view reader_message,
                                  const RendererOutput& output) {
  if (script.invalid_output.empty()) return TolvekError::message(std::string(reader_message));
  return invalid_renderer_output(script.invalid_output, reader_message, output);
}

std::expected<RendererCommand, TolvekError> renderer_script_command(const RendererScript& script,
                                                                    const std::filesystem::path& root,
                                                                    RendererJob job,
                                                                    asio::execution_context* context) {
  std::expected<RendererCommand, TolvekError> command;
  auto snapshot = context != nullptr ? latest_app_snapshot(*context) : nullptr;
  if (snapshot && snapshot->root != root) snapshot.reset();
  const bool fixed = context != nullptr && workers_serve_fixed_app(*context);
  if (fixed || snapshot) {
    // A fixed app's inputs hold until its workers are renewed; otherwise for one snapshot.
    auto& inputs = asio::use_service<FixedInputs>(*context);
    const std::uint64_t generation = fixed ? worker_generation(*context) : snapshot->generation;
    if (auto kept = inputs.kept(generation, root, script.name)) {
      command = std::move(*kept);
    } else {
      command = looked_up_command(script, root, snapshot.get());
      if (command) inputs.keep(generation, root, script.name, *command);
    }
  } else {
    command = looked_up_command(script, root, nullptr);
  }
  if (!command) return command;
  if (snapshot) command->generation = snapshot->generation;
  command->job = std::move(job);
  return command;
}

}  // namespace tolvek
