/*
 * Implements TolvekError as a variant holding a shared, immutable Diagnostic, an Io pair of text
 * and error code, or a plain Message. Accessors use get_if, so each returns null for the other
 * alternatives. text, cause and debug test for a diagnostic, then for Io, then fall through to
 * Message. A private error category marks UTF-8 read failures, so io_error_text shows them without
 * the "(os error N)" suffix given to operating-system codes.
 */
#include "diagnostics/error.hpp"

#include <fmt/format.h>

#include "support/debug_quote.hpp"

namespace tolvek {
namespace {

std::string debug_optional(const std::optional<std::string>& v) {
  return v ? "Some(" + debug_quote(*v) + ")" : "None";
}


class DataCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tolvek data"; }
  // Every code of this category has this one description, whatever its value.
  std::string message(int) const override { return "stream did not contain valid UTF-8"; }
};

// Error categories compare by address, so this single object is what lets io_error_text recognise
// codes made by invalid_utf8_error.
const DataCategory data_category;

}  // namespace

// Value 1 is non-zero, so the code tests true as an error.
std::error_code invalid_utf8_error() { return {1, data_category}; }

std::string io_error_text(std::error_code code) {
  if (code.category() == data_category) return code.message();
  // For ENOENT in the system category: "No such file or directory (os error 2)".
  return fmt::format("{} (os error {})", code.message(), code.value());
}

TolvekError::TolvekError(Diagnostic diagnostic)
    : value_(std::make_shared<const Diagnostic>(std::move(diagnostic))) {}

// The text is computed once here; text() later returns it unchanged.
TolvekError::TolvekError(std::error_code io) : value_(Io{io_error_text(io), io}) {}

TolvekError TolvekError::message(std::string text) { return TolvekError(Message{std::move(text)}); }

TolvekError TolvekError::io_error(std::string message, std::error_code source) {
  return TolvekError(Io{std::move(message), source});
}

const Diagnostic* TolvekError::diagnostic() const {
  const auto* box = std::get_if<DiagnosticBox>(&value_);
  return box ? box->get() : nullptr;
}

const TolvekError::Io* TolvekError::io() const { return std::get_if<Io>(&value_); }

const TolvekError::Message* TolvekError::message_alternative() const {
  return std::get_if<Message>(&value_);
}

std::string TolvekError::text() const {
  if (const auto* d = diagnostic()) return to_text(*d);
  if (const auto* e = io()) return e->message;
  // Neither a diagnostic nor Io, so Message is the only alternative left and get cannot throw.
  return std::get<Message>(value_).text;
}

std::optional<std::error_code> TolvekError::cause() const {
  if (const auto* e = io()) return e->source;
  return std::nullopt;
}

std::string TolvekError::debug() const {
  if (const auto* d = diagnostic()) {
    std::string span = "None";
    if (d->span) {
      auto num = [](const std::optional<std::uint32_t>& n) {
        return n ? fmt::format("Some({})", *n) : std::string("None");
      };
      span = fmt::format("Some(SourceSpan {{ file: {}, line: {}, column: {} }})",
                         debug_quote(d->span->file.native()), num(d->span->line),
                         num(d->span->column));
    }
    std::string chain;
    for (const auto& p : d->import_chain) chain += (chain.empty() ? "" : ", ") + debug_quote(p.native());
    std::string routes;
    for (const auto& r : d->affected_routes) routes += (routes.empty() ? "" : ", ") + debug_quote(r);
    return fmt::format(
        "Diagnostic(Diagnostic {{ code: {}, title: {}, explanation: {}, span: {}, import_chain: [{}], "
        "suggested_fix: {}, affected_routes: [{}] }})",
        debug_quote(d->code), debug_quote(d->title), debug_quote(d->explanation), span, chain,
        debug_optional(d->suggested_fix), routes);
  }
  if (const auto* e = io()) {
    // Prints the stored message and the code's own description separately, since io_error can make
    // them differ.
    return fmt::format("Io {{ message: {}, source: Os {{ code: {}, message: {} }} }}",
                       debug_quote(e->message), e->source.value(),
                       debug_quote(e->source.message()));
  }
  return "Message(" + debug_quote(std::get<Message>(value_).text) + ")";
}

}  // namespace tolvek
