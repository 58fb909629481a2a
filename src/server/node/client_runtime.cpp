/*
 * Builds the development client runtime script by running the Node renderer
 * "client-runtime-renderer.mjs" with a job that carries only the project root, and serves it over
 * HTTP. render_client_runtime turns each renderer outcome into either the script text or a
 * TolvekError, using the diagnostic builders here for its own failures. client_runtime then maps
 * an error to a 500 answer served as JavaScript, or wraps the script in a 200 answer. It adds a
 * cache header only when the query names a version.
 */
#include "server/node/client_runtime.hpp"

#include "server/failure_answer.hpp"
#include "server/http/security_headers.hpp"
#include "server/node/client_bundle.hpp"
#include "server/node/renderer_script.hpp"

namespace tolvek {
namespace {

constexpr std::string_view kJavaScript = "text/javascript; charset=utf-8";

// The explanation takes the renderer record's message and puts the code in front of it: a record
// saying "React is not installed" gives "TOL1300: React is not installed" under "Why".
Diagnostic runtime_failed(const RendererRecord& record) {
  return Diagnostic::new_("TOL1300", "Client hydration bundling failed")
      .explain(renderer_failure_explanation(record, "TOL1300", "Building the client runtime failed without an error message"))
      .suggest("Check that react, react-dom and the tolvek package are installed in the project.");
}

Diagnostic runtime_renderer_not_found() {
  return Diagnostic::new_("TOL1302", "Client renderer was not found")
      .explain("Tolvek could not find the Node renderer that builds the development client runtime.")
      .suggest("Run pnpm install from the monorepo root, or install the tolvek package in the app.");
}

// True when the query names a version ("v=..."): the address then changes with the contents.
bool names_version(std::string_view query) {
  // The key must open the query or follow an '&': "v=1" and "x=1&v=1" match, while "version=1" and
  // "xv=1" do not.
  return query.starts_with("v=") || query.find("&v=") != std::string_view::npos;
}

}  // namespace

Async<std::expected<std::string, TolvekError>> render_client_runtime(ServerConfig config) {
  // The not-found diagnostic is passed as a function, so its text is only built when the renderer
  // cannot be found.
  static constexpr RendererScript kRuntimeRenderer{"client-runtime-renderer.mjs", runtime_renderer_not_found,
                                                   "Failed to start Node for the client runtime",
                                                   "Client runtime renderer returned invalid output"};
  // A named job: g++ 12 destroys a braced temporary inside a co_await expression twice.
  RendererJob job = ClientRuntimeJob{config.root};
  auto result = co_await run_renderer_script(
      kRuntimeRenderer, config.root, std::move(job), read_client_result,
      [](const RendererRecord& record) { return runtime_failed(record); });
  // Errors from running the renderer (not found, start failure, invalid output, TOL1300) pass
  // through unchanged.
  if (!result) co_return std::unexpected(std::move(result.error()));
  // A successful record without a script, such as {"ok":true}, still counts as a failure.
  if (!result->script) co_return std::unexpected(TolvekError::message("Client runtime renderer completed without script output"));
  co_return std::move(*result->script);
}

Async<HttpResponse> client_runtime(std::shared_ptr<const AppState> state, HttpRequest request) {
  // The runtime is rendered again on every request; nothing in this function keeps it on the
  // server.
  auto script = co_await render_client_runtime(state->config);
  if (!script) {
    // The failure body is JavaScript, so a browser importing the runtime runs it. It gets no
    // cache-control, so a failure is never kept even under a versioned address.
    co_return script_error_response(
        TolvekError::message(failure_text(state->config, request.method, request.path(), 500, script.error())),
        kJavaScript);
  }
  HttpResponse response{200, {}, std::move(*script)};
  response.headers.emplace_back("content-type", std::string(kJavaScript));
  if (names_version(request.query().value_or(""))) response.headers.emplace_back("cache-control", "public, max-age=31536000, immutable");
  // The security headers are added last, to the finished response.
  co_return with_security_headers(std::move(response));
}

}  // namespace tolvek
