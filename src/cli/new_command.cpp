/*
 * Creates a new app folder. create_app refuses a folder that exists and is not empty, derives the
 * package name from the folder, and chooses the tolvek dependency. That dependency is a file: path
 * to the package beside the running binary, or else a caret range of the tool's version. It then
 * writes the starter files, optionally runs npm install and prints the next steps, flushing
 * messages before long steps so they appear ahead of later output.
 */
#include "cli/new_command.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "server/process/process_runner.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/utf8.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;

// npm may take minutes on a slow network; a hung install still ends.
constexpr std::chrono::minutes kInstallDeadline{10};
// How much of a failed install's output is quoted.
constexpr std::size_t kQuotedLines = 20;

// True when `dir` holds the package.json of the package named "tolvek".
bool is_runtime_package(const fs::path& dir) {
  const auto text = read_file(dir / "package.json");
  if (!text) return false;
  // Parsing without exceptions yields a discarded value on bad JSON, which is not an object, so a
  // malformed package.json reads as false.
  const nlohmann::json package = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  // A missing name gives null, which never equals "tolvek".
  return package.is_object() && package.value("name", nlohmann::json()) == "tolvek";
}

ordered_json package_json(const std::string& name, const std::string& runtime) {
  // runtime is the text from runtime_dependency: a file: path or a caret version.
  ordered_json package = ordered_json::object();
  package["name"] = name;
  package["private"] = true;
  package["type"] = "module";
  package["scripts"] = {{"dev", "tolvek dev"}, {"build", "tolvek build"}, {"start", "tolvek start"}};
  package["dependencies"] = {{"react", "^19.0.0"}, {"react-dom", "^19.0.0"}, {"tolvek", runtime}};
  package["devDependencies"] = {{"@types/node", "^20.0.0"},
                                {"@types/react", "^19.0.0"},
                                {"@types/react-dom", "^19.0.0"},
                                {"typescript", "^5.0.0"}};
  return package;
}

// What `tsc --noEmit` needs for TSX under this framework: React's automatic JSX runtime, the
// package's `exports` resolved as a bundler does, and the type packages of Node and React.
constexpr std::string_view kTsconfig = R"({
  "compilerOptions": {
    "target": "ES2022",
    "lib": ["DOM", "DOM.Iterable", "ES2022"],
    "module": "ESNext",
    "moduleResolution": "Bundler",
    "jsx": "react-jsx",
    "types": ["node", "react", "react-dom"],
    "strict": true,
    "isolatedModules": true,
    "skipLibCheck": true,
    "noEmit": true
  },
  "include": ["tolvek-env.d.ts", "app", "components", "server"]
}
)";

constexpr std::string_view kEnvDeclarations = "/// <reference types=\"tolvek/env\" />\n";

constexpr std::string_view kGitignore = "node_modules/\n.tolvek/\n.env.local\n";

std::string layout_tsx(const std::string& name) {
  // Doubled braces are literal JSX braces for fmt; the single {} is the package name, used as the
  // page title.
  return fmt::format(R"(import type {{ LayoutProps }} from "tolvek";

export default function RootLayout({{ children }}: LayoutProps) {{
  return (
    <html lang="en">
      <head>
        <meta charSet="utf-8" />
        <meta name="viewport" content="width=device-width, initial-scale=1" />
        <title>{}</title>
      </head>
      <body>{{children}}</body>
    </html>
  );
}}
)",
                     name);
}

std::string page_tsx(const std::string& name) {
  return fmt::format(R"(export default function Home() {{
  return (
    <main>
      <h1>Hello from {}</h1>
      <p>Edit app/page.tsx and save: the page updates by itself.</p>
    </main>
  );
}}
)",
                     name);
}

// `text` as one word for a POSIX shell: as it is when it holds only characters no shell treats
// specially, else in single quotes.
std::string shell_word(const std::string& text) {
  // An empty text is not plain, so it becomes '' rather than vanishing from the command.
  const bool plain = !text.empty() && std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-' || c == '/' || c == '+' || c == ',' || c == ':' || c == '@';
  });
  if (plain) return text;
  std::string quoted = "'";
  // Each single quote closes the quoting, adds an escaped quote and reopens it: it's becomes
  // 'it'\''s'.
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The last `count` lines of `text`.
std::string last_lines(std::string_view text, std::size_t count) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::size_t start = text.size();
  // Walks back from the end and stops just after the count-th newline. For "a\nb\nc" with count 2
  // it stops at 2 and keeps "b\nc"; with fewer lines it reaches 0 and keeps them all.
  for (std::size_t seen = 0; start > 0 && seen < count; --start) {
    if (text[start - 1] == '\n' && ++seen == count) break;
  }
  return std::string(text.substr(start));
}

std::expected<void, CommandError> refuse_unless_empty(const fs::path& folder) {
  std::error_code error;
  // symlink_status does not follow links, so a dangling link counts as existing. not_found is
  // tested before the error code, so a missing folder is accepted.
  const fs::file_status status = fs::symlink_status(folder, error);
  if (status.type() == fs::file_type::not_found) return {};
  if (error) return std::unexpected(CommandError(error));
  // status follows links: a link to a directory passes, while a file or a dangling link is
  // refused.
  if (!fs::is_directory(fs::status(folder, error))) {
    return std::unexpected(CommandError(fmt::format(
        "{} exists and is not a folder; choose a new or empty folder for the app", lossy_path(folder))));
  }
  // An error from is_empty is reported as itself, not as "not empty".
  if (!fs::is_empty(folder, error) || error) {
    if (error) return std::unexpected(CommandError(error));
    return std::unexpected(CommandError(fmt::format(
        "{} is not empty; choose a new or empty folder for the app, so that no file of yours is overwritten",
        lossy_path(folder))));
  }
  return {};
}

std::expected<void, CommandError> install(const fs::path& folder) {
  std::printf("Installing packages with npm install (--no-install skips this)...\n");
  // Flushed so the notice shows before the install, which may run for minutes.
  std::fflush(stdout);
  ProcessCommand command{"npm", {"install", "--no-audit", "--no-fund"}, {}, folder, kInstallDeadline};
  const auto result = run_process_blocking(std::move(command));
  if (!result) {
    // A start failure of no_such_file_or_directory means npm could not be found, so the message
    // names the remedies.
    if (result.error() == std::errc::no_such_file_or_directory) {
      return std::unexpected(CommandError::context(
          "npm was not found: install Node.js 20 or newer with npm, or run tolvek new with --no-install",
          CommandError(result.error())));
    }
    return std::unexpected(CommandError::context("npm install failed", CommandError(result.error())));
  }
  if (!result->succeeded()) {
    // Standard error is quoted when npm wrote any, else standard output, cut to the last 20 lines.
    const std::string output = lossy_utf8(result->err.empty() ? result->out : result->err);
    return std::unexpected(CommandError::context(
        fmt::format("npm install failed in {}; fix the cause below and run npm install there again",
                    lossy_path(folder)),
        CommandError(last_lines(output, kQuotedLines))));
  }
  return {};
}

}  // namespace

std::string app_package_name(const fs::path& folder) {
  std::error_code error;
  // Made absolute and normalised so "." and "a/.." name a real folder. On error the path is empty,
  // and the name falls back below.
  fs::path path = fs::absolute(folder, error).lexically_normal();
  if (path.filename().empty()) path = path.parent_path();  // "my-app/" and "."
  const std::string base = path.filename().string();
  std::string name;
  for (const char c : base) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    // Capitals are lowered, the other kept characters stay, and every other byte, non-ASCII
    // included, becomes '-': "My App" gives "my-app".
    if (c >= 'A' && c <= 'Z') {
      name += static_cast<char>(c - 'A' + 'a');
    } else {
      name += keep ? c : '-';
    }
  }
  // npm refuses names starting with "." or "_".
  while (!name.empty() && (name.front() == '.' || name.front() == '_')) name.erase(0, 1);
  // A name stripped to nothing, as from "_", falls back to tolvek-app.
  return name.empty() ? "tolvek-app" : name;
}

std::optional<fs::path> own_runtime_package() {
  std::error_code error;
  const fs::path exe = fs::read_symlink("/proc/self/exe", error);
  // Without a readable /proc/self/exe no package is found, and the dependency uses the caret
  // version.
  if (error) return std::nullopt;
  const fs::path dir = exe.parent_path();
  // build/tolvek in a checkout, or bin/tolvek-native inside the package (placed by scripts/setup).
  for (const fs::path& candidate : {dir.parent_path() / "packages" / "tolvek", dir.parent_path()}) {
    // The first candidate holding the package named tolvek wins.
    if (is_runtime_package(candidate)) return candidate.lexically_normal();
  }
  return std::nullopt;
}

std::string runtime_dependency(const std::optional<fs::path>& package) {
  if (package) return "file:" + package->string();
  return fmt::format("^{}", kToolVersion);
}

std::expected<void, CommandError> create_app(NewArgs args) {
  const fs::path& folder = args.folder;
  // Checked before anything is written, so a refused folder is left untouched.
  if (auto empty = refuse_unless_empty(folder); !empty) return empty;

  const std::string name = app_package_name(folder);
  const std::string runtime = runtime_dependency(own_runtime_package());
  const std::pair<const char*, std::string> files[] = {
      {"package.json", write_pretty(package_json(name, runtime)) + "\n"},
      {"tsconfig.json", std::string(kTsconfig)},
      {"tolvek-env.d.ts", std::string(kEnvDeclarations)},
      {".gitignore", std::string(kGitignore)},
      {"app/layout.tsx", layout_tsx(name)},
      {"app/page.tsx", page_tsx(name)},
  };
  if (auto made = make_directories(folder / "app"); !made) return std::unexpected(CommandError(made.error()));
  for (const auto& [file, text] : files) {
    // The first failing write ends the command; files already written stay.
    if (auto written = write_file(folder / file, text); !written) {
      return std::unexpected(CommandError::context(fmt::format("failed to write {}", lossy_path(folder / file)),
                                                   CommandError(written.error())));
    }
  }
  std::printf("Created the app %s in %s (tolvek from %s)\n", name.c_str(), lossy_path(folder).c_str(),
              runtime.c_str());
  std::fflush(stdout);

  if (args.install) {
    // A failed install returns its error; the created files remain in the folder.
    if (auto installed = install(folder); !installed) return installed;
  }
  // The folder is quoted for a shell, so the cd line can be pasted even when it holds spaces.
  std::string next = fmt::format("\nNext:\n  cd {}\n", shell_word(lossy_path(folder)));
  if (!args.install) next += "  npm install\n";
  next += "  npm run dev      # http://localhost:3000, with hot reload\n";
  std::fwrite(next.data(), 1, next.size(), stdout);
  return {};
}

}  // namespace tolvek
