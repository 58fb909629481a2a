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
  std::vector<fs::path> folders{app_dir};
  const fs::path relative = route_file.parent_path().lexically_relative(app_dir);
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

ordered_json optional_path(const std::optional<fs::path>& path) {
  return path ? ordered_json(text_of(*path)) : ordered_json(nullptr);
}

ordered_json path_list(const std::vector<fs::path>& paths) {
  ordered_json list = ordered_json::array();
  for (const fs::path& path : paths) list.push_back(text_of(path));
  return list;
}

ordered_json params_object(const RouteParams& params) {
  ordered_json object = ordered_json::object();
  for (const auto& [name, value] : params) object[lossy_utf8(name)] = lossy_utf8(value);
  return object;
}

// The fields every page-shaped job has: where the page is, what was asked, its resolved files.
ordered_json page_fields(const PageTarget& page) {
  const RouteFiles& files = page.files;
  return ordered_json{{"root", text_of(page.root)},
                      {"appDir", text_of(page.app_dir)},
                      {"routeFile", text_of(page.route_file)},
                      {"path", lossy_utf8(page.path)},
                      {"params", params_object(page.params)},
                      {"layouts", path_list(files.layouts)},
                      {"serverModule", optional_path(files.server_module)},
                      {"clientModule", optional_path(files.client_module)},
                      {"boundaries",
                       ordered_json{{"loading", optional_path(files.loading)},
                                    {"errors", path_list(files.errors)},
                                    {"notFound", optional_path(files.not_found)}}}};
}

// The command line of the page renderers: root, application directory, route file, path,
// parameters as JSON.
JobCommandLine page_command_line(const PageTarget& page) {
  return {{page.root.string(), page.app_dir.string(), page.route_file.string(), page.path, params_json(page.params)},
          {}};
}

}  // namespace

namespace {
std::atomic<std::uint64_t> resolutions{0};
}  // namespace

std::uint64_t route_file_resolutions() { return resolutions.load(std::memory_order_relaxed); }

RouteFiles resolve_route_files(const fs::path& app_dir, const fs::path& route_file) {
  resolutions.fetch_add(1, std::memory_order_relaxed);
  RouteFiles files;
  for (const fs::path& dir : route_folders(app_dir, route_file)) {
    if (auto layout = existing(dir / "layout.tsx")) files.layouts.push_back(std::move(*layout));
    if (auto loading = existing(dir / "loading.tsx")) files.loading = std::move(loading);
    if (auto error = existing(dir / "error.tsx")) files.errors.push_back(std::move(*error));
    if (auto not_found = existing(dir / "not-found.tsx")) files.not_found = std::move(not_found);
  }
  const fs::path folder = route_file.parent_path();
  files.server_module = existing(folder / "server.ts");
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
  const ordered_json fields = std::visit(
      Overloaded{
          [](const PageJob& page) { return page_fields(page.page); },
          [](const StylesJob& styles) { return page_fields(styles.page); },
          [](const ClientBundleJob& bundle) {
            ordered_json fields = page_fields(bundle.page);
            if (!bundle.update.empty()) fields["update"] = path_list(bundle.update);
            return fields;
          },
          [](const ApiJob& api) {
            return ordered_json{{"root", text_of(api.root)},
                                {"routeFile", text_of(api.route_file)},
                                {"method", lossy_utf8(api.method)},
                                {"path", lossy_utf8(api.path)},
                                {"params", params_object(api.params)}};
          },
          [](const ActionJob& action) {
            ordered_json fields{{"root", text_of(action.root)},
                                {"module", text_of(action.module)},
                                {"name", lossy_utf8(action.name)},
                                {"body", lossy_utf8(action.body)},
                                {"pagePath", lossy_utf8(action.page_path)}};
            if (action.upload) {
              fields["uploadType"] = lossy_utf8(action.upload->content_type);
              fields["uploadFile"] = text_of(action.upload->file);
            }
            return fields;
          },
          [](const ClientUpdateJob& update) {
            return ordered_json{{"root", text_of(update.root)},
                                {"appDir", text_of(update.app_dir)},
                                {"update", path_list(update.update)}};
          },
          [](const ClientRuntimeJob& runtime) { return ordered_json{{"root", text_of(runtime.root)}}; },
          [](const TailwindJob& tailwind) {
            return ordered_json{{"root", text_of(tailwind.root)},
                                {"styleSheet", text_of(tailwind.style_sheet)},
                                {"cli", text_of(tailwind.cli)}};
          },
      },
      job);
  return write_compact(fields);
}

JobCommandLine job_command_line(const RendererJob& job) {
  return std::visit(
      Overloaded{
          [](const PageJob& page) {
            JobCommandLine line = page_command_line(page.page);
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
            return JobCommandLine{{tailwind.root.string(), tailwind.style_sheet.string(), tailwind.cli.string()}, {}};
          },
      },
      job);
}

}  // namespace tolvek
