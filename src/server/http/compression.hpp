#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/http/http_message.hpp"

namespace tolvek {

/// The content codings the server sends.
enum class ContentCoding { Identity, Gzip, Brotli };

/// The coding's name in Content-Encoding ("br", "gzip"); "identity" for none.
std::string_view coding_name(ContentCoding coding);

/// The suffix of a file holding a copy in `coding` (".br", ".gz"); "" for identity.
std::string_view coding_suffix(ContentCoding coding);

/// Which codings a copy exists in for the answer being chosen.
struct AvailableCodings {
  bool brotli = true;
  bool gzip = true;
};

/// The coding to send for the Accept-Encoding value `accept` (nothing: the header is absent),
/// among `available`: the acceptable one (q above 0, listed by name or through "*") with the
/// highest q, Brotli before gzip on a tie; identity when the header is absent, when nothing
/// else is acceptable, or when identity is listed with a higher q than every coding. Names
/// ignore letter case and "x-gzip" is gzip. A member with a malformed q is left out. When even
/// identity is refused ("identity;q=0" alone), identity is still what is sent: the server never
/// answers 406 for this.
ContentCoding negotiate_coding(std::optional<std::string_view> accept, AvailableCodings available = {});

/// `data` as one gzip member (RFC 1952) compressed at zlib `level` (1 to 9).
std::string gzip_compress(std::string_view data, int level);

/// `data` as a Brotli stream compressed at `quality` (0 to 11), UTF-8 text mode.
std::string brotli_compress(std::string_view data, int quality);

/// `data` in `coding`: gzip level 5 or Brotli quality 4, the levels for answers compressed
/// while a client waits; `data` itself for identity.
std::string compress_for_answer(std::string_view data, ContentCoding coding);

/// `body` sent in `coding` (gzip or Brotli) as it is produced: each piece of the inner stream is
/// compressed and flushed, so the client can decode everything it has received so far (a streamed
/// page still shows its shell before its slow parts arrive), at the levels of
/// `compress_for_answer`. Once the inner stream has ended complete, the coding's end follows; a
/// stream cut short ends without it, and stays incomplete. Dropping it drops the inner stream.
std::shared_ptr<BodyStream> compressing_stream(std::shared_ptr<BodyStream> body, ContentCoding coding);

/// A streamed body and the coding it is sent in.
struct CodedStream {
  std::shared_ptr<BodyStream> body;
  ContentCoding coding = ContentCoding::Identity;
};

/// `body` as `compressing_stream` sends it in `coding` when its first piece holds at least
/// `minimum` bytes, else as it is (identity): too small a body gains nothing from a coding. The
/// first piece is awaited to decide, and is the first piece of the stream returned.
Async<CodedStream> compress_stream_if_worth_it(std::shared_ptr<BodyStream> body, ContentCoding coding,
                                               std::size_t minimum);

/// True unless $TOLVEK_COMPRESSION is "0": answers are then sent uncompressed, without
/// `vary: accept-encoding`, and the build's compressed copies are neither written nor served.
bool compression_enabled();

}  // namespace tolvek
