#include "server/http/compression.hpp"

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <zlib.h>

namespace tolvek {
namespace {

std::string gunzip(std::string_view data) {
  z_stream stream{};
  inflateInit2(&stream, 15 + 16);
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
  for (int i = 0; text.size() < 50'000; ++i) text += "<li>item " + std::to_string(i % 97) + "</li>";
  for (const std::string_view data : {std::string_view(text), std::string_view()}) {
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
  constexpr AvailableCodings kGzipOnly{false, true};
  constexpr AvailableCodings kNone{false, false};
  struct Row {
    std::string_view why;
    std::optional<std::string_view> accept;
    AvailableCodings available;
    std::string_view expected;
  };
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
    SCOPED_TRACE(row.why);
    EXPECT_EQ(coding_name(negotiate_coding(row.accept, row.available)), row.expected);
  }
}

}  // namespace
}  // namespace tolvek
