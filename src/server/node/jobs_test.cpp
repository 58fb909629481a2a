#include "server/node/jobs.hpp"

#include <gtest/gtest.h>

#include "support/test_dir.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;

// The route files as text relative to `app`, one kind per line, for whole comparisons.
std::string shown(const RouteFiles& files, const fs::path& app) {
  auto rel = [&](const fs::path& file) { return file.lexically_relative(app).generic_string(); };
  auto one = [&](const std::optional<fs::path>& file) { return file ? rel(*file) : std::string("-"); };
  std::string text = "layouts:";
  for (const auto& layout : files.layouts) text += " " + rel(layout);
  text += "\nerrors:";
  for (const auto& error : files.errors) text += " " + rel(error);
  return text + "\nloading: " + one(files.loading) + "\nnot found: " + one(files.not_found) +
         "\nserver: " + one(files.server_module) + "\nclient: " + one(files.client_module);
}

TEST(ResolveRouteFiles, FollowsTheFolderChainFromTheAppDirectoryDown) {
  TestDir project;
  const fs::path app = project.path() / "app";
  for (const char* file : {"layout.tsx", "error.tsx", "not-found.tsx", "loading.tsx", "(shop)/layout.tsx",
                           "(shop)/[id]/page.tsx", "(shop)/[id]/error.tsx", "(shop)/[id]/loading.tsx",
                           "(shop)/[id]/server.js", "(shop)/[id]/client.tsx", "blog/page.tsx", "blog/server.ts",
                           "blog/server.js", "blog/layout.jsx"}) {
    project.write(fs::path("app") / file);
  }
  fs::create_directories(app / "odd/layout.tsx");  // a folder, not a file

  struct Case {
    const char* route;
    const char* expected;
    const char* why;
  };
  const std::vector<Case> cases{
      {"(shop)/[id]/page.tsx",
       "layouts: layout.tsx (shop)/layout.tsx\nerrors: error.tsx (shop)/[id]/error.tsx\nloading: (shop)/[id]/loading.tsx\n"
       "not found: not-found.tsx\nserver: (shop)/[id]/server.js\nclient: (shop)/[id]/client.tsx",
       "groups and brackets count as folders; the nearest loading wins, every error boundary is kept"},
      {"blog/page.tsx",
       "layouts: layout.tsx\nerrors: error.tsx\nloading: loading.tsx\nnot found: not-found.tsx\nserver: blog/server.ts\n"
       "client: -",
       "server.ts wins over server.js; only layout.tsx is a layout"},
      {"odd/page.tsx",
       "layouts: layout.tsx\nerrors: error.tsx\nloading: loading.tsx\nnot found: not-found.tsx\nserver: -\nclient: -",
       "a folder named like a layout is no layout"},
      {"../elsewhere/page.tsx",
       "layouts: layout.tsx\nerrors: error.tsx\nloading: loading.tsx\nnot found: not-found.tsx\nserver: -\nclient: -",
       "a route file outside the app directory gets only what the app directory holds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(shown(resolve_route_files(app, app / c.route), app), c.expected);
  }
}

// The warm road gets named fields and the per-request road the command line a custom renderer
// takes, from one job: each row shows both.
TEST(RendererJobs, OneJobGivesTheWorkersFieldsAndTheProcessCommandLine) {
  RouteFiles files;
  files.layouts = {"app/layout.tsx"};
  files.server_module = "app/blog/server.ts";
  files.errors = {"app/error.tsx"};
  const PageTarget page{"site", "site/app", "site/app/blog/[slug]/page.tsx", "/blog/a b", {{"slug", "a b"}}, files};
  struct Case {
    RendererJob job;
    const char* kind;
    const char* fields;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  };
  const std::vector<Case> cases{
      {PageJob{page, false},
       "page",
       R"({"root":"site","appDir":"site/app","routeFile":"site/app/blog/[slug]/page.tsx","path":"/blog/a b",)"
       R"("params":{"slug":"a b"},"layouts":["app/layout.tsx"],"serverModule":"app/blog/server.ts","clientModule":null,)"
       R"("boundaries":{"loading":null,"errors":["app/error.tsx"],"notFound":null}})",
       {"site", "site/app", "site/app/blog/[slug]/page.tsx", "/blog/a b", R"({"slug":"a b"})"},
       {}},
      {PageJob{{"site", "site/app", "site/app/page.tsx", "/", {}, {}}, true},
       "navigation",
       R"({"root":"site","appDir":"site/app","routeFile":"site/app/page.tsx","path":"/","params":{},"layouts":[],)"
       R"("serverModule":null,"clientModule":null,"boundaries":{"loading":null,"errors":[],"notFound":null}})",
       {"site", "site/app", "site/app/page.tsx", "/", "{}"},
       {{"TOLVEK_PAGE_MODE", "navigation"}}},
      {ApiJob{"site", "site/app/api/route.ts", "POST", "/api", {}},
       "api",
       R"({"root":"site","routeFile":"site/app/api/route.ts","method":"POST","path":"/api","params":{}})",
       {"site", "site/app/api/route.ts", "POST", "/api", "{}"},
       {}},
      {ActionJob{"site", "site/app/action.ts", "save", R"({"a":1})", "/", std::nullopt},
       "action",
       R"({"root":"site","module":"site/app/action.ts","name":"save","body":"{\"a\":1}","pagePath":"/"})",
       {"site", "site/app/action.ts", "save", R"({"a":1})", "/"},
       {}},
      {ActionJob{"site", "site/app/action.ts", "upload", "", "/", ActionUpload{"multipart/form-data; boundary=x", "/tmp/u"}},
       "action",
       R"({"root":"site","module":"site/app/action.ts","name":"upload","body":"","pagePath":"/",)"
       R"("uploadType":"multipart/form-data; boundary=x","uploadFile":"/tmp/u"})",
       {"site", "site/app/action.ts", "upload", "", "/", "multipart/form-data; boundary=x", "/tmp/u"},
       {}},
      {ClientRuntimeJob{"site"}, "clientRuntime", R"({"root":"site"})", {"site"}, {}},
      {TailwindJob{".", "app/globals.css", "node_modules/.bin/tailwindcss"},
       "tailwind",
       R"({"root":".","styleSheet":"app/globals.css","cli":"node_modules/.bin/tailwindcss"})",
       {".", "app/globals.css", "node_modules/.bin/tailwindcss"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(job_kind(c.job), c.kind);
    EXPECT_EQ(job_fields(c.job), c.fields);
    const JobCommandLine line = job_command_line(c.job);
    EXPECT_EQ(line.args, c.args);
    EXPECT_EQ(line.env, c.env);
  }
  // The styles and client bundle jobs share the page's fields and command line.
  EXPECT_EQ(job_kind(StylesJob{page}), "styles");
  EXPECT_EQ(job_kind(ClientBundleJob{page}), "clientBundle");
  EXPECT_EQ(job_fields(StylesJob{page}), job_fields(PageJob{page, false}));
  EXPECT_EQ(job_command_line(ClientBundleJob{page}).args, job_command_line(PageJob{page, false}).args);
  // A hot-reload update names its files after the page's fields; the command line has no room
  // for them (a renderer run from one builds the whole bundle).
  const ClientBundleJob update{page, {"/site/components/A.tsx", "/site/app/page.tsx"}};
  std::string fields = job_fields(PageJob{page, false});
  fields.insert(fields.size() - 1, R"(,"update":["/site/components/A.tsx","/site/app/page.tsx"])");
  EXPECT_EQ(job_fields(update), fields);
  EXPECT_EQ(job_command_line(update).args, job_command_line(PageJob{page, false}).args);
}

// Parameters are raw URL bytes: invalid UTF-8 is replaced in the fields as on the command line.
TEST(RendererJobs, ParametersThatAreNotUtf8AreReplacedNotRefused) {
  const ApiJob job{"site", "site/app/api/[id]/route.ts", "GET", "/api/x", {{"id", "\xff"}}};
  EXPECT_EQ(job_fields(job), R"({"root":"site","routeFile":"site/app/api/[id]/route.ts","method":"GET","path":"/api/x",)"
                             "\"params\":{\"id\":\"\xEF\xBF\xBD\"}}");
  EXPECT_EQ(job_command_line(job).args.back(), "{\"id\":\"\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace tolvek
