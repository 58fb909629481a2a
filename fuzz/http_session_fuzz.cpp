// Raw bytes as one client connection of the real HTTP server (loopback, in this process): the
// input is sent, the sending side closed, and the answer read to the end. The server must
// answer or close, and keep serving; a sanitizer report ends the run.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <thread>

#include "server/http/http_server.hpp"

namespace {

tolvek::RequestHandler echo_handler() {
  tolvek::RequestHandler handler;
  handler.body_limit = [](std::string_view method, std::string_view) -> std::optional<std::size_t> {
    if (method == "POST") return 4096;
    return std::nullopt;
  };
  handler.handle = [](tolvek::HttpRequest request) -> tolvek::Async<tolvek::HttpResponse> {
    co_return tolvek::text_response(200, request.method + " " + request.target + " " + request.body);
  };
  return handler;
}

std::uint16_t server_port() {
  static const std::uint16_t port = [] {
    tolvek::HttpServerOptions options;
    options.worker_threads = 1;
    options.idle_timeout = std::chrono::milliseconds(500);
    auto server = tolvek::HttpServer::bind("127.0.0.1", 0, echo_handler(), options);
    if (!server) std::abort();
    const std::uint16_t bound = (*server)->local_port();
    std::thread([server = std::move(*server)] { (void)server->run(); std::abort(); }).detach();
    return bound;
  }();
  return port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server_port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const timeval limit{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  // Closing with a reset leaves no TIME_WAIT behind: tens of thousands of runs would otherwise
  // use up the loopback's ephemeral ports, and connect would fail for reasons of the harness.
  const linger reset{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  // A server that stopped aborts in its own thread; a connect that fails here is the machine's
  // shortage (ports, descriptors), not a finding, so the input is skipped.
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return 0;
  }
  std::size_t sent = 0;
  while (sent < size) {
    const ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server closed early: fine
    sent += static_cast<std::size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  char buffer[4096];
  while (recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
  close(fd);
  return 0;
}
