// A streamed body on the wire: the pieces that have arrived are gathered with the head (or with
// the end of the body) into one write, yet nothing that has arrived waits for a later piece.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "server/http/http_server.hpp"
#include "server/test_http.hpp"

namespace tolvek {
namespace {

using namespace std::chrono_literals;
using test_http::Connection;

struct Piece {
  std::string text;
  std::chrono::milliseconds after{0};  // how long the producer takes for it; 0: arrived already
};

class TimedStream final : public BodyStream {
 public:
  TimedStream(std::vector<Piece> pieces, bool complete) : pieces_(std::move(pieces)), complete_(complete) {}
  Async<std::optional<std::string>> next() override {
    if (index_ == pieces_.size()) co_return std::nullopt;
    const Piece& piece = pieces_[index_++];
    if (piece.after > 0ms) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, piece.after);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return piece.text;
  }
  bool ready() const override { return index_ == pieces_.size() || pieces_[index_].after == 0ms; }
  bool complete() const override { return complete_; }

 private:
  std::vector<Piece> pieces_;
  std::size_t index_ = 0;
  bool complete_;
};

std::string chunked(const std::vector<Piece>& pieces) {
  std::string body;
  for (const auto& piece : pieces) body += fmt::format("{:x}\r\n{}\r\n", piece.text.size(), piece.text);
  return body;
}

TEST(StreamedBodies, GoOutAsTheyArriveWithWhatIsReadyGatheredAndExactFraming) {
  const std::string large(70 * 1024, 'x');  // past the size at which a gathering goes out alone
  struct Row {
    const char* name;
    std::vector<Piece> pieces;
    bool complete;
  };
  const std::vector<Row> rows = {
      {"all-arrived", {{"<html>"}, {"<body>hello"}, {"</body></html>"}}, true},
      {"a-late-piece", {{"<html>"}, {"late", 400ms}, {"end"}}, true},
      {"late-from-the-start", {{"first", 300ms}, {"second"}}, true},
      {"larger-than-one-write", {{large}, {large}, {"end"}}, true},
      {"cut-short", {{"<html>"}, {"partial"}}, false},
      {"empty", {}, true},
  };
  RequestHandler handler;
  handler.body_limit = [](std::string_view, std::string_view) { return std::nullopt; };
  handler.handle = [&rows](HttpRequest request) -> Async<HttpResponse> {
    HttpResponse response;
    response.headers = {{"content-type", "text/html"}};
    for (const auto& row : rows) {
      if (request.path() == "/" + std::string(row.name)) response.stream = std::make_shared<TimedStream>(row.pieces, row.complete);
    }
    co_return response;
  };
  HttpServerOptions options;
  options.worker_threads = 2;
  auto server = std::move(*HttpServer::bind("127.0.0.1", 0, std::move(handler), options));
  std::thread runner([&] { (void)server->run(); });

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Connection connection(server->local_port());
    const auto started = std::chrono::steady_clock::now();
    connection.send(fmt::format("GET /{} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", row.name));
    // Everything before the first late piece arrives without waiting for it.
    std::string early_body;
    for (const auto& piece : row.pieces) {
      if (piece.after > 0ms) break;
      early_body += chunked({piece});
    }
    if (!row.pieces.empty() && row.pieces.front().after == 0ms && row.pieces.size() > 1 && row.pieces[1].after > 0ms) {
      std::string early;
      while (early.find(early_body) == std::string::npos) {
        const std::string byte = connection.read_some(1);
        if (byte.empty()) break;
        early += byte;
      }
      EXPECT_LT(std::chrono::steady_clock::now() - started, 300ms) << "the first piece waited for the late one";
      const std::string rest = connection.read_all();
      EXPECT_EQ(test_http::parse_response(early + rest).body, chunked(row.pieces) + "0\r\n\r\n");
      continue;
    }
    const auto response = test_http::parse_response(connection.read_all());
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.header("transfer-encoding"), "chunked");
    // A body cut short has no last chunk: the client must not take it for whole.
    EXPECT_EQ(response.body, chunked(row.pieces) + (row.complete ? "0\r\n\r\n" : ""));
  }

  server->stop();
  runner.join();
}

}  // namespace
}  // namespace tolvek
