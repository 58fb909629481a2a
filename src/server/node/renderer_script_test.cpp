#include "server/node/renderer_script.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "server/node/renderer_pool.hpp"
#include "server/node/test_env.hpp"
#include "support/test_dir.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;

Diagnostic script_missing() { return Diagnostic::new_("TOL1102", "SSR renderer was not found"); }

constexpr RendererScript kScript{"ssr-renderer.mjs", script_missing, "Failed to start Node for React SSR", ""};

// "<script path> <command line...> | NAME=value ..." for a command, or the error's text.
std::string shown(const std::expected<RendererCommand, TolvekError>& command) {
  if (!command) return command.error().text();
  std::string text;
  for (const auto& arg : command->args) text += arg + " ";
  if (command->job) {
    for (const auto& arg : job_command_line(*command->job).args) text += arg + " ";
  }
  text += "|";
  for (const auto& [name, value] : command->env) text += " " + name + "=" + value;
  return text;
}

// A production server looks up the runtime script and reads the project's variables once per
// worker generation: a request after the first reads and stats none of them, so what changes on
// disk is seen only once the workers are renewed (a new build or an edited .env renews them).
// Elsewhere every command is looked up afresh.
TEST(RendererScriptCommand, AFixedAppLooksItsInputsUpOncePerWorkerGeneration) {
  TestDir project;
  const fs::path script = project.write("node_modules/tolvek/runtime/ssr-renderer.mjs");
  project.write(".env", "A=first\n");
  const std::string path = script.string();
  boost::asio::io_context fixed, changing;
  set_workers_serve_fixed_app(fixed);
  test_env::ScopedCwd cwd(project.path());  // no checkout of the package here

  EXPECT_EQ(shown(renderer_script_command(kScript, project.path(), ClientRuntimeJob{"x"}, &fixed)), path + " x | A=first");
  EXPECT_EQ(shown(renderer_script_command(kScript, project.path(), ClientRuntimeJob{"x"}, &changing)), path + " x | A=first");
  project.write(".env", "A=second\n");
  EXPECT_EQ(shown(renderer_script_command(kScript, project.path(), ClientRuntimeJob{"y"}, &fixed)), path + " y | A=first");
  EXPECT_EQ(shown(renderer_script_command(kScript, project.path(), ClientRuntimeJob{"x"}, &changing)), path + " x | A=second");

  renew_workers(fixed);
  EXPECT_EQ(shown(renderer_script_command(kScript, project.path(), ClientRuntimeJob{"x"}, &fixed)), path + " x | A=second");

  // A failure is not kept: the next request looks again.
  fs::remove(script);
  renew_workers(fixed);
  EXPECT_EQ(shown(renderer_script_command(kScript, project.path(), ClientRuntimeJob{"x"}, &fixed)), "TOL1102: SSR renderer was not found\n");
  project.write("node_modules/tolvek/runtime/ssr-renderer.mjs");
  EXPECT_EQ(shown(renderer_script_command(kScript, project.path(), ClientRuntimeJob{"x"}, &fixed)), path + " x | A=second");
}

}  // namespace
}  // namespace tolvek
