/*
 * Turns an HTTP request into the text a renderer reads and stores that text in a private temporary
 * file. request_file_text writes the JSON line field by field, passing each field through
 * latin1_text so any bytes become valid UTF-8 before they are escaped; the body bytes follow the
 * line feed as they are. RequestFile::write creates the file with mkostemp and writes it fully,
 * and the object's destructor removes it.
 */
#include "server/node/request_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/json.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;

// Every byte as the code point of the same number, in UTF-8.
std::string latin1_text(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      text.push_back(c);
    } else {
      // A byte at or above 0x80 always needs exactly two bytes. For example, 0xFF gives 0xC0|3 =
      // C3 and 0x80|0x3F = BF, which is U+00FF.
      text.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      text.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  }
  return text;
}

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

}  // namespace

std::string request_file_text(const HttpRequest& request, std::string_view origin) {
  // Written as it goes rather than built as a tree of values: this runs for every request.
  std::string text = "{\"method\":";
  append_json_string(text, latin1_text(request.method));
  text += ",\"target\":";
  append_json_string(text, latin1_text(request.base_path + request.target));
  text += ",\"headers\":[";
  // std::exchange returns the old flag, so only the first pair is written without a leading comma.
  for (bool first = true; const auto& [name, value] : request.headers) {
    text += std::exchange(first, false) ? "[" : ",[";
    append_json_string(text, latin1_text(name));
    text += ',';
    append_json_string(text, latin1_text(value));
    text += ']';
  }
  text += ']';
  if (!origin.empty()) {
    text += ",\"origin\":";
    append_json_string(text, latin1_text(origin));
  }
  text += "}\n";
  text += request.body;
  return text;
}

std::expected<RequestFile, std::error_code> RequestFile::write(const std::string& text) {
  std::error_code ec;
  fs::path folder = fs::temp_directory_path(ec);
  // If the system's temporary folder cannot be found, /tmp is used instead.
  if (ec) folder = "/tmp";
  std::string name = (folder / "tolvek-request-XXXXXX").string();
  // mkostemp replaces the XXXXXX in place, so it needs a writable, NUL-terminated copy of the
  // name.
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back('\0');
  // mkstemp creates the file with mode 0600 and a name nobody else holds.
  const int fd = ::mkostemp(buffer.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  // The owner exists before writing starts, so returning early on a failed write or close removes
  // the partial file.
  RequestFile file(fs::path(buffer.data()));
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    // An interrupted write is retried; a short write advances `written` and the loop writes the
    // rest.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const auto error = last_error();
      ::close(fd);
      return std::unexpected(error);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(last_error());
  return file;
}

// Clearing the moved-from path leaves its destructor nothing to remove, so the file is deleted
// once.
RequestFile::RequestFile(RequestFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

RequestFile::~RequestFile() {
  if (path_.empty()) return;
  std::error_code ignored;
  // The error is dropped because a destructor has no way to report it.
  fs::remove(path_, ignored);
}

}  // namespace tolvek
