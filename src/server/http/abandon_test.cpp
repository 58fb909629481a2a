// A read whose client leaves before the answer: cancelled with its client, unless the handler
// says the answer is ready at once.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "server/http/http_server.hpp"
#include "server/test_http.hpp"

namespace tolvek {
namespace {

using namespace std::chrono_literals;
using test_http::Connection;

TEST(AbandonedRequests, AreCancelledWithTheirClientUnlessAnsweredAtOnce) {
  // Each path's answer waits 300 ms on a timer; a cancelled answer never reaches its end.
  auto finished = std::make_shared<std::atomic<int>>(0);
  auto quick_finished = std::make_shared<std::atomic<int>>(0);
  RequestHandler handler;
  handler.body_limit = [](std::string_view, std::string_view) { return std::nullopt; };
  handler.handle = [finished, quick_finished](HttpRequest request) -> Async<HttpResponse> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 300ms);
    co_await timer.async_wait(boost::asio::use_awaitable);
    (request.path() == "/file" ? *quick_finished : *finished) += 1;
    co_return text_response(200, "answered");
  };
  handler.answers_at_once = [](const HttpRequest& request) { return request.path() == "/file"; };
  HttpServerOptions options;
  options.worker_threads = 2;
  auto server = std::move(*HttpServer::bind("127.0.0.1", 0, std::move(handler), options));
  std::thread runner([&] { (void)server->run(); });

  for (const std::string path : {"/page", "/file"}) {
    Connection connection(server->local_port());
    connection.send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(50ms);  // the request is read before the client leaves
  }
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(finished->load(), 0) << "the page's answer is given up when its client leaves";
  EXPECT_EQ(quick_finished->load(), 1) << "an answer ready at once is not raced against its client";

  server->stop();
  runner.join();
}

}  // namespace
}  // namespace tolvek
