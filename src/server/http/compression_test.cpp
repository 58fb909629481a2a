/*
 * Tests the compression module end to end by decoding what it produces with the zlib and Brotli
 * decoders. The whole-body helpers decode in one call into a 1 MiB buffer. Decoder instead decodes
 * chunk by chunk as a browser would, so the streaming tests can check that each piece sent decodes
 * on its own. PiecesStream feeds fixed pieces, drain collects every piece a stream yields, and the
 * coroutines are awaited through test_env::run_blocking. A table test checks negotiate_coding
 * against many Accept-Encoding values.
 */
#include "server/http/compression.hpp"

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include "server/node/test_env.hpp"

namespace tolvek {
namespace {

// Decodes one gzip member into at most 1 MiB. Any failure returns a marker string, so the
// comparing expectation fails visibly instead of matching partial output.
std::string gunzip(std::string_view data) {
  z_stream stream{};
  inflateInit2(&stream, 15 + 16);
  // 1 << 20 bytes is well above the roughly 50 000-byte test text, so a single Z_FINISH call can
  // decode it whole.
  std::string out(1 << 20, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = inflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  inflateEnd(&stream);
  return result == Z_STREAM_END ? out : "<invalid gzip>";
}

// Works the same way for Brotli: size starts as the buffer capacity and is overwritten with the
// decoded length.
std::string unbrotli(std::string_view data) {
  std::string out(1 << 20, '\0');
  std::size_t size = out.size();
  if (BrotliDecoderDecompress(data.size(), reinterpret_cast<const uint8_t*>(data.data()), &size,
                              reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS) {
    return "<invalid brotli>";
  }
  out.resize(size);
  return out;
}

TEST(Compression, EveryLevelRoundTrips) {
  std::string text;
  // Repeats list items, with numbers cycling modulo 97, until the text reaches 50 000 bytes. The
  // text is repetitive enough that Brotli must compress it below a quarter of its size further
  // down.
  for (int i = 0; text.size() < 50'000; ++i) text += "<li>item " + std::to_string(i % 97) + "</li>";
  // The empty input is included, so each coder must also produce a valid stream holding nothing.
  for (const std::string_view data : {std::string_view(text), std::string_view()}) {
    // Levels 1, 5 and 9 and qualities 0, 4 and 11 cover the lowest setting, the answer setting and
    // the highest setting of each range.
    for (const int level : {1, 5, 9}) EXPECT_EQ(gunzip(gzip_compress(data, level)), data);
    for (const int quality : {0, 4, 11}) EXPECT_EQ(unbrotli(brotli_compress(data, quality)), data);
  }
  EXPECT_LT(compress_for_answer(text, ContentCoding::Brotli).size(), text.size() / 4);
  EXPECT_EQ(unbrotli(compress_for_answer(text, ContentCoding::Brotli)), text);
  EXPECT_EQ(gunzip(compress_for_answer(text, ContentCoding::Gzip)), text);
  EXPECT_EQ(compress_for_answer(text, ContentCoding::Identity), text);
}

TEST(NegotiateCoding, PicksTheHighestAcceptableCoding) {
  constexpr AvailableCodings kBoth{};
  // AvailableCodings lists brotli before gzip, so this is brotli false and gzip true.
  constexpr AvailableCodings kGzipOnly{false, true};
  constexpr AvailableCodings kNone{false, false};
  struct Row {
    std::string_view why;
    std::optional<std::string_view> accept;
    AvailableCodings available;
    std::string_view expected;
  };
  // Each row traces one rule. For example, "gzip;q=0, gzip" stays identity because the first
  // mention, q=0, is kept and no star rescues gzip.
  const Row rows[] = {
      {"no header: identity", std::nullopt, kBoth, "identity"},
      {"an empty header: identity only", "", kBoth, "identity"},
      {"what browsers send", "gzip, deflate, br, zstd", kBoth, "br"},
      {"Brotli wins a tie whatever the order", "gzip, br", kBoth, "br"},
      {"a higher q wins", "br;q=0.5, gzip;q=0.8", kBoth, "gzip"},
      {"q=0 refuses a coding", "br;q=0, gzip", kBoth, "gzip"},
      {"names ignore case; x-gzip is gzip", "X-GZIP", kBoth, "gzip"},
      {"white space around parameters", "br ; q=0.1 , gzip ;q=0.2", kBoth, "gzip"},
      {"the star covers unnamed codings", "*", kBoth, "br"},
      {"the star does not override a named refusal", "br;q=0, *;q=0.5", kBoth, "gzip"},
      {"a refused star leaves identity", "*;q=0", kBoth, "identity"},
      {"identity;q=0 still allows a coding", "gzip;q=0.5, identity;q=0", kBoth, "gzip"},
      {"identity;q=0 alone: identity is still sent", "identity;q=0", kBoth, "identity"},
      {"identity preferred outright", "gzip;q=0.5, identity", kBoth, "identity"},
      {"identity at an equal q loses to a coding", "gzip;q=0.5, identity;q=0.5", kBoth, "gzip"},
      {"an unavailable coding is skipped", "br, gzip;q=0.1", kGzipOnly, "gzip"},
      {"nothing available", "br, gzip", kNone, "identity"},
      {"unknown codings only", "deflate, zstd", kBoth, "identity"},
      {"a malformed q leaves the member out", "br;q=high, gzip;q=0.1", kBoth, "gzip"},
      {"q above 1 is malformed", "br;q=1.5, gzip;q=0.1", kBoth, "gzip"},
      {"q with four decimals is malformed", "br;q=0.5555, gzip;q=0.1", kBoth, "gzip"},
      {"three decimals compare exactly", "br;q=0.001, gzip;q=0.002", kBoth, "gzip"},
      {"the first mention of a coding counts", "gzip;q=0, gzip", kBoth, "identity"},
      {"empty members are skipped", ",,gzip,,", kBoth, "gzip"},
  };
  for (const Row& row : rows) {
    // Attaches the row's why text to any failure, naming the failing row.
    SCOPED_TRACE(row.why);
    EXPECT_EQ(coding_name(negotiate_coding(row.accept, row.available)), row.expected);
  }
}

}  // namespace
}  // namespace tolvek

namespace tolvek {
namespace {

// The pieces of a produced body, ending complete or cut short.
class PiecesStream final : public BodyStream {
 public:
  // Yields the given pieces in order, then nothing, and reports the completeness it was given, so
  // bodies cut short can be simulated.
  PiecesStream(std::vector<std::string> pieces, bool complete) : pieces_(std::move(pieces)), complete_(complete) {}
  Async<std::optional<std::string>> next() override {
    if (index_ == pieces_.size()) co_return std::nullopt;
    // Returns a copy, so pieces_ stays intact.
    co_return pieces_[index_++];
  }
  bool complete() const override { return complete_; }

 private:
  std::vector<std::string> pieces_;
  std::size_t index_ = 0;
  bool complete_;
};

// Decodes a coded stream as its bytes arrive, as a browser does.
class Decoder {
 public:
  // Holds the state of one coding only; any coding other than gzip is treated as Brotli.
  explicit Decoder(ContentCoding coding) : coding_(coding) {
    if (coding_ == ContentCoding::Gzip) inflateInit2(&zlib_, 15 + 16);
    else brotli_ = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  }
  ~Decoder() {
    if (coding_ == ContentCoding::Gzip) inflateEnd(&zlib_);
    else BrotliDecoderDestroyInstance(brotli_);
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // What `bytes` decode to, given everything before them.
  std::string feed(std::string_view bytes) {
    std::string out;
    char buffer[4096];
    if (coding_ == ContentCoding::Gzip) {
      zlib_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
      zlib_.avail_in = static_cast<uInt>(bytes.size());
      // Inflating continues while the 4096-byte buffer filled up (more output may be pending) or
      // input remains. Any result other than Z_OK ends it, including Z_STREAM_END, or Z_BUF_ERROR
      // once the input is used up.
      do {
        zlib_.next_out = reinterpret_cast<Bytef*>(buffer);
        zlib_.avail_out = sizeof buffer;
        const int result = inflate(&zlib_, Z_SYNC_FLUSH);
        out.append(buffer, sizeof buffer - zlib_.avail_out);
        // Reaching the gzip trailer sets finished_, which the streaming test expects only for
        // complete bodies.
        if (result == Z_STREAM_END) finished_ = true;
        if (result != Z_OK) break;
      } while (zlib_.avail_out == 0 || zlib_.avail_in > 0);
      return out;
    }
    std::size_t available_in = bytes.size();
    const auto* next_in = reinterpret_cast<const uint8_t*>(bytes.data());
    for (;;) {
      std::size_t available_out = sizeof buffer;
      auto* next_out = reinterpret_cast<uint8_t*>(buffer);
      const auto result = BrotliDecoderDecompressStream(brotli_, &available_in, &next_in, &available_out, &next_out, nullptr);
      out.append(buffer, sizeof buffer - available_out);
      if (result == BROTLI_DECODER_RESULT_SUCCESS) finished_ = true;
      // Brotli stops once the decoder neither asked for more output space nor holds output. That
      // happens on success, when it needs more input, or on error.
      if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT && !BrotliDecoderHasMoreOutput(brotli_)) break;
    }
    return out;
  }
  bool finished() const { return finished_; }

 private:
  ContentCoding coding_;
  z_stream zlib_{};
  BrotliDecoderState* brotli_ = nullptr;
  bool finished_ = false;
};

// Awaits next() until it yields nothing and returns every piece in order, so a test sees exactly
// the chunks a client would receive.
Async<std::vector<std::string>> drain(std::shared_ptr<BodyStream> stream) {
  std::vector<std::string> pieces;
  while (auto piece = co_await stream->next()) pieces.push_back(std::move(*piece));
  co_return pieces;
}

// A streamed page compressed for the browser: every piece the server sends decodes at once to
// the text produced so far (the shell shows before the slow part), the coding ends only when the
// page ended complete, and a page cut short stays visibly incomplete.
TEST(CompressingStream, EachPieceDecodesAtOnceAndOnlyACompleteBodyEndsTheCoding) {
  std::string shell = "<!DOCTYPE html><html><head><title>t</title></head><body>";
  // 200 numbered paragraphs make the shell long and repetitive, so the first coded chunk can be
  // checked to be under a quarter of its size.
  for (int i = 0; i < 200; ++i) shell += "<p>shell line " + std::to_string(i) + "</p>";
  const std::vector<std::string> pieces = {shell, "<template>slow part</template>", "</body></html>"};
  for (const ContentCoding coding : {ContentCoding::Gzip, ContentCoding::Brotli}) {
    for (const bool complete : {true, false}) {
      SCOPED_TRACE(std::string(coding_name(coding)) + (complete ? " complete" : " cut short"));
      auto stream = compressing_stream(std::make_shared<PiecesStream>(pieces, complete), coding);
      const std::vector<std::string> sent = test_env::run_blocking(drain(stream));
      Decoder decoder(coding);
      std::size_t piece = 0;
      for (const std::string& bytes : sent) {
        const std::string text = decoder.feed(bytes);
        // The first three chunks must decode to exactly the three pieces, which proves each flush
        // delivers its piece at once. Any later chunk is the finishing tail and decodes to
        // nothing.
        if (piece < pieces.size()) EXPECT_EQ(text, pieces[piece++]);
        else EXPECT_EQ(text, "");  // the coding's end
      }
      // All three pieces must have been seen, even when the body was cut short.
      EXPECT_EQ(piece, pieces.size());
      EXPECT_LT(sent.front().size(), shell.size() / 4);
      // The decoder reaches the coding's end only for a complete body, and the wrapper passes the
      // inner completeness through.
      EXPECT_EQ(decoder.finished(), complete);
      EXPECT_EQ(stream->complete(), complete);
    }
  }
}

TEST(CompressingStream, IdentityLeavesTheStreamAsItIs) {
  auto inner = std::make_shared<PiecesStream>(std::vector<std::string>{"a"}, true);
  // Pointer equality shows that identity returns the inner stream itself, not a wrapper.
  EXPECT_EQ(compressing_stream(inner, ContentCoding::Identity), inner);
}

}  // namespace
}  // namespace tolvek

namespace tolvek {
namespace {

// The coding of a streamed body is chosen by its first piece: a small page goes as it is, a
// large one compressed, and either way every piece arrives once and in order.
TEST(CompressingStream, TheFirstPieceDecidesWhetherTheCodingIsWorthIt) {
  const std::string large(4096, 'x');
  struct Row {
    std::vector<std::string> pieces;
    ContentCoding asked;
    ContentCoding sent;
  };
  // A small first piece sends identity even though a large piece follows. A large first piece is
  // compressed, a request for identity stays identity, and an empty body asked for Brotli gets
  // identity because there is no first piece to weigh.
  const Row rows[] = {
      {{"<p>small</p>", large}, ContentCoding::Gzip, ContentCoding::Identity},
      {{large, "<p>tail</p>"}, ContentCoding::Gzip, ContentCoding::Gzip},
      {{large}, ContentCoding::Identity, ContentCoding::Identity},
      {{}, ContentCoding::Brotli, ContentCoding::Identity},
  };
  for (const Row& row : rows) {
    const CodedStream coded = test_env::run_blocking(
        compress_stream_if_worth_it(std::make_shared<PiecesStream>(row.pieces, true), row.asked, 1024));
    EXPECT_EQ(coded.coding, row.sent);
    const std::vector<std::string> sent = test_env::run_blocking(drain(coded.body));
    std::string text;
    if (coded.coding == ContentCoding::Identity) {
      // An uncoded stream must yield the very pieces given, the awaited first piece included.
      EXPECT_EQ(sent, row.pieces);
      continue;
    }
    Decoder decoder(coded.coding);
    for (const std::string& bytes : sent) text += decoder.feed(bytes);
    // Only the second row reaches this line; its two pieces must come back joined and be followed
    // by the coding's end.
    EXPECT_EQ(text, row.pieces[0] + row.pieces[1]);
    EXPECT_TRUE(decoder.finished());
  }
}

}  // namespace
}  // namespace tolvek
