/*
 * Streams a multipart/form-data action body into a private temporary file while checking its
 * structure. begin checks the declared length and creates the file under upload_folder. Each write
 * counts bytes against the limit, appends them to the file and feeds them to scan, a state machine
 * that keeps only unscanned bytes in pending_. finish accepts only a body that reached its closing
 * boundary. Every refusal goes through discard or malformed, which close and remove the file.
 * Helpers read the boundary, the environment's body limit and a module's multipart opt-in.
 */
#include "server/guard/multipart_upload.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <regex>
#include <system_error>

namespace tolvek {
namespace {

namespace fs = std::filesystem;

// ASCII-only lower casing, independent of the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_ascii_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The parameters of a header value after its first ";": names folded to lower case, quoted values
// unquoted. Nothing for a value that does not parse.
std::optional<std::vector<std::pair<std::string, std::string>>> header_parameters(std::string_view value) {
  std::vector<std::pair<std::string, std::string>> parameters;
  std::size_t at = value.find(';');
  while (at != std::string_view::npos && at < value.size()) {
    ++at;
    while (at < value.size() && (value[at] == ' ' || value[at] == '\t')) ++at;
    // A trailing ";" with nothing after it ends the list rather than failing it.
    if (at == value.size()) break;
    const std::size_t equals = value.find('=', at);
    // A parameter without "=" makes the whole value unparseable.
    if (equals == std::string_view::npos) return std::nullopt;
    std::string name;
    for (char c : trim(value.substr(at, equals - at))) name += lower(c);
    std::string text;
    at = equals + 1;
    if (at < value.size() && value[at] == '"') {
      ++at;
      for (;; ++at) {
        if (at >= value.size()) return std::nullopt;
        if (value[at] == '"') break;
        // Browsers send backslashes of file names as they are ("C:\x"): only an escaped quote
        // or backslash is taken as an escape.
        if (value[at] == '\\' && at + 1 < value.size() && (value[at + 1] == '"' || value[at + 1] == '\\')) ++at;
        text += value[at];
      }
      // After the closing quote, anything up to the next ";" is skipped.
      at = value.find(';', at);
    } else {
      const std::size_t end = value.find(';', at);
      text = std::string(trim(value.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at)));
      at = end;
    }
    parameters.emplace_back(std::move(name), std::move(text));
  }
  return parameters;
}

bool names_a_path(std::string_view file_name) {
  // Any slash or backslash, or the names "." and "..", counts as a path: "../x", "a/b" and "C:\x"
  // all do.
  return file_name.find_first_of("/\\") != std::string_view::npos || file_name == "." || file_name == "..";
}

}  // namespace

std::uint64_t upload_limit_from_environment() {
  const char* value = std::getenv("TOLVEK_ACTION_BODY_LIMIT");
  if (value == nullptr) return kDefaultUploadLimit;
  const std::string_view text(value);
  std::uint64_t limit = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), limit);
  // An empty value, trailing characters, "0", a sign or a value that overflows all fall back to
  // the default.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || limit == 0) return kDefaultUploadLimit;
  return limit;
}

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  const std::size_t semicolon = content_type.find(';');
  const std::string_view type = trim(content_type.substr(0, semicolon));
  // The length must be exactly 19, so "multipart/form-dataX" is rejected; case is ignored.
  if (type.size() != 19 || !starts_with_ascii_case(type, "multipart/form-data")) return std::nullopt;
  // Parameter reading starts after the first ";", so the media type itself is never taken as a
  // parameter.
  const auto parameters = header_parameters(content_type);
  if (!parameters) return std::nullopt;
  for (const auto& [name, value] : *parameters) {
    if (name != "boundary") continue;
    // The first boundary parameter decides. A boundary that is too long or holds bytes outside
    // printable ASCII refuses the type outright; spaces are allowed.
    if (value.empty() || value.size() > 70) return std::nullopt;
    for (char c : value) {
      if (c < 32 || c > 126) return std::nullopt;
    }
    return value;
  }
  return std::nullopt;
}

bool module_accepts_multipart(std::string_view module_source, std::string_view name) {
  // Group 2 holds the text inside the brackets and is unmatched for `true`; only the first such
  // export found counts.
  static const std::regex kExport(R"(export\s+const\s+multipart\s*=\s*(true\b|\[([^\]]*)\]))");
  std::match_results<std::string_view::const_iterator> match;
  if (!std::regex_search(module_source.begin(), module_source.end(), match, kExport)) return false;
  if (!match[2].matched) return true;
  static const std::regex kName(R"(["']([^"']*)["'])");
  // Copied into a std::string because sregex_iterator works on std::string iterators.
  const std::string list = match[2].str();
  for (auto it = std::sregex_iterator(list.begin(), list.end(), kName); it != std::sregex_iterator(); ++it) {
    if ((*it)[1].str() == name) return true;
  }
  return false;
}

const fs::path& upload_folder() {
  // The lambda runs once per process. A failure leaves an empty path for the process's life, so
  // every later begin returns 500.
  static const fs::path folder = [] {
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec) return fs::path();
    std::string pattern = (base / "tolvek-uploads-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so pattern then names the new folder.
    if (::mkdtemp(pattern.data()) == nullptr) return fs::path();  // mkdtemp makes it 0700
    return fs::path(pattern);
  }();
  return folder;
}

MultipartUpload::MultipartUpload(std::string boundary, std::string content_type, std::uint64_t limit)
    : delimiter_("\r\n--" + boundary), content_type_(std::move(content_type)), limit_(limit), pending_("\r\n") {}

MultipartUpload::~MultipartUpload() { discard(); }

void MultipartUpload::discard() {
  // Resetting fd_ and file_ makes a second call do nothing, as when the destructor runs after a
  // refusal.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!file_.empty()) {
    std::error_code ignored;
    fs::remove(file_, ignored);
    file_.clear();
  }
}

std::optional<HttpResponse> MultipartUpload::malformed(std::string_view why) {
  discard();
  // Discarding first means no file is left behind after a 400.
  return text_response(400, "Malformed multipart body: " + std::string(why));
}

std::optional<HttpResponse> MultipartUpload::begin(std::optional<std::uint64_t> declared_length) {
  // A declared length over the limit is refused before any file exists; write still counts the
  // bytes that actually arrive.
  if (declared_length && *declared_length > limit_) return text_response(413, "Action payload is too large");
  const fs::path& folder = upload_folder();
  if (folder.empty()) return text_response(500, "Action upload could not be stored");
  std::string name = (folder / "body-XXXXXX").string();
  // O_CLOEXEC keeps the descriptor out of child processes.
  fd_ = ::mkostemp(name.data(), O_CLOEXEC);  // mode 0600
  if (fd_ < 0) return text_response(500, "Action upload could not be stored");
  // file_ is set only after mkostemp succeeds, so discard removes only a file this object made.
  file_ = name;
  return std::nullopt;
}

std::optional<HttpResponse> MultipartUpload::write(std::string_view piece) {
  // The bytes are counted before writing, so the piece that crosses the limit is never stored.
  received_ += piece.size();
  if (received_ > limit_) {
    discard();
    return text_response(413, "Action payload is too large");
  }
  for (std::string_view rest = piece; !rest.empty();) {
    const ssize_t written = ::write(fd_, rest.data(), rest.size());
    // An interrupted write is retried. Zero bytes written counts as failure, which keeps the loop
    // from spinning.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      discard();
      return text_response(500, "Action upload could not be stored");
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  // The file already holds every byte; only the copy in pending_ is scanned.
  pending_.append(piece);
  return scan();
}

std::optional<HttpResponse> MultipartUpload::scan() {
  for (;;) {
    switch (state_) {
      case State::Preamble:
      case State::Body: {
        const std::size_t found = pending_.find(delimiter_);
        if (found == std::string::npos) {
          // Keep what could be the start of a delimiter cut by the end of the piece.
          const std::size_t keep = std::min(pending_.size(), delimiter_.size() - 1);
          pending_.erase(0, pending_.size() - keep);
          return std::nullopt;
        }
        // The delimiter and everything before it are dropped; preamble and part bodies are not
        // kept in memory.
        pending_.erase(0, found + delimiter_.size());
        state_ = State::AfterDelimiter;
        break;
      }
      case State::AfterDelimiter: {
        // Two bytes are needed to tell "--" from a line break.
        if (pending_.size() < 2) return std::nullopt;
        // "--" right after a delimiter marks the closing boundary; whatever follows is epilogue.
        if (pending_.starts_with("--")) {
          state_ = State::Epilogue;
          break;
        }
        if (!pending_.starts_with("\r\n")) return malformed("a boundary is not followed by a line break");
        // Parts are counted as each one starts, so part number kKMaxUploadParts + 1 is the first
        // refused.
        if (++parts_ > kMaxUploadParts) return malformed("more than " + std::to_string(kMaxUploadParts) + " parts");
        pending_.erase(0, 2);
        state_ = State::Headers;
        break;
      }
      case State::Headers: {
        if (pending_.size() < 2) return std::nullopt;
        // Header lines that start with a blank line mean the part has no headers, and so no name.
        if (pending_.starts_with("\r\n")) return malformed("a part has no form-data name");
        const std::size_t end = pending_.find("\r\n\r\n");
        if (end == std::string::npos) {
          // Until the blank line arrives, pending_ may grow only up to the header limit.
          if (pending_.size() > kMaxPartHeaderBytes) {
            return malformed("a part's header lines are over " + std::to_string(kMaxPartHeaderBytes) + " bytes");
          }
          return std::nullopt;
        }
        if (end > kMaxPartHeaderBytes) {
          return malformed("a part's header lines are over " + std::to_string(kMaxPartHeaderBytes) + " bytes");
        }
        // The CRLF that ends the last header line is passed along, so every line given to
        // part_headers ends in one.
        if (auto refusal = part_headers(std::string_view(pending_).substr(0, end + 2))) return refusal;
        // The + 4 skips the CRLF that ends the last line and the blank line after it.
        pending_.erase(0, end + 4);  // the part's body starts after the blank line
        state_ = State::Body;
        break;
      }
      case State::Epilogue:
        // Bytes after the closing boundary are dropped as they arrive.
        pending_.clear();
        return std::nullopt;
    }
  }
}

std::optional<HttpResponse> MultipartUpload::part_headers(std::string_view lines) {
  bool named = false;
  // Every line here ends in "\r\n", so find never gives npos.
  for (std::size_t at = 0; at < lines.size();) {
    const std::size_t end = lines.find("\r\n", at);
    const std::string_view line = lines.substr(at, end - at);
    at = end + 2;
    if (!starts_with_ascii_case(line, "content-disposition:")) continue;
    // 20 is the length of "content-disposition:".
    const std::string_view value = trim(line.substr(20));
    // "form-data" must end the value or be followed by ";" or a space, so "form-dataX" is refused.
    if (!starts_with_ascii_case(value, "form-data") || (value.size() > 9 && value[9] != ';' && value[9] != ' ')) {
      return malformed("a part is not form-data");
    }
    const auto parameters = header_parameters(value);
    if (!parameters) return malformed("a part's Content-Disposition does not parse");
    for (const auto& [name, text] : *parameters) {
      // A part counts as named when any of its Content-Disposition lines carries a non-empty name.
      if (name == "name" && !text.empty()) named = true;
      // Both the plain and the starred file name are checked, the starred value as it stands,
      // without decoding.
      if ((name == "filename" || name == "filename*") && names_a_path(text)) {
        return malformed("the file name \"" + text + "\" holds a path");
      }
    }
  }
  if (!named) return malformed("a part has no form-data name");
  return std::nullopt;
}

std::optional<HttpResponse> MultipartUpload::finish() {
  // This also refuses a body that never reached any delimiter, and removes its file.
  if (state_ != State::Epilogue) return malformed("the body ends before its closing boundary");
  // Only the descriptor is closed. The file stays for the action to read through file(), and the
  // destructor removes it.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  return std::nullopt;
}

}  // namespace tolvek
