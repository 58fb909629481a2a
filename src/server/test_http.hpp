#pragma once

// Test support: a server started on a free loopback port and a raw HTTP/1.1 client on plain
// sockets, so tests talk to the server exactly as a browser or a broken client would.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "server/http/http_message.hpp"
#include "server/serve.hpp"

namespace tolvek::test_http {

/// A server for `config` (its host and port replaced by 127.0.0.1 and a free port) running on
/// its own threads until the object is destroyed.
class TestServer {
 public:
  explicit TestServer(ServerConfig config, HttpServerOptions options = {}) {
    config.host = "127.0.0.1";
    config.port = 0;
    if (options.worker_threads == 0) options.worker_threads = 2;
    auto started = start_server(config, options);
    if (!started) throw std::runtime_error("server did not start: " + started.error().text());
    server_ = std::move(*started);
    runner_ = std::thread([this] { (void)server_.http->run(); });
  }
  ~TestServer() {
    server_.http->stop();
    runner_.join();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return server_.http->local_port(); }
  /// The state the handlers share (to publish hot-reload messages, for example).
  const AppState& state() const { return *server_.state; }

 private:
  StartedServer server_;
  std::thread runner_;
};

/// A connected loopback socket; reads give up after `timeout_ms` so a stuck server fails the
/// test instead of hanging it.
class Connection {
 public:
  explicit Connection(std::uint16_t port, int timeout_ms = 5000) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval timeout{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot connect to the test server");
    }
  }
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;  // the server closed; the reply (if any) tells the test why
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  /// Bytes until `count` have arrived, the peer closes, or the read times out.
  std::string read_some(std::size_t count) {
    std::string out;
    char chunk[4096];
    while (out.size() < count) {
      const ssize_t n = ::recv(fd_, chunk, std::min(sizeof chunk, count - out.size()), 0);
      if (n <= 0) break;
      out.append(chunk, static_cast<std::size_t>(n));
    }
    return out;
  }

  /// Everything until the peer closes (or the read times out).
  std::string read_all() { return read_some(std::string::npos); }

  /// True when the peer closed the connection (a read returns end of file) before the timeout.
  bool closed_by_peer() {
    char byte;
    return ::recv(fd_, &byte, 1, 0) == 0;
  }

 private:
  int fd_ = -1;
};

/// A response as read from the wire.
struct WireResponse {
  unsigned status = 0;
  HeaderList headers;
  std::string body;

  std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
  /// How many times the header `name` appears, in any letter case.
  std::size_t header_count(std::string_view name) const {
    std::size_t count = 0;
    for (const auto& field : headers) count += equals_ascii_case(field.first, name) ? 1 : 0;
    return count;
  }
};

/// Splits the first response in `raw` (status line, fields, then the rest as body).
inline WireResponse parse_response(std::string_view raw) {
  WireResponse response;
  const std::size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string_view::npos || !raw.starts_with("HTTP/1.")) return response;
  std::string_view head = raw.substr(0, head_end);
  response.status = static_cast<unsigned>(std::stoul(std::string(head.substr(9, 3))));
  const std::size_t status_end = head.find("\r\n");
  head = status_end == std::string_view::npos ? std::string_view() : head.substr(status_end + 2);
  while (!head.empty()) {
    const std::size_t end = std::min(head.find("\r\n"), head.size());
    const std::string_view line = head.substr(0, end);
    const std::size_t colon = line.find(':');
    std::string_view value = line.substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    head.remove_prefix(std::min(head.size(), end + 2));
  }
  response.body = std::string(raw.substr(head_end + 4));
  return response;
}

/// Sends one request with "Connection: close" and returns the parsed answer.
inline WireResponse request(std::uint16_t port, std::string_view method, std::string_view target,
                            std::string_view extra_headers = "", std::string_view body = "") {
  Connection connection(port);
  std::string message = std::string(method) + " " + std::string(target) +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + std::string(extra_headers);
  if (!body.empty()) message += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  message += "\r\n";
  message += body;
  connection.send(message);
  return parse_response(connection.read_all());
}

inline WireResponse get(std::uint16_t port, std::string_view target) { return request(port, "GET", target); }

}  // namespace tolvek::test_http
