#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/error.hpp"
#include "server/node/jobs.hpp"
#include "server/app_state.hpp"
#include "server/http/async.hpp"
#include "server/http/http_message.hpp"
#include "server/node/renderer_record.hpp"
#include "server/server_config.hpp"

namespace tolvek {

/// The diagnostic code of a failed action: "TOL1501", "TOL1502" and "TOL1503" as they are
/// (compared exactly), "TOL1500" for anything else or nothing.
const char* action_error_code(const std::optional<std::string>& code);

/// The answer of a successful record: its status (200 when absent or outside 100 to 999), its
/// body as "text/plain; charset=utf-8", its headers in name order (names folded to lower case,
/// each replacing an earlier value, entries that cannot be sent dropped silently), then the
/// security headers over anything the action set under their names.
HttpResponse action_response(const ResponseRecord& result);

/// Runs the action `name` of the page that `path` matches with `body` (text) and answers with
/// what it returned. A path no route matches gives 404 "Route not found for action", an API
/// route 405 "Actions can only target page routes" (answers, not errors). Fails with the
/// discovery error, TOL1501 (no action.ts or action.js beside the page), TOL1502 (no action
/// renderer), the `Io` error "Failed to start Node for server action execution", the reader's
/// message for output that is not the record, or the failure diagnostic of the record's code
/// ("Server action execution failed" at the page file). The renderer's exit status is never
/// looked at: the record alone says whether the action ran.
/// `upload`, when given, is the content type and the file of a multipart body (the body text is
/// then empty). `routes`, when given, are the routes to match against (a snapshot's); otherwise
/// they are discovered now.
Async<std::expected<HttpResponse, TolvekError>> render_server_action(
    ServerConfig config, std::string path, std::string name, std::string body,
    std::optional<ActionUpload> upload = std::nullopt, std::shared_ptr<const RouteManifest> routes = nullptr);

/// The answer to a form posted without JavaScript (a `<Form>`, whose address carries "form=1")
/// for the action's `answer`: a success without a "location" becomes 303 to `page_path`, so the
/// browser shows the page afresh; redirects, refusals and failures stay as they are.
HttpResponse form_answer(HttpResponse answer, std::string_view page_path);

/// For a POST to the action endpoint with a "multipart/form-data" content type that the action
/// accepts (TOLVEK_ACTION_MULTIPART=1, or `export const multipart = ["name"]` or `= true` in the
/// action module) and that the origin and fetch-site checks let pass: the upload that takes the
/// body into a temporary file as it arrives, bounded by TOLVEK_ACTION_BODY_LIMIT (10 MiB by
/// default). Null otherwise: the body is read, and refused with 415, as any other.
std::shared_ptr<BodySink> action_upload_sink(const AppState& state, const HttpRequest& request);

/// POST /__tolvek/action?path=...&name=...: the query rejection (400) without "path" or "name"
/// or with one twice; the refusals of `validate_action_request` and of the rate limit (429
/// "Action rate limit exceeded"), then the action's answer, all with the security headers; a
/// failure as the script error answer of `failure_text` (the error's text, or the hidden error's
/// id in production). Only requests that pass the limiter are counted. With "form=1" in the query
/// the action's answer goes through `form_answer`. An Origin named by a trusted proxy's
/// forwarding headers (`forwarded_origin`) or listed in TOLVEK_ALLOWED_ORIGINS passes the origin
/// check as the Host's own does.
/// A multipart body that `action_upload_sink` took is checked for everything but its type and
/// reaches the action as a file. Never fails.
Async<HttpResponse> action_endpoint(std::shared_ptr<const AppState> state, HttpRequest request);

}  // namespace tolvek
