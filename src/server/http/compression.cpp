/*
 * Chooses a content coding from an Accept-Encoding value and applies it, either to a whole body at
 * once or to a streamed body piece by piece. negotiate_coding parses the header into a q value per
 * coding, in thousandths, and weighs those values against the codings available.
 * compress_for_answer and the two one-shot compressors handle whole bodies. For streams,
 * compress_stream_if_worth_it awaits the first piece and puts it back in front through
 * ResumedStream. It then wraps the stream in CompressingStream, which feeds each piece to a zlib
 * or Brotli encoder that keeps its state across pieces and flushes after each one.
 */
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
  // Only a single leading 0 or 1 may form the integer part, so "2" is refused, and so is "01" (by
  // the dot check below).
  if (text.empty() || (text[0] != '0' && text[0] != '1')) return std::nullopt;
  const int whole = text[0] - '0';
  text.remove_prefix(1);
  if (text.empty()) return whole * 1000;
  // After the digit only a dot with at most three decimals may follow: ".5555" has size 5 and is
  // refused.
  if (text[0] != '.' || text.size() > 4) return std::nullopt;
  int thousandths = 0;
  // Each decimal is weighted 100, 10, 1 in turn: "0.125" gives 100 + 20 + 5 = 125.
  int scale = 100;
  for (const char c : text.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    thousandths += (c - '0') * scale;
    scale /= 10;
  }
  // A value above 1 is malformed: "1.5" has whole 1 with 500 thousandths and is refused, while
  // "1.000" yields 1000.
  if (whole == 1 && thousandths != 0) return std::nullopt;
  return whole * 1000 + thousandths;
}

// The q of each coding as the header states it (in thousandths); unset: not listed.
struct Preferences {
  std::optional<int> brotli, gzip, identity, any;
};

// Splits the value at commas into members, each a coding name followed by semicolon-separated
// parameters. Unknown names are dropped, and a member whose q is malformed is skipped entirely.
Preferences read_preferences(std::string_view accept) {
  Preferences preferences;
  while (!accept.empty()) {
    const std::size_t comma = accept.find(',');
    std::string_view member = accept.substr(0, comma);
    // npos means this was the last member; the empty view then ends the loop.
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    const std::size_t semicolon = member.find(';');
    const std::string_view name = trim_ows(member.substr(0, semicolon));
    // Empty members, such as those in ",,gzip,,", are skipped.
    if (name.empty()) continue;
    // Without a q parameter the coding counts as fully acceptable (1000). Within one member, a
    // later q= replaces an earlier one.
    std::optional<int> q = 1000;
    for (std::string_view params = semicolon == std::string_view::npos ? "" : member.substr(semicolon + 1);
         !params.empty();) {
      const std::size_t next = params.find(';');
      const std::string_view param = trim_ows(params.substr(0, next));
      params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
      // Only a parameter that begins exactly with "q=" or "Q=" sets the q; every other parameter
      // is ignored.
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
    // With "gzip;q=0, gzip" the first q of 0 is kept, so gzip stays refused.
    if (slot && !*slot) *slot = q;  // the first mention counts
  }
  return preferences;
}

}  // namespace

// Identity breaks out to the shared return after the switch, which also covers any value outside
// the three enumerators.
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

// Each available coding takes its own listed q, else the "*" q, else 0; an unavailable coding is
// forced to 0. Trace for "br;q=0, *;q=0.5": brotli is 0 because its own listing wins over the
// star, gzip gets 500, so gzip is chosen.
ContentCoding negotiate_coding(std::optional<std::string_view> accept, AvailableCodings available) {
  if (!accept) return ContentCoding::Identity;
  const Preferences preferences = read_preferences(*accept);
  const int brotli = available.brotli ? preferences.brotli.value_or(preferences.any.value_or(0)) : 0;
  const int gzip = available.gzip ? preferences.gzip.value_or(preferences.any.value_or(0)) : 0;
  const int best = std::max(brotli, gzip);
  // A best of 0 means no coding is acceptable, so identity is returned even when identity itself
  // was refused.
  if (best == 0) return ContentCoding::Identity;
  // Identity named outright with a higher q than any coding is the client's preference.
  if (preferences.identity && *preferences.identity > best) return ContentCoding::Identity;
  // The ">=" is what gives Brotli the tie, whatever order the header lists the codings in.
  return brotli >= gzip ? ContentCoding::Brotli : ContentCoding::Gzip;
}

std::string gzip_compress(std::string_view data, int level) {
  // Zero-initialized, so zalloc, zfree and opaque are null and zlib uses its default allocator.
  z_stream stream{};
  // Window bits 15 + 16: a gzip header and trailer around the deflate stream.
  if (deflateInit2(&stream, level, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("gzip compression could not start");
  }
  // deflateBound is the largest output deflate can produce for this input, so a single Z_FINISH
  // call into this buffer can complete the stream.
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  // total_out is read before deflateEnd releases the stream. deflateEnd also runs before any
  // throw, so the zlib state is freed on failure too.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) throw std::runtime_error("gzip compression failed");
  return out;
}

std::string brotli_compress(std::string_view data, int quality) {
  // This value is also the in/out size for the call below: it is read as the buffer capacity and
  // overwritten with the number of bytes written.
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
    // Quality 4 and level 5 are the same settings the two stream encoders use, so a body costs the
    // same whether it is compressed whole or streamed.
    case ContentCoding::Brotli: return brotli_compress(data, 4);
    case ContentCoding::Gzip: return gzip_compress(data, 5);
    case ContentCoding::Identity: break;
  }
  return std::string(data);
}

namespace {

// One coding's state across the pieces of a stream.
class StreamEncoder {
 public:
  // CompressingStream owns its encoder through unique_ptr, so this virtual destructor lets each
  // coding release its library state.
  virtual ~StreamEncoder() = default;
  /// `data` compressed and flushed, or with `finish` the coding's end after it.
  virtual std::string encode(std::string_view data, bool finish) = 0;
};

class GzipEncoder final : public StreamEncoder {
 public:
  // Uses level 5 and the gzip wrapper (window bits 15 + 16), as compress_for_answer does.
  GzipEncoder() {
    if (deflateInit2(&stream_, 5, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::runtime_error("gzip compression could not start");
    }
  }
  ~GzipEncoder() override { deflateEnd(&stream_); }
  GzipEncoder(const GzipEncoder&) = delete;
  GzipEncoder& operator=(const GzipEncoder&) = delete;

  // Z_SYNC_FLUSH ends each call on a byte boundary with all input emitted, so a client can decode
  // everything sent so far. Z_FINISH instead writes the gzip trailer.
  std::string encode(std::string_view data, bool finish) override {
    std::string out;
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream_.avail_in = static_cast<uInt>(data.size());
    const int flush = finish ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
      const std::size_t used = out.size();
      // Each round grows the output by the bound for the remaining input, or by at least 4096
      // bytes, and the unused tail is trimmed after deflate.
      out.resize(used + std::max<std::size_t>(deflateBound(&stream_, stream_.avail_in), 4096));
      stream_.next_out = reinterpret_cast<Bytef*>(out.data() + used);
      stream_.avail_out = static_cast<uInt>(out.size() - used);
      const int result = deflate(&stream_, flush);
      out.resize(out.size() - stream_.avail_out);
      // A flush is complete once the input is consumed and deflate left spare output space, since
      // a full buffer may mean more output is pending. A finish is complete only at Z_STREAM_END.
      if (result == Z_STREAM_END || (!finish && stream_.avail_out != 0 && stream_.avail_in == 0)) break;
      // Z_BUF_ERROR only means no progress was possible in that round, so the loop retries with
      // fresh space; any other code is a failure.
      if (result != Z_OK && result != Z_BUF_ERROR) throw std::runtime_error("gzip compression failed");
    }
    return out;
  }

 private:
  z_stream stream_{};
};

class BrotliStreamEncoder final : public StreamEncoder {
 public:
  // Quality 4 in text mode, matching compress_for_answer's Brotli setting.
  BrotliStreamEncoder() : state_(BrotliEncoderCreateInstance(nullptr, nullptr, nullptr)) {
    if (state_ == nullptr) throw std::runtime_error("Brotli compression could not start");
    BrotliEncoderSetParameter(state_, BROTLI_PARAM_QUALITY, 4);
    BrotliEncoderSetParameter(state_, BROTLI_PARAM_MODE, BROTLI_MODE_TEXT);
  }
  ~BrotliStreamEncoder() override { BrotliEncoderDestroyInstance(state_); }
  BrotliStreamEncoder(const BrotliStreamEncoder&) = delete;
  BrotliStreamEncoder& operator=(const BrotliStreamEncoder&) = delete;

  // Passing zero output space and null pointers makes the encoder keep its output internally;
  // BrotliEncoderTakeOutput hands that output over each round.
  std::string encode(std::string_view data, bool finish) override {
    std::string out;
    std::size_t available_in = data.size();
    const auto* next_in = reinterpret_cast<const uint8_t*>(data.data());
    const BrotliEncoderOperation operation = finish ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_FLUSH;
    // Repeats until all input is taken and no output is pending, and, when finishing, until the
    // encoder reports the stream finished.
    do {
      std::size_t available_out = 0;
      if (!BrotliEncoderCompressStream(state_, operation, &available_in, &next_in, &available_out, nullptr, nullptr)) {
        throw std::runtime_error("Brotli compression failed");
      }
      std::size_t size = 0;
      const uint8_t* produced = BrotliEncoderTakeOutput(state_, &size);
      out.append(reinterpret_cast<const char*>(produced), size);
    } while (available_in > 0 || BrotliEncoderHasMoreOutput(state_) ||
             (finish && !BrotliEncoderIsFinished(state_)));
    return out;
  }

 private:
  BrotliEncoderState* state_;
};

// Pulls pieces from the inner stream and encodes each one as it arrives. ended_ records that the
// inner stream has ended, so later calls neither ask it again nor encode a second end.
class CompressingStream final : public BodyStream {
 public:
  CompressingStream(std::shared_ptr<BodyStream> body, std::unique_ptr<StreamEncoder> encoder)
      : body_(std::move(body)), encoder_(std::move(encoder)) {}

  Async<std::optional<std::string>> next() override {
    while (!ended_) {
      auto piece = co_await body_->next();
      if (!piece) {
        ended_ = true;
        // A body cut short gets no end of its coding either: the client must not take the part
        // it has for the whole.
        if (!body_->complete()) co_return std::nullopt;
        // The finishing call with no input emits only the coding's end.
        std::string tail = encoder_->encode({}, true);
        if (!tail.empty()) co_return tail;
        co_return std::nullopt;
      }
      std::string encoded = encoder_->encode(*piece, false);
      // A piece that encodes to nothing is not sent as an empty piece; the loop reads the next one
      // instead.
      if (!encoded.empty()) co_return encoded;
    }
    co_return std::nullopt;
  }

  // Every piece is flushed through the encoder, so a piece that has arrived comes out at once.
  bool ready() const override { return ended_ || body_->ready(); }
  // Completeness passes through unchanged, so a cut-short inner body stays incomplete after
  // coding.
  bool complete() const override { return body_->complete(); }

 private:
  std::shared_ptr<BodyStream> body_;
  std::unique_ptr<StreamEncoder> encoder_;
  bool ended_ = false;
};

// A stream whose first piece was read already.
class ResumedStream final : public BodyStream {
 public:
  // Without a first piece the inner stream has ended already, and is not asked again.
  ResumedStream(std::optional<std::string> first, std::shared_ptr<BodyStream> rest)
      : first_(std::move(first)), rest_(std::move(rest)), ended_(!first_) {}

  Async<std::optional<std::string>> next() override {
    if (first_) {
      std::optional<std::string> piece = std::move(first_);
      // The moved-from optional is still engaged, so first_ is reset to stop ready() and the next
      // call from seeing it again.
      first_.reset();
      co_return piece;
    }
    if (ended_) co_return std::nullopt;
    auto piece = co_await rest_->next();
    if (!piece) ended_ = true;
    co_return piece;
  }

  // The stream is ready while the held piece waits, once the inner stream has ended, or whenever
  // the inner stream itself is ready.
  bool ready() const override { return first_ || ended_ || rest_->ready(); }
  bool complete() const override { return rest_->complete(); }

 private:
  std::optional<std::string> first_;
  std::shared_ptr<BodyStream> rest_;
  bool ended_;
};

}  // namespace

// An empty body, with no first piece, is never compressed: worth_it is false and the ResumedStream
// starts ended. With minimum 1024, a 12-byte first piece sends identity even if large pieces
// follow, while a 4096-byte first piece is compressed.
Async<CodedStream> compress_stream_if_worth_it(std::shared_ptr<BodyStream> body, ContentCoding coding,
                                               std::size_t minimum) {
  // For identity nothing is awaited, and the body is returned untouched.
  if (coding == ContentCoding::Identity) co_return CodedStream{std::move(body), coding};
  std::optional<std::string> first = co_await body->next();
  const bool worth_it = first && first->size() >= minimum;
  // The piece already read is put back in front of the rest, so neither branch loses it.
  auto resumed = std::make_shared<ResumedStream>(std::move(first), std::move(body));
  if (!worth_it) co_return CodedStream{std::move(resumed), ContentCoding::Identity};
  co_return CodedStream{compressing_stream(std::move(resumed), coding), coding};
}

// For identity the same pointer comes back, with no wrapper.
std::shared_ptr<BodyStream> compressing_stream(std::shared_ptr<BodyStream> body, ContentCoding coding) {
  switch (coding) {
    case ContentCoding::Brotli:
      return std::make_shared<CompressingStream>(std::move(body), std::make_unique<BrotliStreamEncoder>());
    case ContentCoding::Gzip:
      return std::make_shared<CompressingStream>(std::move(body), std::make_unique<GzipEncoder>());
    case ContentCoding::Identity: break;
  }
  return body;
}

bool compression_enabled() {
  const char* setting = std::getenv("TOLVEK_COMPRESSION");
  // Unset, or set to any value but "0", leaves compression on.
  return setting == nullptr || std::string_view(setting) != "0";
}

}  // namespace tolvek
