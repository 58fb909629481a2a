#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

#include "cli/build_step.hpp"

namespace tolvek {

/// A stand-in for the production build that needs no Node: replaces root/.tolvek with a copy of
/// root/app at .tolvek/server/app (regular files and directories only, as the build copies),
/// prints "fake build of {root}" and counts its calls in `*calls` when given.
inline BuildStep fake_build(int* calls = nullptr) {
  return [calls](BuildArgs args) -> std::expected<void, CommandError> {
    namespace fs = std::filesystem;
    if (calls != nullptr) ++*calls;
    std::error_code error;
    fs::remove_all(args.root / ".tolvek", error);
    fs::create_directories(args.root / ".tolvek/server", error);
    fs::copy(args.root / "app", args.root / ".tolvek/server/app",
             fs::copy_options::recursive | fs::copy_options::skip_symlinks, error);
    if (error) return std::unexpected(CommandError(error));
    const std::string line = "fake build of " + args.root.native() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    return {};
  };
}

}  // namespace tolvek
