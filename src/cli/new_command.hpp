#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/cli.hpp"
#include "cli/command_error.hpp"

namespace tolvek {

/// The npm package name for an app in `folder`: its last component in lower case, with every
/// character npm does not take in a name replaced by "-"; "tolvek-app" when nothing is left.
std::string app_package_name(const std::filesystem::path& folder);

/// The folder of the framework's npm package that belongs to the running binary: the
/// repository's packages/tolvek when the binary runs from a checkout's build folder, or the
/// package whose bin/ folder holds it. Nothing for a binary installed elsewhere.
std::optional<std::filesystem::path> own_runtime_package();

/// How a new app depends on the `tolvek` package: "file:" and the package folder when there is
/// one, else the caret range of the tool's own version ("^1.0.1"), taken from the npm registry.
std::string runtime_dependency(const std::optional<std::filesystem::path>& package);

/// `tolvek new <FOLDER>`: writes a typed starter app into `folder` (created when missing):
/// package.json (scripts dev, build, start; tolvek, react and react-dom; TypeScript and the
/// type packages of React and Node), tsconfig.json, tolvek-env.d.ts, app/layout.tsx,
/// app/page.tsx and .gitignore, then runs `npm install` there unless `install` is false, and
/// prints the next steps. Refuses a folder that is not empty ("{folder} is not empty; ...") or
/// a file in its place, before writing anything. Fails with the I/O error of a write, or when
/// npm cannot be started or fails (its last output lines as the cause).
std::expected<void, CommandError> create_app(NewArgs args);

}  // namespace tolvek
