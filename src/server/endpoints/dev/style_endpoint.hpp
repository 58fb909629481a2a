#pragma once

#include <memory>
#include <string_view>

#include "server/app_state.hpp"
#include "server/http/async.hpp"
#include "server/http/http_message.hpp"

namespace tolvek {

/// The development endpoint that gives an open page its fresh style text after a style sheet
/// changed, so that the hot-reload client swaps the style element without a render of the page.
inline constexpr std::string_view kPageStylesPath = "/__tolvek/styles";

/// True unless TOLVEK_HMR_STYLES=page, which leaves the endpoint out (its path is then an
/// unknown one, 404) so that the hot-reload client fetches the whole page again for its styles.
bool page_styles_enabled();

/// Answers GET /__tolvek/styles?path=<request path> with 200, content type
/// "text/css; charset=utf-8", "cache-control: no-store" and the text of the style element that
/// the page at that path has (`render_page_styles`). Refusals, as plain text, in this order: 405
/// for a method other than GET and HEAD; 403 "Cross-origin style request blocked" unless the
/// request proves it came from this server's pages (`proves_same_origin`); 400 for a missing or
/// repeated path; 404 "No page at this path" when no page route matches it. Fails with 500 and
/// the failure text (`failure_text`) when the routes cannot be discovered or the styles cannot
/// be built.
Async<HttpResponse> page_styles_endpoint(std::shared_ptr<const AppState> state, HttpRequest request);

}  // namespace tolvek
