#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "server/http/http_message.hpp"

namespace tolvek {

/// The largest multipart action body when TOLVEK_ACTION_BODY_LIMIT does not say: 10 MiB.
inline constexpr std::uint64_t kDefaultUploadLimit = 10 * 1024 * 1024;
/// The most parts (fields and files) one multipart body may hold.
inline constexpr std::size_t kMaxUploadParts = 100;
/// The most bytes of one part's header lines.
inline constexpr std::size_t kMaxPartHeaderBytes = 16 * 1024;

/// TOLVEK_ACTION_BODY_LIMIT as a byte count (decimal digits, at least 1), else the default.
std::uint64_t upload_limit_from_environment();

/// The boundary of a "multipart/form-data" content type (parameter "boundary", quoted or not, 1
/// to 70 characters), or nothing for any other type or a missing or invalid boundary.
std::optional<std::string> multipart_boundary(std::string_view content_type);

/// True when `module_source` opts the action `name` into multipart bodies with
/// `export const multipart = ["name", ...]` (single or double quotes), or all of its actions with
/// `export const multipart = true`.
bool module_accepts_multipart(std::string_view module_source, std::string_view name);

/// The folder that holds uploads while their action runs: made once per process under the
/// system's temporary folder (TMPDIR) as "tolvek-uploads-XXXXXX", mode 0700. Empty when it cannot
/// be made.
const std::filesystem::path& upload_folder();

/// A multipart/form-data body written to a temporary file (mode 0600, in `upload_folder`) as it
/// arrives, and checked on the way: only a copy of the current piece and of a part's header lines
/// is in memory. Refusals (with no file left behind):
/// - 413 "Action payload is too large" past `limit` bytes (declared or received);
/// - 400 "Malformed multipart body: {why}" for a body that does not follow the format, ends
///   before its closing boundary, holds more than `kMaxUploadParts` parts or a part's header
///   lines over `kMaxPartHeaderBytes`, a part without a form-data name, or a file name holding a
///   path ("../x", "a/b", "C:\x");
/// - 500 "Action upload could not be stored" when the file cannot be written.
/// The file is removed when the upload is destroyed, whatever happened meanwhile.
class MultipartUpload final : public BodySink {
 public:
  MultipartUpload(std::string boundary, std::string content_type, std::uint64_t limit);
  ~MultipartUpload() override;
  MultipartUpload(const MultipartUpload&) = delete;
  MultipartUpload& operator=(const MultipartUpload&) = delete;

  std::optional<HttpResponse> begin(std::optional<std::uint64_t> declared_length) override;
  std::optional<HttpResponse> write(std::string_view piece) override;
  std::optional<HttpResponse> finish() override;

  /// The file holding the whole body, once `finish` accepted it.
  const std::filesystem::path& file() const { return file_; }
  /// The request's content type, boundary included, as the parser of the body needs it.
  const std::string& content_type() const { return content_type_; }

 private:
  enum class State { Preamble, AfterDelimiter, Headers, Body, Epilogue };
  std::optional<HttpResponse> scan();
  std::optional<HttpResponse> part_headers(std::string_view lines);
  std::optional<HttpResponse> malformed(std::string_view why);
  void discard();

  std::string delimiter_;  // "\r\n--" + boundary
  std::string content_type_;
  std::uint64_t limit_;
  std::uint64_t received_ = 0;
  std::size_t parts_ = 0;
  State state_ = State::Preamble;
  std::string pending_;  // bytes not yet scanned past
  std::filesystem::path file_;
  int fd_ = -1;
};

}  // namespace tolvek
