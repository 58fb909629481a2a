#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "diagnostics/error.hpp"
#include "server/http/async.hpp"
#include "server/http/http_message.hpp"
#include "server/live/broadcast.hpp"

namespace boost::asio {
class execution_context;
}

namespace tolvek {

/// What the HTTP layer asks of the application: how much body an endpoint reads, and the answer.
struct RequestHandler {
  /// The largest body the endpoint of `method` and `path` reads, or nothing when it never uses
  /// the body (which is then skipped, whatever its size). A larger declared Content-Length is
  /// refused with 413 before the body is sent; a chunked body is cut off at the limit with 413.
  std::function<std::optional<std::size_t>(std::string_view method, std::string_view path)> body_limit;
  /// Builds the answer. Never touches the connection; HEAD answers are sent without their body.
  std::function<Async<HttpResponse>(HttpRequest)> handle;
  /// The one path that serves a WebSocket (empty: none). A GET there asking for the upgrade is
  /// accepted (a bad handshake gets Beast's own rejection); any other request goes to `handle`.
  std::string websocket_path;
  /// Called once the upgrade has completed: the messages to push to that client, each as one
  /// text frame, in order. Frames from the client are read and ignored (control frames are
  /// answered). When the feed lags or closes, or a send fails, the connection is dropped
  /// without a close frame.
  std::function<std::shared_ptr<BroadcastReceiver>()> websocket_feed;
  /// Looked at once the head of a request is read, before its body and before a WebSocket
  /// upgrade (the request has no body yet): an answer to send at once, after which the
  /// connection is closed, or nothing to go on. Unset: every request goes on.
  std::function<std::optional<HttpResponse>(const HttpRequest&)> screen;
  /// True when the answer to `request` is ready without waiting on anything slow (a file that
  /// exists): a GET or HEAD so answered is not raced against its client leaving, which costs
  /// more than the answer itself. Unset: every GET and HEAD is raced (see
  /// `HttpServerOptions::cancel_on_disconnect`).
  std::function<bool(const HttpRequest&)> answers_at_once;
  /// Asked once the head of a request with a body is read, before `body_limit`: a sink that takes
  /// the body piece by piece as it arrives (and bounds it itself), or null for the usual reading.
  /// The sink travels to `handle` in `HttpRequest::body_sink`. Unset: no request is streamed.
  std::function<std::shared_ptr<BodySink>(const HttpRequest&)> body_sink;
};

/// The connections served at once when no bound is given: half of what the descriptor limit
/// (RLIMIT_NOFILE, soft) leaves after 64 descriptors kept for renderers, their pipes, the watcher
/// and files, since a connection may hold a file open besides its socket; at least 16. Without a
/// descriptor limit, 65,536.
std::size_t default_max_connections();

/// Knobs of the HTTP layer; the defaults are what `serve` uses.
struct HttpServerOptions {
  /// Threads running the io_context (0: one per hardware thread).
  std::size_t worker_threads = 0;
  /// A connection silent this long (while the next request is awaited or a body is read, or
  /// while an answer is not being taken) is closed. Handlers themselves have no time limit.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  /// From the first byte of a request to the end of its head (request line and header fields):
  /// a head not complete by then closes the connection, so clients sending their headers a byte
  /// at a time cannot hold descriptors for the whole idle timeout.
  std::chrono::milliseconds header_timeout = std::chrono::seconds(10);
  /// From the end of a request's head to the end of its body: a body not complete by then gets
  /// 408 "Request body not complete within {n} ms" and the connection is closed, so a body sent
  /// a byte at a time cannot hold a connection for long. Reads between are still bounded by the
  /// idle timeout.
  std::chrono::milliseconds body_timeout = std::chrono::seconds(30);
  /// Connections served at once (0: `default_max_connections()`). At the bound, no connection is
  /// accepted until one closes; new ones wait in the listen queue meanwhile.
  std::size_t max_connections = 0;
  /// Limit of the request line and header fields together; larger heads get 431.
  std::size_t header_limit = 32 * 1024;
  /// Whether a GET or HEAD request is cancelled (its renderer stopped) when its client closes
  /// the connection before the answer. Other methods always run to their end: a client that
  /// leaves must not cut a change to the application's data in half.
  bool cancel_on_disconnect = true;
};

/// An HTTP/1.1 server: one io_context run by several worker threads, one coroutine per
/// connection. Malformed requests get 400 and the connection is closed; the server goes on. So
/// do requests whose framing is ambiguous (`framing_refusal`), which a proxy in front could read
/// differently. An answer whose header lines exceed `kResponseHeadLimit` is replaced by the 500
/// of `oversized_head_refusal`. A connection closed while its client still sends (after a
/// refusal of its body, say) first reads and drops what arrives, for up to 2 s and 64 MiB, so
/// that a client sending its whole body before it reads gets the answer rather than a reset. The
/// listener and every connection are close-on-exec: child processes never hold them.
class HttpServer {
 public:
  /// Resolves "host:port" with the system resolver and binds the first address found.
  /// Fails with the `Message` error "Invalid server address: {}" (the resolver's text) or
  /// "Server address did not resolve", or the I/O error of binding.
  static std::expected<std::unique_ptr<HttpServer>, TolvekError> bind(std::string_view host,
                                                                      std::uint16_t port,
                                                                      RequestHandler handler,
                                                                      HttpServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  /// The bound address as "127.0.0.1:3000" or "[::1]:3000" (the real port when 0 was asked).
  std::string local_address() const;
  std::uint16_t local_port() const;

  /// Serves on the worker threads (the calling thread being one of them) until the listener
  /// fails, returning that I/O error, or the accept loop fails unexpectedly (the `Message` error
  /// "Accepting connections failed: {what}"), or until `stop` is called, returning success. A
  /// lack of descriptors (EMFILE, ENFILE) is not a failure: accepting pauses briefly and goes on.
  std::expected<void, TolvekError> run();
  /// Ends `run` from any thread; open connections are cut off.
  void stop();

  /// Begins a graceful stop, from any thread: the listener closes (new connections are
  /// refused by the system), connections waiting for their next request are closed, an answer
  /// being prepared is sent with "connection: close" and its connection closed after it, and
  /// WebSocket clients get a close frame with code 1001 (going away). `run` goes on until `stop`.
  void drain();
  /// The connections still open, WebSocket ones included: 0 once a drain has completed.
  std::size_t open_connections() const;

  /// The execution context the server runs, for services that live as long as it does (the
  /// renderer slots of the process runner).
  boost::asio::execution_context& context();

 private:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvek
