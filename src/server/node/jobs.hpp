#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "graph/route_match.hpp"

namespace tolvek {

/// The files the route conventions give a page, resolved from the application directory down to
/// the page's own folder: every "layout.tsx" on the way (outermost first), the page's neighbours
/// "server.ts" (else "server.js") and "client.tsx", and the boundary files: the nearest
/// "loading.tsx", every "error.tsx" (outermost first) and the nearest "not-found.tsx".
struct RouteFiles {
  std::vector<std::filesystem::path> layouts;
  std::optional<std::filesystem::path> server_module;
  std::optional<std::filesystem::path> client_module;
  std::optional<std::filesystem::path> loading;
  std::vector<std::filesystem::path> errors;
  std::optional<std::filesystem::path> not_found;

  friend bool operator==(const RouteFiles&, const RouteFiles&) = default;
};

/// The conventional files of the route whose file is `route_file` under `app_dir`, as they are on
/// disk now (each a regular file; paths joined onto `app_dir` as it is held). A route file outside
/// `app_dir` gets only what `app_dir` itself holds.
RouteFiles resolve_route_files(const std::filesystem::path& app_dir, const std::filesystem::path& route_file);

/// How many times `resolve_route_files` has looked at the disk in this process: tests read it to
/// tell that a production server resolves a route's files once.
std::uint64_t route_file_resolutions();

/// What a page-shaped job is about: the project, the page's route file, the request path and its
/// parameters, and the page's resolved files.
struct PageTarget {
  std::filesystem::path root;
  std::filesystem::path app_dir;
  std::filesystem::path route_file;
  std::string path;  // the request path, without the query
  RouteParams params;
  RouteFiles files;
};

/// The page a request renders: its document ("page"), or with `navigation` the record the client
/// router needs to move to it ("navigation": layouts, query, page data; no HTML).
struct PageJob {
  PageTarget page;
  bool navigation = false;
};

/// The CSS Modules rules of a page's modules, without rendering it ("styles").
struct StylesJob {
  PageTarget page;
};

/// One call of an API route's handler ("api").
struct ApiJob {
  std::filesystem::path root;
  std::filesystem::path route_file;
  std::string method;  // upper case, as the request named it
  std::string path;
  RouteParams params;
};

/// An uploaded multipart body an action reads from a file: its content type and where it is.
struct ActionUpload {
  std::string content_type;
  std::filesystem::path file;
};

/// One call of a server action ("action").
struct ActionJob {
  std::filesystem::path root;
  std::filesystem::path module;  // the page's action.ts (or action.js)
  std::string name;              // the exported function called
  std::string body;              // the request body text (JSON arguments)
  std::string page_path;
  std::optional<ActionUpload> upload;
};

/// The hydration bundle of a page ("clientBundle").
struct ClientBundleJob {
  PageTarget page;
  /// Development hot reload: the application sources saved since the page loaded its bundle,
  /// checked by the server (absolute, inside the project). When given, the renderer may answer
  /// with an update of these modules alone instead of the whole bundle ("update").
  std::vector<std::filesystem::path> update = {};
};

/// Development hot reload: an update of the application sources `update` alone, prepared as
/// soon as they are saved, before any page asks for it ("clientUpdate"). Answered with the
/// update's script, or without one when an update of these sources cannot be built. Warm workers
/// only: a process of its own has no command line for it.
struct ClientUpdateJob {
  std::filesystem::path root;
  std::filesystem::path app_dir;
  std::vector<std::filesystem::path> update;
};

/// The development client runtime shared by every page ("clientRuntime").
struct ClientRuntimeJob {
  std::filesystem::path root;
};

/// One Tailwind style sheet compiled as the CLI at `cli` would ("tailwind").
struct TailwindJob {
  std::filesystem::path root;
  std::filesystem::path style_sheet;
  std::filesystem::path cli;
};

/// Every kind of work the renderer scripts do for the server.
using RendererJob =
    std::variant<PageJob, StylesJob, ApiJob, ActionJob, ClientBundleJob, ClientUpdateJob, ClientRuntimeJob,
                 TailwindJob>;

/// The job's kind as the warm worker reads it: "page", "navigation", "styles", "api", "action",
/// "clientBundle", "clientUpdate", "clientRuntime" or "tailwind".
std::string_view job_kind(const RendererJob& job);

/// The job's named fields as one compact JSON object (paths as held, parameters as an object,
/// absent files as null), which a warm worker hands to the renderer script as it is.
std::string job_fields(const RendererJob& job);

/// What a renderer script run as a process of its own gets for `job`: its arguments after the
/// script's path, in the order the script's command line takes them, and the variables it reads
/// besides (TOLVEK_PAGE_MODE=navigation for a navigation job). This is the one place that knows
/// argument positions; the resolved route files have no room there, and such a script works them
/// out itself.
struct JobCommandLine {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
};
JobCommandLine job_command_line(const RendererJob& job);

}  // namespace tolvek
