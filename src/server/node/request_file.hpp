#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "server/http/http_message.hpp"

namespace tolvek {

/// The variable naming the request file of a renderer run. Only the package's own renderers
/// read it; a renderer's command line carries the same arguments whether a request file is
/// written or not.
inline constexpr const char* kRequestFileVariable = "TOLVEK_REQUEST_FILE";

/// The request as the package's renderers read it from their request file: one line of compact
/// JSON, {"method":..,"target":..,"headers":[[name,value],..]}, a line feed, then the body bytes
/// unchanged. The target and the header fields are written byte for byte as Latin-1 text (every
/// byte one code point), which is what a standard `Headers` object holds, so bytes that are not
/// UTF-8 reach the application as they came instead of being lost or failing the request.
/// A non-empty `origin` ("https://example.com", what a trusted proxy says the client used)
/// comes last in the JSON line as "origin", and the request's URL starts with it.
std::string request_file_text(const HttpRequest& request, std::string_view origin = {});

/// A private file (mode 0600, a fresh name in the system's temporary folder) holding `text`,
/// removed when the object is destroyed. Fails with the system's error.
class RequestFile {
 public:
  static std::expected<RequestFile, std::error_code> write(const std::string& text);
  RequestFile(RequestFile&& other) noexcept;
  RequestFile& operator=(RequestFile&&) = delete;
  RequestFile(const RequestFile&) = delete;
  ~RequestFile();

  /// Where the file is.
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit RequestFile(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace tolvek
