#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "diagnostics/error.hpp"
#include "server/renderer.hpp"

namespace tolvek {

/// The JSON document a renderer printed, with the fields every result record shares.
struct RendererRecord {
  nlohmann::json document;  // the whole object; keys iterate in byte order
  bool ok = false;
  std::optional<std::string> code;
  std::optional<std::string> message;
  std::optional<std::string> stack;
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

/// The `Message` error for output that is not the expected record: "{what}: {reader
/// message}\nstdout:\n{stdout}\nstderr:\n{stderr}", `what` being for example
/// "React SSR returned invalid renderer output".
TolvekError invalid_renderer_output(std::string_view what, std::string_view reader_message,
                                    const RendererOutput& output);

/// The explanation of a renderer failure: "{code}: {message}", the defaults standing in for
/// absent fields, then two line feeds and the stack when there is one.
std::string renderer_failure_explanation(const RendererRecord& record, std::string_view default_code,
                                         std::string_view default_message);

/// True when the renderer succeeded: exit status 0 and "ok" true (either alone is a failure).
bool renderer_succeeded(const RendererOutput& output, const RendererRecord& record);

}  // namespace tolvek
