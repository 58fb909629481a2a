/*
 * Turns each RendererJob alternative into what a renderer receives. A warm worker gets a kind name
 * and one compact JSON object of fields, while a script run as its own process gets an argument
 * list and environment variables. It also resolves a route's conventional files from disk and
 * counts those resolutions in a process-wide atomic. Overloaded merges per-type lambdas, so every
 * std::visit here must cover every alternative or it does not compile. FieldsWriter writes the
 * JSON text directly as fields are added.
 */
#include "server/node/jobs.hpp"

#include <atomic>
#include <utility>

#include "support/files.hpp"
#include "support/json.hpp"
#include "support/utf8.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;

template <class... Visitors>
struct Overloaded : Visitors... {
  using Visitors::operator()...;
};
// Spelled out for clang 16, which does not deduce an aggregate's pack from its initializers.
template <class... Visitors>
Overloaded(Visitors...) -> Overloaded<Visitors...>;

// The folders from `app_dir` down to the route's own, outermost first; only `app_dir` for a route
// file outside it.
std::vector<fs::path> route_folders(const fs::path& app_dir, const fs::path& route_file) {
  // Example: app_dir "/p/app" and route file "/p/app/blog/[id]/page.tsx" give "/p/app",
  // "/p/app/blog" and "/p/app/blog/[id]". A route file directly in "/p/app" gives "." and so only
  // app_dir.
  std::vector<fs::path> folders{app_dir};
  const fs::path relative = route_file.parent_path().lexically_relative(app_dir);
  // A route file outside app_dir yields an empty path, an absolute path or one starting with "..",
  // and stops at app_dir alone.
  if (relative.empty() || relative == "." || relative.is_absolute() || *relative.begin() == "..") return folders;
  fs::path dir = app_dir;
  for (const fs::path& part : relative) {
    dir /= part;
    folders.push_back(dir);
  }
  return folders;
}

std::optional<fs::path> existing(fs::path file) {
  if (!regular_file_exists(file)) return std::nullopt;
  return file;
}

std::string text_of(const fs::path& path) { return lossy_path(path); }

// One compact JSON object written as its fields come, the way `write_compact` writes the same
// object: a job's fields are written for every request, and building a tree of values first
// cost more than the rest of the job's preparation.
class FieldsWriter {
 public:
  // The key and value are both written as JSON strings, with a comma before every field but the
  // first.
  FieldsWriter& text(std::string_view key, std::string_view utf8) {
    name(key);
    append_json_string(text_, utf8);
    return *this;
  }
  FieldsWriter& path(std::string_view key, const fs::path& path) { return text(key, text_of(path)); }
  // An absent path is written as JSON null rather than being left out.
  FieldsWriter& optional_path(std::string_view key, const std::optional<fs::path>& path) {
    if (path) return this->path(key, *path);
    name(key);
    text_ += "null";
    return *this;
  }
  FieldsWriter& paths(std::string_view key, const std::vector<fs::path>& paths) {
    name(key);
    text_ += '[';
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (i > 0) text_ += ',';
      append_json_string(text_, text_of(paths[i]));
    }
    text_ += ']';
    return *this;
  }
  // A value that is JSON already.
  FieldsWriter& json(std::string_view key, std::string_view json) {
    name(key);
    text_ += json;
    return *this;
  }
  // The object's text; the writer is left empty.
  std::string done() {
    text_ += '}';
    // The writer resets to "{" so it can be reused; the returned text is a whole object such as
    // {"root":"/p"}.
    return std::exchange(text_, "{");
  }

 private:
  void name(std::string_view key) {
    // A size above 1 means a field already follows the "{", so a comma is needed. For example, "{"
    // becomes {"root":"/p" and then {"root":"/p","appDir":...
    if (text_.size() > 1) text_ += ',';
    append_json_string(text_, key);
    text_ += ':';
  }
  std::string text_ = "{";
};

std::string params_object(const RouteParams& params) {
  FieldsWriter object;
  // An empty parameter set gives "{}".
  for (const auto& [name, value] : params) object.text(lossy_utf8(name), lossy_utf8(value));
  return object.done();
}

// The fields every page-shaped job has: where the page is, what was asked, its resolved files.
FieldsWriter page_fields(const PageTarget& page) {
  const RouteFiles& files = page.files;
  FieldsWriter fields;
  // Field order is fixed. "boundaries" is built by a separate writer and inserted as finished JSON
  // text.
  fields.path("root", page.root)
      .path("appDir", page.app_dir)
      .path("routeFile", page.route_file)
      .text("path", lossy_utf8(page.path))
      .json("params", params_object(page.params))
      .paths("layouts", files.layouts)
      .optional_path("serverModule", files.server_module)
      .optional_path("clientModule", files.client_module)
      .json("boundaries", FieldsWriter()
                              .optional_path("loading", files.loading)
                              .paths("errors", files.errors)
                              .optional_path("notFound", files.not_found)
                              .done());
  // The writer is returned still open, so the clientBundle case can append "update" before done()
  // closes it.
  return fields;
}

// The command line of the page renderers: root, application directory, route file, path,
// parameters as JSON.
JobCommandLine page_command_line(const PageTarget& page) {
  // The environment stays empty here; only the navigation case of job_command_line adds a
  // variable.
  return {{page.root.string(), page.app_dir.string(), page.route_file.string(), page.path, params_json(page.params)},
          {}};
}

}  // namespace

namespace {
// Relaxed ordering is enough, because the counter orders no other memory and only its total is
// read.
std::atomic<std::uint64_t> resolutions{0};
}  // namespace

std::uint64_t route_file_resolutions() { return resolutions.load(std::memory_order_relaxed); }

RouteFiles resolve_route_files(const fs::path& app_dir, const fs::path& route_file) {
  // Each call is counted before the disk is touched, whether or not any file is found.
  resolutions.fetch_add(1, std::memory_order_relaxed);
  RouteFiles files;
  for (const fs::path& dir : route_folders(app_dir, route_file)) {
    // Layouts and error files accumulate outermost first, while loading and not-found are
    // overwritten so the deepest folder wins.
    if (auto layout = existing(dir / "layout.tsx")) files.layouts.push_back(std::move(*layout));
    if (auto loading = existing(dir / "loading.tsx")) files.loading = std::move(loading);
    if (auto error = existing(dir / "error.tsx")) files.errors.push_back(std::move(*error));
    if (auto not_found = existing(dir / "not-found.tsx")) files.not_found = std::move(not_found);
  }
  // The server and client modules are looked up only in the route file's own folder, not in the
  // folders walked above.
  const fs::path folder = route_file.parent_path();
  files.server_module = existing(folder / "server.ts");
  // "server.js" is used only when there is no "server.ts".
  if (!files.server_module) files.server_module = existing(folder / "server.js");
  files.client_module = existing(folder / "client.tsx");
  return files;
}

std::string_view job_kind(const RendererJob& job) {
  return std::visit(Overloaded{
                        [](const PageJob& page) -> std::string_view { return page.navigation ? "navigation" : "page"; },
                        [](const StylesJob&) -> std::string_view { return "styles"; },
                        [](const ApiJob&) -> std::string_view { return "api"; },
                        [](const ActionJob&) -> std::string_view { return "action"; },
                        [](const ClientBundleJob&) -> std::string_view { return "clientBundle"; },
                        [](const ClientUpdateJob&) -> std::string_view { return "clientUpdate"; },
                        [](const ClientRuntimeJob&) -> std::string_view { return "clientRuntime"; },
                        [](const TailwindJob&) -> std::string_view { return "tailwind"; },
                    },
                    job);
}

std::string job_fields(const RendererJob& job) {
  // Each branch returns an open writer, and done() closes the object once at the end.
  FieldsWriter fields = std::visit(
      Overloaded{
          [](const PageJob& page) { return page_fields(page.page); },
          [](const StylesJob& styles) { return page_fields(styles.page); },
          [](const ClientBundleJob& bundle) {
            FieldsWriter fields = page_fields(bundle.page);
            // With no update sources, the "update" field is left out entirely rather than written
            // as [].
            if (!bundle.update.empty()) fields.paths("update", bundle.update);
            return fields;
          },
          [](const ApiJob& api) {
            FieldsWriter fields;
            fields.path("root", api.root)
                .path("routeFile", api.route_file)
                .text("method", lossy_utf8(api.method))
                .text("path", lossy_utf8(api.path))
                .json("params", params_object(api.params));
            return fields;
          },
          [](const ActionJob& action) {
            FieldsWriter fields;
            fields.path("root", action.root)
                .path("module", action.module)
                .text("name", lossy_utf8(action.name))
                .text("body", lossy_utf8(action.body))
                .text("pagePath", lossy_utf8(action.page_path));
            // The upload fields appear only when the action carries an upload.
            if (action.upload) {
              fields.text("uploadType", lossy_utf8(action.upload->content_type)).path("uploadFile", action.upload->file);
            }
            return fields;
          },
          [](const ClientUpdateJob& update) {
            FieldsWriter fields;
            fields.path("root", update.root).path("appDir", update.app_dir).paths("update", update.update);
            return fields;
          },
          [](const ClientRuntimeJob& runtime) {
            FieldsWriter fields;
            fields.path("root", runtime.root);
            return fields;
          },
          [](const TailwindJob& tailwind) {
            FieldsWriter fields;
            fields.path("root", tailwind.root).path("styleSheet", tailwind.style_sheet).path("cli", tailwind.cli);
            return fields;
          },
      },
      job);
  return fields.done();
}

JobCommandLine job_command_line(const RendererJob& job) {
  return std::visit(
      Overloaded{
          [](const PageJob& page) {
            JobCommandLine line = page_command_line(page.page);
            // Navigation is signalled through the environment, so its arguments are the same as a
            // page's.
            if (page.navigation) line.env.emplace("TOLVEK_PAGE_MODE", "navigation");
            return line;
          },
          [](const StylesJob& styles) { return page_command_line(styles.page); },
          [](const ClientBundleJob& bundle) { return page_command_line(bundle.page); },
          [](const ApiJob& api) {
            return JobCommandLine{
                {api.root.string(), api.route_file.string(), api.method, api.path, params_json(api.params)}, {}};
          },
          [](const ActionJob& action) {
            JobCommandLine line{
                {action.root.string(), action.module.string(), action.name, action.body, action.page_path}, {}};
            // The upload's content type and file path become the sixth and seventh arguments,
            // after the five fixed ones.
            if (action.upload) {
              line.args.push_back(action.upload->content_type);
              line.args.push_back(action.upload->file.string());
            }
            return line;
          },
          // The root alone, which the client renderer refuses with its count of arguments.
          [](const ClientUpdateJob& update) { return JobCommandLine{{update.root.string()}, {}}; },
          [](const ClientRuntimeJob& runtime) { return JobCommandLine{{runtime.root.string()}, {}}; },
          [](const TailwindJob& tailwind) {
            // Tailwind arguments are the root, the style sheet and the CLI path, in that order.
            return JobCommandLine{{tailwind.root.string(), tailwind.style_sheet.string(), tailwind.cli.string()}, {}};
          },
      },
      job);
}

}  // namespace tolvek
