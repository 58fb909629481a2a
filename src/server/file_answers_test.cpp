// Files over the wire: validators and conditional requests, byte ranges, and the compressed
// copies of built client files chosen by Accept-Encoding.
#include <string>

#include <gtest/gtest.h>

#include "server/node/test_env.hpp"
#include "server/serve.hpp"
#include "server/test_http.hpp"
#include "support/test_dir.hpp"

namespace tolvek {
namespace {

using test_env::ScopedEnv;
using test_http::request;
using test_http::TestServer;
using test_http::WireResponse;

// Twenty distinct characters, so a range's body shows exactly which offsets were sent, for example
// bytes 2-5 give "2345".
constexpr std::string_view kDigits = "0123456789abcdefghij";

// A file larger than one streamed piece, whose bytes tell where they came from.
const std::string kBigFile = [] {
  std::string bytes;
  // Whole numbers are appended until the size reaches 300'000, so the last one may overshoot; the
  // tests use kBigFile.size() rather than that constant.
  for (int i = 0; bytes.size() < 300'000; ++i) bytes += std::to_string(i) + ",";
  return bytes;
}();

class FileAnswersTest : public ::testing::Test {
 protected:
  // app-1234.js has both .br and .gz copies, only-gzip.js only a .gz copy and orphan.js.br no
  // original, covering each case of coding choice; the public files have no copies.
  FileAnswersTest() {
    dir_.write("app/page.tsx", "export default function Home() {}");
    dir_.write("public/digits.txt", kDigits);
    dir_.write("public/big.txt", kBigFile);
    dir_.write("public/empty.txt", "");
    dir_.write(".tolvek/client/app-1234.js", "identity bytes");
    dir_.write(".tolvek/client/app-1234.js.br", "brotli bytes");
    dir_.write(".tolvek/client/app-1234.js.gz", "gzip bytes");
    dir_.write(".tolvek/client/only-gzip.js", "identity of only-gzip");
    dir_.write(".tolvek/client/only-gzip.js.gz", "gzip of only-gzip");
    dir_.write(".tolvek/client/orphan.js.br", "a copy without its original");
  }

  // Port 0 lets the system pick a free port, read back through port().
  TestServer server() const { return TestServer(ServerConfig::dev(dir_.path(), "127.0.0.1", 0)); }

  TestDir dir_;
};

TEST_F(FileAnswersTest, PublicFilesCarryValidatorsAndAnswerConditionalRequestsWith304) {
  // Unsetting TOLVEK_COMPRESSION keeps the environment the tests run in from changing what is
  // sent.
  ScopedEnv compression("TOLVEK_COMPRESSION", nullptr);
  auto running = server();
  const WireResponse first = request(running.port(), "GET", "/digits.txt");
  ASSERT_EQ(first.status, 200u);
  // value_or("") turns a missing header into an empty string that fails the checks below instead
  // of the lookup.
  const std::string etag(first.header("etag").value_or(""));
  const std::string modified(first.header("last-modified").value_or(""));
  EXPECT_TRUE(etag.starts_with("\"") && etag.ends_with("\"") && etag.size() > 2) << etag;
  EXPECT_TRUE(modified.ends_with(" GMT")) << modified;
  EXPECT_EQ(first.header("accept-ranges"), "bytes");
  EXPECT_EQ(first.header("content-type"), "application/octet-stream");
  EXPECT_EQ(first.header_count("vary"), 0u);  // public files are sent as they are
  EXPECT_EQ(first.body, kDigits);

  struct Row {
    std::string_view why;
    std::string method;
    std::string headers;
    unsigned status;
  };
  // If-None-Match takes precedence: a non-matching tag gets 200 even with a current
  // If-Modified-Since, and a POST is never answered 304.
  const Row rows[] = {
      {"the current tag", "GET", "If-None-Match: " + etag + "\r\n", 304},
      {"the tag as a weak one", "GET", "If-None-Match: W/" + etag + "\r\n", 304},
      {"the tag inside a list", "GET", "If-None-Match: \"old\", " + etag + "\r\n", 304},
      {"any version", "GET", "If-None-Match: *\r\n", 304},
      {"HEAD revalidates too", "HEAD", "If-None-Match: " + etag + "\r\n", 304},
      {"another tag", "GET", "If-None-Match: \"old\"\r\n", 200},
      {"the modification date", "GET", "If-Modified-Since: " + modified + "\r\n", 304},
      {"an older date", "GET", "If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT\r\n", 200},
      {"If-None-Match wins over a current date", "GET",
       "If-None-Match: \"old\"\r\nIf-Modified-Since: " + modified + "\r\n", 200},
      {"only reads are answered 304", "POST", "If-None-Match: " + etag + "\r\n", 200},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    const WireResponse answer = request(running.port(), row.method, "/digits.txt", row.headers);
    EXPECT_EQ(answer.status, row.status);
    EXPECT_EQ(answer.header("etag"), etag);
    EXPECT_EQ(answer.header("last-modified"), modified);
    // A 304 keeps the validators and nosniff but carries no body, content type or length.
    if (row.status == 304) {
      EXPECT_EQ(answer.body, "");
      EXPECT_EQ(answer.header_count("content-type"), 0u);
      EXPECT_EQ(answer.header_count("content-length"), 0u);
      EXPECT_EQ(answer.header("x-content-type-options"), "nosniff");
    } else if (row.method == "GET") {
      EXPECT_EQ(answer.body, kDigits);
    }
  }

  // A file saved again gets a new tag, so the old one no longer matches.
  dir_.write("public/digits.txt", "changed");
  // The same running server must notice the rewrite, so a tag taken at startup would fail this
  // check.
  const WireResponse changed = request(running.port(), "GET", "/digits.txt", "If-None-Match: " + etag + "\r\n");
  EXPECT_EQ(changed.status, 200u);
  EXPECT_EQ(changed.body, "changed");
  EXPECT_NE(changed.header("etag"), etag);
}

TEST_F(FileAnswersTest, SingleRangesAreAnswered206AndUnsatisfiableOnes416) {
  auto running = server();
  struct Row {
    std::string_view why;
    std::string method, target, range;
    unsigned status;
    std::string content_range;
    std::string body;
  };
  // substr(100'000, 150'001) is the inclusive range 100000-250000: 250000 - 100000 + 1 = 150001
  // bytes.
  const std::string big_part = kBigFile.substr(100'000, 150'001);
  // For the 20-byte file, "-3" means the last three bytes, 17-19; an end past the file is clamped
  // to 19; a first byte of 20 equals the size and gets 416; "-0" asks for no bytes and also gets
  // 416; several, reversed or non-byte ranges fall back to the whole file.
  const Row rows[] = {
      {"first and last byte", "GET", "/digits.txt", "bytes=2-5", 206, "bytes 2-5/20", "2345"},
      {"an open end", "GET", "/digits.txt", "bytes=15-", 206, "bytes 15-19/20", "fghij"},
      {"the last bytes", "GET", "/digits.txt", "bytes=-3", 206, "bytes 17-19/20", "hij"},
      {"a last byte past the end", "GET", "/digits.txt", "bytes=18-99", 206, "bytes 18-19/20", "ij"},
      {"a range across streamed pieces", "GET", "/big.txt", "bytes=100000-250000", 206,
       "bytes 100000-250000/" + std::to_string(kBigFile.size()), big_part},
      {"a first byte past the end", "GET", "/digits.txt", "bytes=20-", 416, "bytes */20", ""},
      {"an empty suffix", "GET", "/digits.txt", "bytes=-0", 416, "bytes */20", ""},
      {"several ranges get the whole file", "GET", "/digits.txt", "bytes=0-1,4-5", 200, "", std::string(kDigits)},
      {"a malformed range gets the whole file", "GET", "/digits.txt", "bytes=5-2", 200, "", std::string(kDigits)},
      {"another unit gets the whole file", "GET", "/digits.txt", "lines=1-2", 200, "", std::string(kDigits)},
      {"an empty file is sent whole", "GET", "/empty.txt", "bytes=0-", 200, "", ""},
      {"ranges apply to GET only", "POST", "/digits.txt", "bytes=2-5", 200, "", std::string(kDigits)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    const WireResponse answer = request(running.port(), row.method, row.target, "Range: " + row.range + "\r\n");
    EXPECT_EQ(answer.status, row.status);
    EXPECT_EQ(answer.header("content-range").value_or(""), row.content_range);
    // For 206 answers content-length must be the part's length, not the file's.
    EXPECT_EQ(answer.header("content-length"), std::to_string(row.body.size()));
    EXPECT_EQ(answer.body, row.body);
    EXPECT_EQ(answer.header("accept-ranges"), "bytes");
  }

  // HEAD with a range describes the whole file, as GET without one would.
  const WireResponse head = request(running.port(), "HEAD", "/digits.txt", "Range: bytes=2-5\r\n");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.header("content-length"), "20");
}

TEST_F(FileAnswersTest, BuiltClientFilesAreSentInTheBestCodingTheirCopiesAllow) {
  ScopedEnv compression("TOLVEK_COMPRESSION", nullptr);
  auto running = server();
  struct Row {
    std::string_view why;
    std::string target, accept;
    std::string encoding;  // "" for none
    std::string body;
  };
  // Brotli wins when both codings are equally accepted, q-values override that, identity is still
  // sent when everything is refused, and a coding with no copy falls back to identity.
  const Row rows[] = {
      {"no Accept-Encoding", "/__tolvek/client/app-1234.js", "", "", "identity bytes"},
      {"a browser's list", "/__tolvek/client/app-1234.js", "gzip, deflate, br", "br", "brotli bytes"},
      {"gzip only", "/__tolvek/client/app-1234.js", "gzip", "gzip", "gzip bytes"},
      {"q-values", "/__tolvek/client/app-1234.js", "br;q=0.2, gzip;q=0.9", "gzip", "gzip bytes"},
      {"identity refused, a coding allowed", "/__tolvek/client/app-1234.js", "gzip, identity;q=0", "gzip",
       "gzip bytes"},
      {"everything refused: identity all the same", "/__tolvek/client/app-1234.js", "identity;q=0", "",
       "identity bytes"},
      {"no Brotli copy: the gzip one", "/__tolvek/client/only-gzip.js", "br, gzip", "gzip", "gzip of only-gzip"},
      {"no copy in the accepted coding", "/__tolvek/client/only-gzip.js", "br", "", "identity of only-gzip"},
  };
  std::string brotli_etag;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    const std::string headers = row.accept.empty() ? "" : "Accept-Encoding: " + row.accept + "\r\n";
    const WireResponse answer = request(running.port(), "GET", row.target, headers);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.header("content-encoding").value_or(""), row.encoding);
    // vary is present on every answer here, identity ones included, since the chosen body depends
    // on Accept-Encoding.
    EXPECT_EQ(answer.header("vary"), "accept-encoding");
    EXPECT_EQ(answer.header("content-type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(answer.header("cache-control"), "public, max-age=31536000, immutable");
    EXPECT_EQ(answer.body, row.body);
    // The Brotli answer's tag is kept to show below that tags differ per coding.
    if (row.encoding == "br") brotli_etag = std::string(answer.header("etag").value_or(""));
  }

  // Each coding is its own version: the Brotli copy's tag does not revalidate the identity file.
  const std::string brotli_match = "If-None-Match: " + brotli_etag + "\r\n";
  // A request accepting Brotli gets the Brotli copy, so its tag matches and gives 304; without
  // Accept-Encoding the identity file has its own tag, so the same header gets 200.
  EXPECT_EQ(request(running.port(), "GET", "/__tolvek/client/app-1234.js", "Accept-Encoding: br\r\n" + brotli_match)
                .status,
            304u);
  EXPECT_EQ(request(running.port(), "GET", "/__tolvek/client/app-1234.js", brotli_match).status, 200u);

  // The copies are never served under their own names, nor without their original.
  for (const std::string_view target : {"/__tolvek/client/app-1234.js.br", "/__tolvek/client/app-1234.js.gz",
                                        "/__tolvek/client/orphan.js"}) {
    SCOPED_TRACE(target);
    // orphan.js exists only as orphan.js.br, so with no original there is nothing to serve.
    EXPECT_EQ(request(running.port(), "GET", target, "Accept-Encoding: br, gzip\r\n").status, 404u);
  }
}

TEST_F(FileAnswersTest, CompressionSwitchedOffSendsTheIdentityFileWithoutVary) {
  // Setting TOLVEK_COMPRESSION to "0" means no copy is chosen and, unlike every answer in the test
  // above, no vary header is sent.
  ScopedEnv compression("TOLVEK_COMPRESSION", "0");
  auto running = server();
  const WireResponse answer =
      request(running.port(), "GET", "/__tolvek/client/app-1234.js", "Accept-Encoding: br, gzip\r\n");
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, "identity bytes");
  EXPECT_EQ(answer.header_count("content-encoding"), 0u);
  EXPECT_EQ(answer.header_count("vary"), 0u);
}

}  // namespace
}  // namespace tolvek
