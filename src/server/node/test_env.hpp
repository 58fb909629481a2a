#pragma once

// Test support: scoped changes of the process environment and working directory, a blocking
// run of one server coroutine, and fake renderer scripts that replay what a test wrote.

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "server/http/async.hpp"
#include "support/files.hpp"
#include "support/test_dir.hpp"

namespace tolvek::test_env {

/// Sets (or, with a null value, unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

/// Changes the working directory for one scope.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() { std::filesystem::current_path(old_); }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path old_;
};

/// Runs one server coroutine to completion on a private io_context and returns its result.
template <typename T>
T run_blocking(Async<T> task) {
  boost::asio::io_context context;
  std::optional<T> result;
  boost::asio::co_spawn(context, std::move(task), [&result](std::exception_ptr failure, T value) {
    if (failure) std::rethrow_exception(failure);
    result.emplace(std::move(value));
  });
  context.run();
  return std::move(*result);
}

/// A renderer script that replays <project root>/fake/stdout and fake/stderr (when they exist),
/// exits with the number in fake/exit (0 without it) and records its arguments after the
/// script path in fake/args.json. The project root is the first argument of every renderer.
inline constexpr std::string_view kReplayRenderer = R"(import fs from "node:fs";
import path from "node:path";
const dir = path.join(process.argv[2], "fake");
fs.writeFileSync(path.join(dir, "args.json"), JSON.stringify(process.argv.slice(2)));
const read = (name) => { try { return fs.readFileSync(path.join(dir, name)); } catch { return null; } };
const out = read("stdout");
if (out !== null) process.stdout.write(out);
const err = read("stderr");
if (err !== null) process.stderr.write(err);
process.exitCode = Number(read("exit") ?? 0);
)";

/// A project whose renderers are replay fakes: each of `names` is installed under
/// node_modules/tolvek/runtime, so tests must run with a working directory that has no
/// packages/tolvek/runtime of its own (the project itself serves).
class FakeRendererProject {
 public:
  explicit FakeRendererProject(std::initializer_list<std::string_view> names) {
    for (const std::string_view name : names) {
      dir_.write("node_modules/tolvek/runtime/" + std::string(name), kReplayRenderer);
    }
    std::filesystem::create_directories(dir_.path() / "fake");
  }

  const std::filesystem::path& root() const { return dir_.path(); }
  const TestDir& dir() const { return dir_; }

  /// What the next renderer run prints and how it exits.
  void replay(std::string_view stdout_text, int exit_code = 0, std::string_view stderr_text = "") const {
    dir_.write("fake/stdout", stdout_text);
    dir_.write("fake/stderr", stderr_text);
    dir_.write("fake/exit", std::to_string(exit_code));
  }

  /// The arguments of the last run as JSON text, or "" when no renderer ran since `replay`.
  std::string last_args() const {
    auto text = read_file(dir_.path() / "fake/args.json");
    return text ? *text : "";
  }
  /// Forgets the arguments of the last run.
  void clear_args() const { std::filesystem::remove(dir_.path() / "fake/args.json"); }

 private:
  TestDir dir_;
};

}  // namespace tolvek::test_env
