/*
 * Turns a renderer process's standard output into typed records and HTTP responses.
 * parse_strict_json drives nlohmann's SAX parser through a builder that rejects repeated keys.
 * read_renderer_record checks the shared result fields and keeps the whole object, and
 * response_record_of then reads the HTTP fields from that kept document, so the two run in that
 * order; read_response_record chains them. record_response and with_body_stream shape the outgoing
 * HttpResponse, while invalid_renderer_output and renderer_failure_explanation build error texts.
 * Every reader stops at the first bad field and returns only its message.
 */
#include "server/node/renderer_record.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "server/http/security_headers.hpp"
#include "support/utf8.hpp"

namespace tolvek {
namespace {

using nlohmann::json;

// Thrown from inside the SAX callback to unwind out of sax_parse; parse_strict_json is the only
// place that catches it.
struct DuplicateKey {
  std::string key;
};

// Absent or null gives nullopt. For example, 404 is returned, 70000 gives "invalid value: 70000,
// …", -1 gives "invalid value: -1, …" and 1.5 or "404" gives "invalid type: …".
std::expected<std::optional<std::uint16_t>, std::string> read_status_field(const json& document) {
  const auto status = document.find("status");
  if (status == document.end() || status->is_null()) return std::nullopt;
  constexpr std::string_view kExpected = "expected a 16-bit unsigned integer for field `status`";
  if (status->is_number_unsigned()) {
    const auto value = status->get<std::uint64_t>();
    if (value <= std::numeric_limits<std::uint16_t>::max()) return static_cast<std::uint16_t>(value);
    return std::unexpected(fmt::format("invalid value: {}, {}", value, kExpected));
  }
  // Reached only for negative integers, since nlohmann stores non-negative integer literals as
  // unsigned and the branch above has already taken them.
  if (status->is_number_integer()) {
    return std::unexpected(fmt::format("invalid value: {}, {}", status->get<std::int64_t>(), kExpected));
  }
  return std::unexpected(fmt::format("invalid type: {}, {}", status->type_name(), kExpected));
}

// One non-string element rejects the whole array: ["a", 1] fails rather than keeping "a". Element
// order is kept.
std::expected<std::vector<std::string>, std::string> read_set_cookies(const json& document) {
  std::vector<std::string> cookies;
  const auto found = document.find("setCookies");
  if (found == document.end() || found->is_null()) return cookies;
  constexpr std::string_view kExpected = "expected an array of strings for field `setCookies`";
  if (!found->is_array()) return std::unexpected(fmt::format("invalid type: {}, {}", found->type_name(), kExpected));
  for (const json& cookie : *found) {
    if (!cookie.is_string()) return std::unexpected(fmt::format("invalid type: {}, {}", cookie.type_name(), kExpected));
    cookies.push_back(cookie.get<std::string>());
  }
  return cookies;
}

// nlohmann objects iterate keys in byte order, so the error names the byte-order-first header
// whose value is not a string.
std::expected<std::map<std::string, std::string>, std::string> read_header_fields(const json& document) {
  std::map<std::string, std::string> headers;
  const auto found = document.find("headers");
  if (found == document.end() || found->is_null()) return headers;
  if (!found->is_object()) {
    return std::unexpected(fmt::format("invalid type: {}, expected an object for field `headers`", found->type_name()));
  }
  for (const auto& [name, value] : found->items()) {
    if (!value.is_string()) {
      return std::unexpected(fmt::format("invalid type: {}, expected a string for header `{}`", value.type_name(), name));
    }
    headers.emplace(name, value.get<std::string>());
  }
  return headers;
}

}  // namespace

namespace {

// Builds the document exactly as nlohmann's own parser does (same values, same errors) and
// refuses a key repeated in one object, which nlohmann would keep the last of. Its parse with a
// callback did the same at about twice the cost, per answer of a worker. A record's objects mostly
// have a handful of keys: those are searched in a list, which costs less than a set's nodes; an
// object with more keys moves them to a set, so that a large one stays linear.
class StrictDocumentBuilder : public nlohmann::detail::json_sax_dom_parser<json> {
 public:
  // The true makes parse errors throw json::exception, which parse_strict_json turns into the
  // reader's message.
  explicit StrictDocumentBuilder(json& document) : json_sax_dom_parser(document, true) {}

  // One OpenObject is pushed per nesting level, so key() always checks against the innermost open
  // object only.
  bool start_object(std::size_t size) {
    open_objects_.emplace_back();
    return json_sax_dom_parser::start_object(size);
  }
  bool end_object() {
    open_objects_.pop_back();
    return json_sax_dom_parser::end_object();
  }
  // Trace: the first 16 keys are searched linearly in few. On the 17th, many is empty and few is
  // full, so all 16 move into many and the 17th is inserted there. Later keys go straight to many
  // because it is no longer empty.
  bool key(json::string_t& key) {
    OpenObject& object = open_objects_.back();
    if (object.many.empty() && object.few.size() < kFewKeys) {
      if (std::ranges::find(object.few, key) != object.few.end()) throw DuplicateKey{key};
      object.few.push_back(key);
    } else {
      if (object.many.empty()) {
        // The moved-from strings left in few are never read again, because many stays non-empty
        // from here on.
        object.many.insert(std::make_move_iterator(object.few.begin()), std::make_move_iterator(object.few.end()));
      }
      if (!object.many.insert(key).second) throw DuplicateKey{key};
    }
    // The base class sees the key only after the check, so a duplicate never reaches the document.
    return json_sax_dom_parser::key(key);
  }

 private:
  struct OpenObject {
    std::vector<std::string> few;
    std::set<std::string, std::less<>> many;
  };
  static constexpr std::size_t kFewKeys = 16;
  std::vector<OpenObject> open_objects_;
};

}  // namespace

// sax_parse is strict by default, so anything but white space after the value is an error, e.g.
// "{} x". The partial document is discarded on any throw.
std::expected<json, std::string> parse_strict_json(std::string_view text) {
  try {
    json document;
    StrictDocumentBuilder builder(document);
    json::sax_parse(text, &builder);
    return document;
  } catch (const DuplicateKey& duplicate) {
    return std::unexpected(fmt::format("duplicate field `{}`", duplicate.key));
  } catch (const json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

std::expected<std::optional<std::string>, std::string> optional_string_field(const json& object,
                                                                             std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::nullopt;
  if (!found->is_string()) {
    return std::unexpected(fmt::format("invalid type: {}, expected a string for field `{}`",
                                       found->type_name(), key));
  }
  return found->get<std::string>();
}

// Unlike the other fields, "ok" may not be null: {"ok":null} fails with "invalid type: null, …".
std::expected<RendererRecord, std::string> read_renderer_record(std::string_view stdout_text) {
  auto document = parse_strict_json(stdout_text);
  if (!document) return std::unexpected(document.error());
  if (!document->is_object()) {
    return std::unexpected(fmt::format("invalid type: {}, expected a result object", document->type_name()));
  }
  RendererRecord record;
  const auto ok = document->find("ok");
  if (ok == document->end()) return std::unexpected(std::string("missing field `ok`"));
  if (!ok->is_boolean()) {
    return std::unexpected(fmt::format("invalid type: {}, expected a boolean for field `ok`", ok->type_name()));
  }
  record.ok = ok->get<bool>();
  // Each key is paired with the member it fills, so "code", "message" and "stack" share one check,
  // read in that order; the first bad one is reported.
  for (auto [key, field] : {std::pair{"code", &record.code}, std::pair{"message", &record.message},
                            std::pair{"stack", &record.stack}}) {
    auto value = optional_string_field(*document, key);
    if (!value) return std::unexpected(value.error());
    *field = std::move(*value);
  }
  // The document still holds "code", "message" and "stack" too; response_record_of reads its own
  // fields from it.
  record.document = std::move(*document);
  return record;
}

std::expected<ResponseRecord, std::string> read_response_record(std::string_view stdout_text) {
  auto record = read_renderer_record(stdout_text);
  if (!record) return std::unexpected(std::move(record.error()));
  return response_record_of(std::move(*record));
}

// Fields are checked as status, headers, body, setCookies. For {"status":"x","body":3} only the
// status error is returned. The record is moved into the result, so its document stays reachable.
std::expected<ResponseRecord, std::string> response_record_of(RendererRecord record) {
  auto status = read_status_field(record.document);
  if (!status) return std::unexpected(std::move(status.error()));
  auto headers = read_header_fields(record.document);
  if (!headers) return std::unexpected(std::move(headers.error()));
  auto body = optional_string_field(record.document, "body");
  if (!body) return std::unexpected(std::move(body.error()));
  auto set_cookies = read_set_cookies(record.document);
  if (!set_cookies) return std::unexpected(std::move(set_cookies.error()));
  return ResponseRecord{std::move(record), *status, std::move(*headers), std::move(*body), std::move(*set_cookies)};
}

HttpResponse record_response(unsigned status, const ResponseRecord& result) {
  // The status comes from the caller, not from result.status, and an absent body becomes empty
  // text.
  HttpResponse response = text_response(status, result.body.value_or(""));
  // Names come in byte order, so of two names that differ only in case the later one wins.
  for (const auto& [name, value] : result.headers) {
    // A bad name or value drops only that entry; the rest are still set.
    if (!valid_header_name(name) || !valid_header_value(value)) continue;
    response.set_header(lower_ascii(name), value);
  }
  for (const std::string& cookie : result.set_cookies) {
    // Appended rather than set, so several cookies give several set-cookie fields.
    if (valid_header_value(cookie)) response.headers.emplace_back("set-cookie", cookie);
  }
  return with_security_headers(std::move(response));
}

namespace {

// The end of `text` that an error page shows: a renderer's output may be megabytes, and the
// last lines are where the failure is.
std::string quoted_tail(std::string_view text) {
  if (text.size() <= kQuotedOutputLimit) return std::string(text);
  // Trace with a 70000-byte text: start is 4464. If that byte is a UTF-8 continuation byte
  // (10xxxxxx), start moves forward to the next lead byte, so the quote never opens mid-character.
  std::size_t start = text.size() - kQuotedOutputLimit;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  // The count printed is the adjusted start, so any skipped continuation bytes are counted as left
  // out.
  return fmt::format("[{} earlier bytes left out]\n{}", start, text.substr(start));
}

}  // namespace

TolvekError invalid_renderer_output(std::string_view what, std::string_view reader_message,
                                    const RendererOutput& output) {
  // stdout and stderr are each trimmed separately, so either can contribute up to the full limit.
  return TolvekError::message(fmt::format("{}: {}\nstdout:\n{}\nstderr:\n{}", what, reader_message,
                                          quoted_tail(output.stdout_text), quoted_tail(output.stderr_text)));
}

std::string renderer_failure_explanation(const RendererRecord& record, std::string_view default_code,
                                         std::string_view default_message) {
  // For example, with code absent, message "boom" and default code "E", the text is "E: boom".
  std::string text = fmt::format("{}: {}", record.code ? std::string_view(*record.code) : default_code,
                                 record.message ? std::string_view(*record.message) : default_message);
  if (record.stack) text += "\n\n" + *record.stack;
  return text;
}

bool renderer_succeeded(const RendererOutput& output, const RendererRecord& record) {
  // A zero exit with "ok" false, or "ok" true after a failed exit, both count as failure.
  return output.exited_successfully() && record.ok;
}

void with_body_stream(HttpResponse& response, std::shared_ptr<BodyStream> stream) {
  // The comparison ignores case, so "Content-Length" is removed too; every other field keeps its
  // order.
  std::erase_if(response.headers, [](const auto& field) {
    return equals_ascii_case(field.first, "content-length") || equals_ascii_case(field.first, "transfer-encoding");
  });
  response.stream = std::move(stream);
}

}  // namespace tolvek
