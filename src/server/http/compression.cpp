#include "server/http/compression.hpp"

#include <brotli/encode.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "server/http/http_message.hpp"

namespace tolvek {
namespace {

// A qvalue in thousandths ("1", "1.000", "0", "0.5", "0.125"), or nothing when malformed.
std::optional<int> parse_qvalue(std::string_view text) {
  if (text.empty() || (text[0] != '0' && text[0] != '1')) return std::nullopt;
  const int whole = text[0] - '0';
  text.remove_prefix(1);
  if (text.empty()) return whole * 1000;
  if (text[0] != '.' || text.size() > 4) return std::nullopt;
  int thousandths = 0;
  int scale = 100;
  for (const char c : text.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    thousandths += (c - '0') * scale;
    scale /= 10;
  }
  if (whole == 1 && thousandths != 0) return std::nullopt;
  return whole * 1000 + thousandths;
}

// The q of each coding as the header states it (in thousandths); unset: not listed.
struct Preferences {
  std::optional<int> brotli, gzip, identity, any;
};

Preferences read_preferences(std::string_view accept) {
  Preferences preferences;
  while (!accept.empty()) {
    const std::size_t comma = accept.find(',');
    std::string_view member = accept.substr(0, comma);
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    const std::size_t semicolon = member.find(';');
    const std::string_view name = trim_ows(member.substr(0, semicolon));
    if (name.empty()) continue;
    std::optional<int> q = 1000;
    for (std::string_view params = semicolon == std::string_view::npos ? "" : member.substr(semicolon + 1);
         !params.empty();) {
      const std::size_t next = params.find(';');
      const std::string_view param = trim_ows(params.substr(0, next));
      params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
      if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
        q = parse_qvalue(param.substr(2));
      }
    }
    if (!q) continue;
    std::optional<int>* slot = nullptr;
    if (equals_ascii_case(name, "br")) slot = &preferences.brotli;
    if (equals_ascii_case(name, "gzip") || equals_ascii_case(name, "x-gzip")) slot = &preferences.gzip;
    if (equals_ascii_case(name, "identity")) slot = &preferences.identity;
    if (name == "*") slot = &preferences.any;
    if (slot && !*slot) *slot = q;  // the first mention counts
  }
  return preferences;
}

}  // namespace

std::string_view coding_name(ContentCoding coding) {
  switch (coding) {
    case ContentCoding::Brotli: return "br";
    case ContentCoding::Gzip: return "gzip";
    case ContentCoding::Identity: break;
  }
  return "identity";
}

std::string_view coding_suffix(ContentCoding coding) {
  switch (coding) {
    case ContentCoding::Brotli: return ".br";
    case ContentCoding::Gzip: return ".gz";
    case ContentCoding::Identity: break;
  }
  return "";
}

ContentCoding negotiate_coding(std::optional<std::string_view> accept, AvailableCodings available) {
  if (!accept) return ContentCoding::Identity;
  const Preferences preferences = read_preferences(*accept);
  const int brotli = available.brotli ? preferences.brotli.value_or(preferences.any.value_or(0)) : 0;
  const int gzip = available.gzip ? preferences.gzip.value_or(preferences.any.value_or(0)) : 0;
  const int best = std::max(brotli, gzip);
  if (best == 0) return ContentCoding::Identity;
  // Identity named outright with a higher q than any coding is the client's preference.
  if (preferences.identity && *preferences.identity > best) return ContentCoding::Identity;
  return brotli >= gzip ? ContentCoding::Brotli : ContentCoding::Gzip;
}

std::string gzip_compress(std::string_view data, int level) {
  z_stream stream{};
  // Window bits 15 + 16: a gzip header and trailer around the deflate stream.
  if (deflateInit2(&stream, level, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("gzip compression could not start");
  }
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) throw std::runtime_error("gzip compression failed");
  return out;
}

std::string brotli_compress(std::string_view data, int quality) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024;  // the bound overflows only for absurd sizes
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("Brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::string compress_for_answer(std::string_view data, ContentCoding coding) {
  switch (coding) {
    case ContentCoding::Brotli: return brotli_compress(data, 4);
    case ContentCoding::Gzip: return gzip_compress(data, 5);
    case ContentCoding::Identity: break;
  }
  return std::string(data);
}

bool compression_enabled() {
  const char* setting = std::getenv("TOLVEK_COMPRESSION");
  return setting == nullptr || std::string_view(setting) != "0";
}

}  // namespace tolvek
