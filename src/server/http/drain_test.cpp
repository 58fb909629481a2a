// A graceful stop seen from the clients: each kind of connection open when `drain` is called,
// and what it gets.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "server/http/http_server.hpp"
#include "server/live/broadcast.hpp"
#include "server/test_http.hpp"

namespace tolvek {
namespace {

using namespace std::chrono_literals;
using test_http::Connection;
using test_http::parse_response;

// The head of the next response (through the blank line), then as many body bytes as it
// announces.
std::string read_response(Connection& connection) {
  std::string raw;
  while (!raw.ends_with("\r\n\r\n")) {
    const std::string byte = connection.read_some(1);
    if (byte.empty()) return raw;
    raw += byte;
  }
  const auto head = parse_response(raw);  // the header values below point into it
  if (const auto length = head.header("content-length")) raw += connection.read_some(std::stoul(std::string(*length)));
  return raw;
}

// A server whose "/slow" answer takes 300 ms (on a thread of its own: the handler blocks it),
// with a WebSocket at "/ws".
class DrainTest : public ::testing::Test {
 protected:
  DrainTest() {
    RequestHandler handler;
    handler.body_limit = [](std::string_view, std::string_view) { return std::nullopt; };
    handler.handle = [](HttpRequest request) -> Async<HttpResponse> {
      if (request.path() == "/slow") std::this_thread::sleep_for(300ms);
      co_return text_response(200, "answered " + std::string(request.path()));
    };
    handler.websocket_path = "/ws";
    handler.websocket_feed = [broadcast = broadcast_] { return broadcast->subscribe(); };
    HttpServerOptions options;
    options.worker_threads = 2;
    server_ = std::move(*HttpServer::bind("127.0.0.1", 0, std::move(handler), options));
    runner_ = std::thread([this] { (void)server_->run(); });
  }
  ~DrainTest() override {
    server_->stop();
    runner_.join();
  }

  // Waits (at most 5 s) until the server has `count` connections open.
  bool open_connections_reach(std::size_t count) {
    for (int i = 0; i < 500 && server_->open_connections() != count; ++i) std::this_thread::sleep_for(10ms);
    return server_->open_connections() == count;
  }

  std::shared_ptr<Broadcast> broadcast_ = std::make_shared<Broadcast>(8);
  std::unique_ptr<HttpServer> server_;
  std::thread runner_;
};

TEST_F(DrainTest, EveryConnectionEndsTheWayItsClientExpects) {
  const std::uint16_t port = server_->local_port();
  // Idle keep-alive: one request answered, the next one not sent yet.
  Connection idle(port);
  idle.send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(parse_response(read_response(idle)).body, "answered /first");
  // Busy: its request is being answered when the drain begins.
  Connection busy(port);
  busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  // WebSocket: upgraded, waiting for messages.
  auto websocket = std::make_unique<Connection>(port);
  websocket->send(
      "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  const std::string handshake = read_response(*websocket);
  ASSERT_TRUE(handshake.starts_with("HTTP/1.1 101")) << handshake;
  ASSERT_TRUE(open_connections_reach(3));

  std::this_thread::sleep_for(50ms);  // the slow request is under way
  server_->drain();

  // The answer in progress is sent whole, and says that the connection ends with it.
  const auto answered = parse_response(busy.read_all());
  EXPECT_EQ(answered.status, 200u);
  EXPECT_EQ(answered.body, "answered /slow");
  EXPECT_EQ(answered.header("connection"), "close");
  // The idle connection is closed without an answer.
  EXPECT_TRUE(idle.closed_by_peer());
  // The WebSocket client gets a close frame with code 1001 (going away), unmasked from a server.
  EXPECT_EQ(websocket->read_some(4), std::string("\x88\x02\x03\xe9", 4));
  // The client answers with its own close frame (masked) and closes the connection.
  websocket->send(std::string("\x88\x82\x00\x00\x00\x00\x03\xe9", 8));
  websocket.reset();
  EXPECT_TRUE(open_connections_reach(0));
  // The listener is closed: a new connection is refused.
  EXPECT_THROW(Connection late(port), std::runtime_error);
}

}  // namespace
}  // namespace tolvek
