#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/error.hpp"
#include "server/http/http_message.hpp"
#include "server/node/renderer.hpp"

namespace tolvek {

/// The JSON document a renderer printed, with the fields every result record shares.
struct RendererRecord {
  nlohmann::json document;  // the whole object; keys iterate in byte order
  bool ok = false;
  std::optional<std::string> code;
  std::optional<std::string> message;
  std::optional<std::string> stack;
};

/// What the API and action renderers print: the common result fields and an HTTP answer.
struct ResponseRecord {
  RendererRecord record;                       // "ok", "code", "message", "stack"
  std::optional<std::uint16_t> status;         // 200 when absent
  std::map<std::string, std::string> headers;  // name to value, names in byte order
  std::optional<std::string> body;             // empty when absent
  std::vector<std::string> set_cookies;        // "setCookies": one set-cookie line each
  // A warm worker sends the body in pieces ("body" is then absent): the body.
  std::shared_ptr<WorkerStream> stream;
};

/// Reads one JSON document strictly: only white space may surround it and a key given twice
/// in one object is an error. The error is the reader's message.
std::expected<nlohmann::json, std::string> parse_strict_json(std::string_view text);

/// The optional string field `key` of `object`: absent or null give nothing; another type is
/// an error naming the field.
std::expected<std::optional<std::string>, std::string> optional_string_field(const nlohmann::json& object,
                                                                             std::string_view key);

/// Reads a renderer's standard output as a result record: a strict JSON object with a boolean
/// "ok" and optional string (or null) "code", "message" and "stack"; other keys are kept in
/// `document` for the caller. The error is the reader's message.
std::expected<RendererRecord, std::string> read_renderer_record(std::string_view stdout_text);

/// Reads an API or action renderer's standard output strictly: besides the common fields,
/// "status" an integer from 0 to 65535, "headers" an object of strings and "body" a string, each
/// possibly null, and "setCookies" an array of strings or null (the package's renderers send
/// every set-cookie value there, since one object key cannot hold several). Anything else (a
/// larger status, a header value that is not a string) makes the whole document invalid. The
/// error is the reader's message.
std::expected<ResponseRecord, std::string> read_response_record(std::string_view stdout_text);

/// The response fields ("status", "headers", "body", "setCookies") of a record already read,
/// with the same rules as `read_response_record`.
std::expected<ResponseRecord, std::string> response_record_of(RendererRecord record);

/// The answer a successful response record describes, with `status` (already checked by the
/// caller): the body as text ("text/plain; charset=utf-8" unless a header says otherwise), the
/// headers in name order with names folded to lower case (so of two names differing only in case
/// the later wins) and entries that cannot be sent dropped silently, then the security headers
/// over anything the record set under their names. Each of `set_cookies` that can be sent is
/// added as a set-cookie field of its own, after the headers.
HttpResponse record_response(unsigned status, const ResponseRecord& result);

/// Makes `response` send `stream` as its body: the handler's own framing fields (content-length,
/// transfer-encoding) go, since the transport frames a streamed body itself.
void with_body_stream(HttpResponse& response, std::shared_ptr<BodyStream> stream);

/// The `Message` error for output that is not the expected record: "{what}: {reader
/// message}\nstdout:\n{stdout}\nstderr:\n{stderr}", `what` being for example
/// "React SSR returned invalid renderer output". Each stream is quoted by its last
/// `kQuotedOutputLimit` bytes at most (cut at a character boundary), after the line
/// "[{N} earlier bytes left out]" when it was longer.
inline constexpr std::size_t kQuotedOutputLimit = 64 * 1024;

TolvekError invalid_renderer_output(std::string_view what, std::string_view reader_message,
                                    const RendererOutput& output);

/// The explanation of a renderer failure: "{code}: {message}", the defaults standing in for
/// absent fields, then two line feeds and the stack when there is one.
std::string renderer_failure_explanation(const RendererRecord& record, std::string_view default_code,
                                         std::string_view default_message);

/// True when the renderer succeeded: exit status 0 and "ok" true (either alone is a failure).
bool renderer_succeeded(const RendererOutput& output, const RendererRecord& record);

}  // namespace tolvek
