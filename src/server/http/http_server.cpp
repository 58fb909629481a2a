// The HTTP/1.1 transport: listener, connections, parsing and writing. Everything Beast and Asio
// is kept in this file (and the process runner), behind the plain interface of http_server.hpp,
// because compiling Beast is slow and these sources rarely change.

// GCC 12 mistakes the frame allocator of Asio coroutines for a new/free mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "server/http/http_server.hpp"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "server/http/file_body.hpp"
#include "server/http/framing.hpp"


namespace tolvek {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kBodyTooLarge = "Failed to buffer the request body: length limit exceeded";

// How long and how much a closing connection reads and drops while its client still sends.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 64 * 1024 * 1024;

// The bound of a file body in memory: files up to this size go out with their head in one
// write, larger ones in pieces of this size as the client takes them.
constexpr std::size_t kFileChunk = 64 * 1024;

std::error_code to_std(const boost::system::error_code& ec) {
  return std::error_code(ec.value(), std::system_category());
}

bool is_parse_error(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category();
}

// The normal ways for a connection to end: the peer closed, went silent, or the server stops.
bool is_normal_ending(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == http::error::partial_message ||
         ec == beast::error::timeout || ec == asio::error::operation_aborted ||
         ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe;
}

// Accept failures that concern one connection or a passing shortage, not the listener.
bool is_transient_accept_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec.value() == ENFILE || ec.value() == EPROTO ||
         ec.value() == EPERM || ec.value() == ETIMEDOUT || ec.value() == EHOSTUNREACH ||
         ec.value() == ENETUNREACH;
}

// Sends the head already set in `out`, then `file` in bounded pieces, each write under its own
// timeout. False when the connection failed or the file ended before its promised size (it
// shrank after it was opened): the answer cannot be completed, so the connection is closed.
asio::awaitable<bool> write_file_response(beast::tcp_stream& stream, http::response<http::string_body>& out,
                                          const FileBody& file, std::chrono::milliseconds timeout) {
  out.content_length(file.size);
  http::response_serializer<http::string_body> head(out);
  stream.expires_after(timeout);
  if (const auto [ec, written] = co_await http::async_write_header(stream, head, use_tuple); ec) co_return false;
  const auto chunk = std::make_unique<char[]>(kFileChunk);
  for (std::uint64_t offset = 0; offset < file.size;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kFileChunk, file.size - offset));
    const auto read = read_file_body(file, offset, {chunk.get(), want});
    if (!read || *read == 0) co_return false;
    stream.expires_after(timeout);
    const auto [ec, written] = co_await asio::async_write(stream, asio::buffer(chunk.get(), *read), use_tuple);
    if (ec) co_return false;
    offset += *read;
  }
  co_return true;
}

// Reads a file body small enough to be sent in one piece into `body`. False when it cannot be
// read whole.
bool load_small_file(const FileBody& file, std::string& body) {
  body.resize(static_cast<std::size_t>(file.size));
  const auto read = read_file_body(file, 0, body);
  return read && *read == body.size();
}

asio::awaitable<void> until_client_leaves(tcp::socket& socket);

// A streamed body gathered whole, for a client that cannot take chunks (HTTP/1.0). False when
// the body was cut short.
asio::awaitable<bool> gather_stream(BodyStream& body, std::string& whole) {
  while (auto piece = co_await body.next()) whole += *piece;
  co_return body.complete();
}

// The head of `out` as it goes on the wire, its closing blank line included.
std::string serialized_head(http::response<http::string_body>& out) {
  http::response_serializer<http::string_body> serializer(out);
  serializer.split(true);
  std::string head;
  beast::error_code ec;
  while (!ec && !serializer.is_header_done()) {
    serializer.next(ec, [&](beast::error_code&, const auto& buffers) {
      for (const auto buffer : beast::buffers_range_ref(buffers)) head.append(static_cast<const char*>(buffer.data()), buffer.size());
      serializer.consume(beast::buffer_bytes(buffers));
    });
  }
  return head;
}

// Appends `piece` to `wire` as one chunk of a chunked body.
void append_chunk(std::string& wire, std::string_view piece) {
  fmt::format_to(std::back_inserter(wire), "{:x}\r\n", piece.size());
  wire.append(piece);
  wire.append("\r\n");
}

// Writes `wire` whole under `timeout` and empties it. False when the write failed.
// (co_await stays out of conditional expressions, which g++ 12 miscompiles in coroutines.)
asio::awaitable<bool> send_gathered(beast::tcp_stream& stream, std::string& wire, std::chrono::milliseconds timeout) {
  stream.expires_after(timeout);
  const auto [ec, written] = co_await asio::async_write(stream, asio::buffer(wire), use_tuple);
  wire.clear();
  co_return !ec;
}

// Sends the head already set in `out` with chunked framing, then each piece of `body` as it is
// produced. What is ready is gathered into one write: the head with the pieces that have arrived
// already, the last piece with the end of the body, so a quick page leaves in one write; before
// waiting for the producer, what was gathered is sent. Each write has its own timeout. While a
// piece is awaited, a client that closes its connection ends the answer, and dropping the stream
// then stops its producer. False when the answer could not be completed; a body cut short gets no
// last chunk, so the client sees it incomplete.
asio::awaitable<bool> write_stream_response(beast::tcp_stream& stream, http::response<http::string_body>& out,
                                            BodyStream& body, std::chrono::milliseconds timeout) {
  out.chunked(true);
  std::string wire = serialized_head(out);
  for (;;) {
    std::optional<std::string> piece;
    if (body.ready()) {
      piece = co_await body.next();
    } else {
      if (!wire.empty()) {
        const bool sent = co_await send_gathered(stream, wire, timeout);
        if (!sent) co_return false;
      }
      using namespace asio::experimental::awaitable_operators;
      stream.expires_never();  // the producer has its own deadlines
      auto next = co_await (body.next() || until_client_leaves(stream.socket()));
      if (next.index() == 1) co_return false;
      piece = std::get<0>(std::move(next));
    }
    if (!piece) break;
    append_chunk(wire, *piece);
    // A large gathering goes out before the next piece joins it.
    if (wire.size() >= kFileChunk) {
      const bool sent = co_await send_gathered(stream, wire, timeout);
      if (!sent) co_return false;
    }
  }
  if (!body.complete()) {
    if (!wire.empty()) co_await send_gathered(stream, wire, timeout);
    co_return false;
  }
  wire.append("0\r\n\r\n");
  const bool sent = co_await send_gathered(stream, wire, timeout);
  co_return sent;
}

asio::awaitable<bool> write_response(beast::tcp_stream& stream, HttpResponse response,
                                     unsigned version, bool keep_alive, bool head_only,
                                     std::chrono::milliseconds timeout) {
  if (response.status < 100 || response.status > 999) {
    response = text_response(500, "Invalid response status");
  }
  if (auto refusal = oversized_head_refusal(response)) response = std::move(*refusal);
  if (response.file && !head_only && response.file->size <= kFileChunk) {
    if (!load_small_file(*response.file, response.body)) co_return false;
    response.file.reset();
  }
  http::response<http::string_body> out;
  out.version(version);
  out.result(response.status);
  // A header that cannot be written as it is (a name that is not a token, a value holding line
  // breaks or other control characters) is left out rather than splitting the response.
  for (const auto& [name, value] : response.headers) {
    if (valid_header_name(name) && valid_header_value(value)) out.insert(name, value);
  }
  out.keep_alive(keep_alive);
  const unsigned status = response.status;
  const bool bodiless = status / 100 == 1 || status == 204 || status == 304;
  if (bodiless) {
    out.content_length(boost::none);
  } else if (response.stream && head_only) {
    // What GET would send, without sending it: a streamed body's length is not known.
    if (version >= 11) out.chunked(true);
    http::response_serializer<http::string_body> head(out);
    stream.expires_after(timeout);
    const auto [ec, written] = co_await http::async_write_header(stream, head, use_tuple);
    co_return !ec && version >= 11;
  } else if (response.stream && version >= 11) {
    co_return co_await write_stream_response(stream, out, *response.stream, timeout);
  } else if (response.stream) {
    if (!co_await gather_stream(*response.stream, out.body())) co_return false;
    out.prepare_payload();
  } else if (head_only) {
    // What GET would send, without sending it.
    out.content_length(response.file ? response.file->size : response.body.size());
  } else if (response.file) {
    co_return co_await write_file_response(stream, out, *response.file, timeout);
  } else {
    out.body() = std::move(response.body);
    out.prepare_payload();
  }
  stream.expires_after(timeout);
  const auto [ec, written] = co_await http::async_write(stream, out, use_tuple);
  co_return !ec;
}

// Answers a request the parser refused with 400; a connection that merely ended gets nothing.
asio::awaitable<void> answer_read_failure(beast::tcp_stream& stream, const boost::system::error_code& ec,
                                          unsigned version, std::chrono::milliseconds timeout) {
  if (is_parse_error(ec) && !is_normal_ending(ec)) {
    co_await write_response(stream, text_response(400, "Malformed HTTP request: " + ec.message()), version,
                            false, false, timeout);
  }
}

asio::awaitable<bool> write_continue(beast::tcp_stream& stream, unsigned version,
                                     std::chrono::milliseconds timeout) {
  http::response<http::empty_body> interim{http::status::continue_, version};
  stream.expires_after(timeout);
  const auto [ec, written] = co_await http::async_write(stream, interim, use_tuple);
  co_return !ec;
}

// Cancels the reads of a connection once the time for a request body has run out. The socket
// stays open (a timeout of the stream itself would close it), so that the 408 can be written.
class BodyDeadline {
 public:
  BodyDeadline(tcp::socket& socket, std::chrono::milliseconds limit)
      : state_(std::make_shared<State>()), timer_(socket.get_executor(), limit) {
    // Runs on the connection's strand, as the reads do; a wait that ends after the body was
    // read finds `finished` set and leaves the socket alone.
    timer_.async_wait([state = state_, &socket](const boost::system::error_code& ec) {
      if (ec || state->finished) return;
      state->expired = true;
      boost::system::error_code ignored;
      socket.cancel(ignored);
    });
  }
  ~BodyDeadline() {
    state_->finished = true;
    timer_.cancel();
  }
  BodyDeadline(const BodyDeadline&) = delete;
  BodyDeadline& operator=(const BodyDeadline&) = delete;

  /// True once the reads were cancelled because the time ran out.
  bool expired() const { return state_->expired; }

 private:
  struct State {
    bool finished = false;
    bool expired = false;
  };
  std::shared_ptr<State> state_;
  asio::steady_timer timer_;
};

HttpResponse body_timeout_refusal(std::chrono::milliseconds limit) {
  return text_response(408, fmt::format("Request body not complete within {} ms", limit.count()));
}

// Reads the body of an endpoint that uses it into `reader`, each read bounded by the idle timeout.
asio::awaitable<boost::system::error_code> read_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                     http::request_parser<http::string_body>& reader,
                                                     std::chrono::milliseconds timeout) {
  while (!reader.is_done()) {
    stream.expires_after(timeout);
    const auto [ec, read] = co_await http::async_read_some(stream, buffer, reader, use_tuple);
    if (ec) co_return ec;
  }
  co_return boost::system::error_code{};
}

// Reads the body into `sink` in pieces of at most 64 KiB: an error of the read, or the sink's
// refusal, or nothing once the sink has taken the whole body.
asio::awaitable<std::pair<boost::system::error_code, std::optional<HttpResponse>>> read_into_sink(
    beast::tcp_stream& stream, beast::flat_buffer& buffer, http::request_parser<http::empty_body>& head,
    BodySink& sink, std::chrono::milliseconds timeout) {
  using Outcome = std::pair<boost::system::error_code, std::optional<HttpResponse>>;
  const auto declared = head.content_length();
  if (auto refusal = sink.begin(declared ? std::optional<std::uint64_t>(*declared) : std::nullopt)) {
    co_return Outcome{{}, std::move(refusal)};
  }
  http::request_parser<http::buffer_body> reader(std::move(head));
  reader.body_limit(boost::none);
  const auto chunk = std::make_unique<std::array<char, 65536>>();
  while (!reader.is_done()) {
    reader.get().body().data = chunk->data();
    reader.get().body().size = chunk->size();
    stream.expires_after(timeout);
    auto [ec, read] = co_await http::async_read(stream, buffer, reader, use_tuple);
    if (ec && ec != http::error::need_buffer) co_return Outcome{ec, std::nullopt};
    const std::size_t got = chunk->size() - reader.get().body().size;
    if (got == 0) continue;
    if (auto refusal = sink.write(std::string_view(chunk->data(), got))) co_return Outcome{{}, std::move(refusal)};
  }
  co_return Outcome{{}, sink.finish()};
}

// Reads the rest of a request whose body no endpoint uses, keeping the connection in step.
asio::awaitable<boost::system::error_code> skip_body(beast::tcp_stream& stream,
                                                     beast::flat_buffer& buffer,
                                                     http::request_parser<http::empty_body>& head,
                                                     std::chrono::milliseconds timeout) {
  http::request_parser<http::buffer_body> skipper(std::move(head));
  skipper.body_limit(boost::none);
  std::array<char, 8192> chunk;
  while (!skipper.is_done()) {
    skipper.get().body().data = chunk.data();
    skipper.get().body().size = chunk.size();
    stream.expires_after(timeout);
    const auto [ec, read] = co_await http::async_read(stream, buffer, skipper, use_tuple);
    if (ec == http::error::need_buffer) continue;
    if (ec) co_return ec;
  }
  co_return boost::system::error_code{};
}

// Reads the head of the next request into `head`. The wait for its first byte is bounded by the
// idle timeout, the rest of the head by the header deadline. The bytes are fed to the parser here
// rather than by `async_read_header` so that they can be looked at first: the parser joins a
// folded header line into one value, silently. Sets `folded` when a header line was folded.
// `idle` is true while the first byte is awaited: a drain may close the connection then.
asio::awaitable<boost::system::error_code> read_request_head(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                             http::request_parser<http::empty_body>& head,
                                                             const HttpServerOptions& options, bool& folded,
                                                             bool& idle) {
  constexpr std::size_t kReadSize = 8192;
  if (buffer.size() == 0) {
    stream.expires_after(options.idle_timeout);
    idle = true;
    const auto [ec, read] = co_await stream.async_read_some(buffer.prepare(kReadSize), use_tuple);
    idle = false;
    if (ec) co_return ec == asio::error::eof ? boost::system::error_code(http::error::end_of_stream) : ec;
    buffer.commit(read);
  }
  stream.expires_after(options.header_timeout);
  char previous = 0;
  for (;;) {
    boost::system::error_code ec;
    const std::size_t used = head.put(buffer.data(), ec);
    const std::string_view consumed(static_cast<const char*>(buffer.data().data()), used);
    folded = folded || continues_folded_line(previous, consumed);
    if (!consumed.empty()) previous = consumed.back();
    buffer.consume(used);
    if (ec && ec != http::error::need_more) co_return ec;
    if (head.is_header_done()) co_return boost::system::error_code{};
    const auto [read_ec, read] = co_await stream.async_read_some(buffer.prepare(kReadSize), use_tuple);
    if (read_ec == asio::error::eof) {
      boost::system::error_code eof_ec;
      head.put_eof(eof_ec);
      co_return eof_ec ? eof_ec : boost::system::error_code(http::error::partial_message);
    }
    if (read_ec) co_return read_ec;
    buffer.commit(read);
  }
}

// Ends the connection's sending side, then reads and drops what still arrives until the client
// closes its side, for at most `kLingerTime` and `kLingerBytes`. Closing with unread bytes, or
// before the rest of a body has arrived, makes the kernel answer them with a reset, which
// destroys the answer before a client that sends its whole body first has read it. Nothing
// arriving yet is no sign that nothing follows: a body's first bytes may still be on their way.
asio::awaitable<void> close_after_answer(beast::tcp_stream& stream) {
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  stream.expires_after(kLingerTime);
  std::array<char, 16384> sink;
  for (std::size_t dropped = 0; dropped < kLingerBytes;) {
    const auto [read_ec, read] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
    if (read_ec) co_return;
    dropped += read;
  }
}

// A WebSocket connection fed from a broadcast receiver. Everything here runs on the
// connection's strand: the writer coroutine, the reader coroutine and the wake-ups posted by
// the sender's thread.
struct WebSocketSession {
  explicit WebSocketSession(beast::tcp_stream stream)
      : ws(std::move(stream)), ready(ws.get_executor()) {}

  beast::websocket::stream<beast::tcp_stream> ws;
  asio::steady_timer ready;  // waited on while the feed is empty; cancelled by a wake-up
  std::shared_ptr<BroadcastReceiver> feed;  // set once the handshake is done
  bool woken = false;  // a wake-up arrived since the feed was last found empty
  bool done = false;
  bool going_away = false;  // the server drains: send close code 1001 and end

  // Ends the connection at once, without a close frame; pending reads and writes fail.
  void drop() {
    done = true;
    ready.cancel();
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).socket().close(ignored);
  }
};

// What a drain needs to reach one connection. Touched only on the connection's strand, except
// for the executor, which is set once before the connection is registered.
struct ConnectionControl {
  asio::any_io_executor executor;
  beast::tcp_stream* stream = nullptr;  // null once the stream is handed to a WebSocket session
  bool idle = false;                    // waiting for the first byte of the next request
  std::weak_ptr<WebSocketSession> websocket;

  // Closes a connection that waits for its next request, and tells a WebSocket client that the
  // server is going away. A connection in the middle of a request is left to finish it: the
  // answer goes out with "connection: close". A request whose bytes have arrived is read.
  void drain() {
    if (const auto session = websocket.lock()) {
      session->going_away = true;
      session->ready.cancel();
      return;
    }
    boost::system::error_code ec;
    if (stream != nullptr && idle && stream->socket().available(ec) == 0) stream->cancel();
  }
};

// The connections a drain has to reach, and whether one has begun.
struct DrainState {
  std::atomic<bool> started{false};
  std::atomic<std::size_t> open{0};
  std::mutex mutex;
  std::set<std::shared_ptr<ConnectionControl>> connections;

  void drain_all() {
    std::vector<std::shared_ptr<ConnectionControl>> controls;
    {
      std::lock_guard lock(mutex);
      controls.assign(connections.begin(), connections.end());
    }
    for (auto& control : controls) {
      asio::post(control->executor, [control] { control->drain(); });
    }
  }
};

// Registers a connection for the time it is open.
class OpenConnection {
 public:
  OpenConnection(std::shared_ptr<DrainState> drain, std::shared_ptr<ConnectionControl> control)
      : drain_(std::move(drain)), control_(std::move(control)) {
    std::lock_guard lock(drain_->mutex);
    drain_->connections.insert(control_);
  }
  ~OpenConnection() {
    {
      std::lock_guard lock(drain_->mutex);
      drain_->connections.erase(control_);
    }
    drain_->open.fetch_sub(1);
  }
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;

 private:
  std::shared_ptr<DrainState> drain_;
  std::shared_ptr<ConnectionControl> control_;
};

// Reads and discards what the client sends, so that pings and close frames are answered.
asio::awaitable<void> discard_client_frames(std::shared_ptr<WebSocketSession> session) {
  beast::flat_buffer buffer;
  for (;;) {
    const auto [ec, read] = co_await session->ws.async_read(buffer, use_tuple);
    if (ec) break;
    buffer.clear();
  }
  session->done = true;
  session->ready.cancel();
}

asio::awaitable<void> serve_websocket(beast::tcp_stream stream, http::request<http::empty_body> upgrade,
                                      std::shared_ptr<const RequestHandler> handler,
                                      std::shared_ptr<ConnectionControl> control, const DrainState& drain) {
  stream.expires_never();  // the WebSocket stream keeps its own timeouts
  auto session = std::make_shared<WebSocketSession>(std::move(stream));
  control->websocket = session;
  session->ws.set_option(
      beast::websocket::stream_base::timeout::suggested(beast::role_type::server));
  if (const auto [ec] = co_await session->ws.async_accept(upgrade, use_tuple); ec) co_return;
  session->ws.text(true);

  // Subscribing after the handshake: a client sees only messages sent once it is connected.
  const auto feed = handler->websocket_feed();
  session->feed = feed;
  const auto executor = session->ws.get_executor();
  std::weak_ptr<WebSocketSession> weak = session;
  feed->on_ready([weak, executor] {
    asio::post(executor, [weak] {
      const auto session = weak.lock();
      if (!session || session->done) return;
      // A client too far behind is dropped even while a send to it is stuck.
      if (session->feed->failed()) {
        session->drop();
        return;
      }
      session->woken = true;
      session->ready.cancel();
    });
  });
  asio::co_spawn(executor, discard_client_frames(session), asio::detached);

  session->going_away = drain.started.load();
  while (!session->done) {
    if (session->going_away) {
      co_await session->ws.async_close(beast::websocket::close_code::going_away, use_tuple);
      break;
    }
    auto next = feed->try_receive();
    if (next.status == BroadcastReceiver::Status::Message) {
      const auto [ec, written] = co_await session->ws.async_write(asio::buffer(next.message), use_tuple);
      if (ec) break;
      continue;
    }
    if (next.status != BroadcastReceiver::Status::Empty) break;  // lagged or closed
    if (session->woken) {
      session->woken = false;
      continue;
    }
    session->ready.expires_at(asio::steady_timer::time_point::max());
    co_await session->ready.async_wait(use_tuple);
  }
  feed->on_ready(nullptr);
  session->drop();
}

// The peer's IP address as text, IPv4-mapped IPv6 written as IPv4; empty if the socket has none.
std::string peer_address(const tcp::socket& socket) {
  boost::system::error_code ec;
  auto address = socket.remote_endpoint(ec).address();
  if (ec) return {};
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address.to_string();
}

// Completes when the client closes or resets the connection while a streamed body waits for
// its next piece. A client that sends more meanwhile (a pipelined request) is still there: the
// wait then lasts until it is cancelled, which happens as soon as the piece is ready.
asio::awaitable<void> until_client_leaves(tcp::socket& socket) {
  const auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, use_tuple);
  if (ec) co_return;  // cancelled: the piece came first, and this result is not used
  char next;
  const ssize_t peeked = ::recv(socket.native_handle(), &next, 1, MSG_PEEK | MSG_DONTWAIT);
  if (peeked == 0) co_return;  // end of stream
  if (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return;  // reset
  asio::steady_timer park(socket.get_executor(), asio::steady_timer::time_point::max());
  co_await park.async_wait(use_tuple);
}

// Watches a connection while its request is handled: when the client closes or resets it, the
// handler is cancelled. A client that sends more meanwhile (a pipelined request) is still there,
// and the watch then ends. A plain handler on the connection's strand rather than a coroutine
// racing the handler, whose frames and hand-offs every quick answer paid for.
struct ClientWatch {
  asio::cancellation_signal cancel;
  bool done = false;  // the handler has ended: the socket may already serve the next request
  bool left = false;  // the client left, and the handler was told to stop
};

void watch_client_leaving(tcp::socket& socket, const std::shared_ptr<ClientWatch>& watch) {
  socket.async_wait(tcp::socket::wait_read, [&socket, watch](const boost::system::error_code& ec) {
    if (ec || watch->done) return;  // cancelled: the answer came first
    char next;
    const ssize_t peeked = ::recv(socket.native_handle(), &next, 1, MSG_PEEK | MSG_DONTWAIT);
    const bool closed = peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    if (!closed) return;  // more of the client's requests: it is still there
    watch->left = true;
    watch->cancel.emit(asio::cancellation_type::terminal);
  });
}

// The handler's answer, or nothing when the request was abandoned: its client left first and
// the handler (with any renderer it runs) was cancelled.
asio::awaitable<std::optional<HttpResponse>> answer_unless_abandoned(const RequestHandler& handler,
                                                                     HttpRequest request,
                                                                     beast::tcp_stream& stream,
                                                                     bool watch_client) {
  if (!watch_client) co_return co_await handler.handle(std::move(request));
  auto watch = std::make_shared<ClientWatch>();
  watch_client_leaving(stream.socket(), watch);
  std::optional<HttpResponse> answer;
  std::exception_ptr thrown;
  const auto executor = co_await asio::this_coro::executor;
  try {
    answer = co_await asio::co_spawn(executor, handler.handle(std::move(request)),
                                     asio::bind_cancellation_slot(watch->cancel.slot(), asio::use_awaitable));
  } catch (...) {
    thrown = std::current_exception();
  }
  watch->done = true;
  if (!watch->left) {
    boost::system::error_code ignored;
    stream.socket().cancel(ignored);  // ends the wait on the client
  }
  if (watch->left) co_return std::nullopt;  // whatever the handler ended with, nobody hears it
  if (thrown) std::rethrow_exception(thrown);
  co_return answer;
}

// One place among the connections served at once, given back when the connection's coroutine
// ends (or is destroyed with the server).
class ConnectionSlot {
 public:
  explicit ConnectionSlot(std::shared_ptr<std::atomic<std::size_t>> open) : open_(std::move(open)) {
    open_->fetch_add(1);
  }
  ConnectionSlot(ConnectionSlot&& other) noexcept = default;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot() {
    if (open_) open_->fetch_sub(1);
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> open_;
};

// One connection: requests are read, answered and written one after another until the peer
// closes, goes silent, or sends something that ends the exchange (malformed or refused).
asio::awaitable<void> serve_connection(tcp::socket socket,
                                       std::shared_ptr<const RequestHandler> handler,
                                       HttpServerOptions options, [[maybe_unused]] ConnectionSlot slot,
                                       std::shared_ptr<DrainState> drain) {
  auto control = std::make_shared<ConnectionControl>();
  control->executor = socket.get_executor();
  const OpenConnection registered(drain, control);
  const std::string remote_address = peer_address(socket);
  beast::tcp_stream stream(std::move(socket));
  control->stream = &stream;
  beast::flat_buffer buffer;
  const auto timeout = options.idle_timeout;
  for (;;) {
    // Draining: no new request is awaited (one that has arrived is still answered).
    if (boost::system::error_code ec; drain->started && buffer.size() == 0 && stream.socket().available(ec) == 0) break;
    // A fresh parser per request, so limits and state never leak from one request to the next.
    http::request_parser<http::empty_body> head;
    head.header_limit(static_cast<std::uint32_t>(options.header_limit));
    // No limit while reading the head: Beast's default (1 MiB) would refuse a larger declared
    // length as malformed before the endpoint's own limit is known.
    head.body_limit(boost::none);
    bool folded = false;
    if (const auto ec = co_await read_request_head(stream, buffer, head, options, folded, control->idle); ec) {
      if (ec == http::error::header_limit) {
        co_await write_response(stream, text_response(431, "Request header fields too large"), 11,
                                false, false, timeout);
      } else {
        co_await answer_read_failure(stream, ec, 11, timeout);
      }
      break;
    }

    const auto& fields = head.get();
    HttpRequest request;
    request.method = std::string(fields.method_string());
    request.target = std::string(fields.target());
    request.remote_address = remote_address;
    for (const auto& field : fields) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    // Framing that another server in front could read differently ends the connection: what
    // follows the head could be taken as a body by one and as a request by the other.
    if (auto refusal = framing_refusal(fields.version(), request.headers, folded)) {
      co_await write_response(stream, std::move(*refusal), fields.version(), false, false, timeout);
      break;
    }
    // Refused before the body is read (and before an upgrade): the connection is closed after it.
    if (handler->screen) {
      if (auto refusal = handler->screen(request)) {
        co_await write_response(stream, std::move(*refusal), fields.version(), false,
                                fields.method() == http::verb::head, timeout);
        break;
      }
    }
    if (!handler->websocket_path.empty() && fields.method() == http::verb::get &&
        request.path() == handler->websocket_path && beast::websocket::is_upgrade(fields)) {
      control->stream = nullptr;
      co_await serve_websocket(std::move(stream), head.release(), handler, control, *drain);
      co_return;
    }

    const unsigned version = fields.version();
    const http::verb method = fields.method();  // `fields` goes with `head` when a body is read
    const bool head_only = method == http::verb::head;
    const bool expects_continue = beast::iequals(fields[http::field::expect], "100-continue");
    bool keep_alive = fields.keep_alive();

    std::optional<HttpResponse> refusal;
    std::shared_ptr<BodySink> sink =
        !head.is_done() && handler->body_sink ? handler->body_sink(request) : nullptr;
    // Asked only when a body follows: finding an application route's limit walks the app folder.
    const auto limit =
        head.is_done() || sink ? std::nullopt : handler->body_limit(request.method, request.path());
    const auto length = head.content_length();
    if (sink) {
      if (expects_continue && !co_await write_continue(stream, version, timeout)) break;
      const BodyDeadline deadline(stream.socket(), options.body_timeout);
      auto [ec, sink_refusal] = co_await read_into_sink(stream, buffer, head, *sink, timeout);
      if (sink_refusal) {
        refusal = std::move(sink_refusal);
      } else if (ec && deadline.expired()) {
        refusal = body_timeout_refusal(options.body_timeout);
      } else if (ec) {
        co_await answer_read_failure(stream, ec, version, timeout);
        break;
      }
      request.body_sink = std::move(sink);
    } else if (!head.is_done() && limit && length && *length > *limit) {
      refusal = text_response(413, std::string(kBodyTooLarge));  // the body is never read
    } else if (!head.is_done()) {
      if (expects_continue && !co_await write_continue(stream, version, timeout)) break;
      const BodyDeadline deadline(stream.socket(), options.body_timeout);
      boost::system::error_code ec;
      if (limit) {
        http::request_parser<http::string_body> reader(std::move(head));
        reader.body_limit(*limit);
        ec = co_await read_body(stream, buffer, reader, timeout);
        if (!ec) request.body = std::move(reader.get().body());
      } else {
        ec = co_await skip_body(stream, buffer, head, timeout);
      }
      if (ec == http::error::body_limit) {
        refusal = text_response(413, std::string(kBodyTooLarge));
      } else if (ec && deadline.expired()) {
        refusal = body_timeout_refusal(options.body_timeout);
      } else if (ec) {
        co_await answer_read_failure(stream, ec, version, timeout);
        break;
      }
    }

    HttpResponse response;
    if (refusal) {
      response = std::move(*refusal);
      keep_alive = false;  // an unread body leaves the connection out of step
    } else {
      stream.expires_never();  // renderers have their own deadline
      // Only reads are given up with their client, and only when no pipelined request waits.
      const bool watch_client = options.cancel_on_disconnect && buffer.size() == 0 &&
                                (method == http::verb::get || head_only) &&
                                !(handler->answers_at_once && handler->answers_at_once(request));
      try {
        auto answer = co_await answer_unless_abandoned(*handler, std::move(request), stream, watch_client);
        if (!answer) break;  // nobody is left to answer
        response = std::move(*answer);
      } catch (const std::exception&) {
        response = text_response(500, "Internal server error");
      }
    }
    if (drain->started) keep_alive = false;  // the answer says "connection: close"
    if (!co_await write_response(stream, std::move(response), version, keep_alive, head_only, timeout) ||
        !keep_alive) {
      break;
    }
  }
  co_await close_after_answer(stream);
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(endpoint.port());
  return address.to_string() + ":" + std::to_string(endpoint.port());
}

}  // namespace

struct HttpServer::Impl {
  asio::io_context context;  // first member: outlives the sockets below
  tcp::acceptor acceptor{context};
  // The accept loop runs here, so that a drain can close the listener between its steps.
  asio::strand<asio::io_context::executor_type> accept_strand{context.get_executor()};
  std::shared_ptr<DrainState> drain = std::make_shared<DrainState>();
  std::shared_ptr<const RequestHandler> handler;
  HttpServerOptions options;
  std::size_t threads = 1;
  // Connections being served, against `options.max_connections`.
  std::shared_ptr<std::atomic<std::size_t>> open_connections = std::make_shared<std::atomic<std::size_t>>(0);
  std::mutex mutex;
  std::optional<TolvekError> failure;

  void fail(TolvekError error) {
    {
      std::lock_guard lock(mutex);
      if (!failure) failure = std::move(error);
    }
    context.stop();
  }

  // The next connection as a close-on-exec socket. Asio accepts with plain accept(), which
  // leaves the descriptor to every child spawned meanwhile (a renderer would keep the client's
  // connection open); accept4 sets the flag in the same call, so no spawn can come in between.
  asio::awaitable<std::pair<boost::system::error_code, tcp::socket>> accept_cloexec() {
    tcp::socket socket(asio::make_strand(context));
    for (;;) {
      const auto [wait_ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, use_tuple);
      if (wait_ec) co_return std::pair(wait_ec, std::move(socket));
      const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;  // taken back meanwhile
        co_return std::pair(boost::system::error_code(errno, boost::system::system_category()), std::move(socket));
      }
      boost::system::error_code ec;
      socket.assign(acceptor.local_endpoint(ec).protocol(), fd, ec);
      if (ec) ::close(fd);
      co_return std::pair(ec, std::move(socket));
    }
  }

  asio::awaitable<void> accept_loop() {
    asio::steady_timer pause(context);
    for (;;) {
      // At the bound, new connections wait in the listen queue until one of these closes.
      while (open_connections->load() >= options.max_connections) {
        pause.expires_after(std::chrono::milliseconds(10));
        if (const auto [wait_ec] = co_await pause.async_wait(use_tuple); wait_ec) co_return;
      }
      auto [ec, socket] = co_await accept_cloexec();
      if (ec == asio::error::operation_aborted || (ec && drain->started)) co_return;  // stopping or draining
      if (ec) {
        if (!is_transient_accept_error(ec)) {
          fail(TolvekError(to_std(ec)));
          co_return;
        }
        // Out of descriptors or a connection gone before accept: wait a little and go on.
        pause.expires_after(std::chrono::milliseconds(50));
        co_await pause.async_wait(use_tuple);
        continue;
      }
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto executor = socket.get_executor();
      drain->open.fetch_add(1);
      asio::co_spawn(executor,
                     serve_connection(std::move(socket), handler, options, ConnectionSlot(open_connections), drain),
                     asio::detached);
    }
  }
};

std::size_t default_max_connections() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 65536;
  const auto soft = static_cast<std::size_t>(limit.rlim_cur);
  return std::max<std::size_t>(16, soft > 64 ? (soft - 64) / 2 : 0);
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() = default;

std::expected<std::unique_ptr<HttpServer>, TolvekError> HttpServer::bind(std::string_view host,
                                                                         std::uint16_t port,
                                                                         RequestHandler handler,
                                                                         HttpServerOptions options) {
  std::unique_ptr<Impl> impl;
  try {
    impl = std::make_unique<Impl>();  // the run time: fails only when the system refuses it
  } catch (const std::exception& error) {
    return std::unexpected(TolvekError::message(std::string("Failed building the Runtime: ") + error.what()));
  }
  impl->handler = std::make_shared<const RequestHandler>(std::move(handler));
  impl->options = options;
  if (impl->options.max_connections == 0) impl->options.max_connections = default_max_connections();
  impl->threads = options.worker_threads != 0
                      ? options.worker_threads
                      : std::max<std::size_t>(1, std::thread::hardware_concurrency());

  // An IPv6 literal may come in brackets, as it is written in URLs.
  std::string name(host);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  tcp::resolver resolver(impl->context);
  boost::system::error_code ec;
  const auto results = resolver.resolve(name, std::to_string(port), tcp::resolver::flags(), ec);
  if (ec) return std::unexpected(TolvekError::message("Invalid server address: " + ec.message()));
  if (results.empty()) return std::unexpected(TolvekError::message("Server address did not resolve"));
  const tcp::endpoint endpoint = results.begin()->endpoint();

  auto& acceptor = impl->acceptor;
  // Opened here rather than by `acceptor.open`, which does not set close-on-exec: a renderer
  // holding the listener would keep the port bound after the server is gone.
  const int listener = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK,
                                endpoint.protocol().protocol());
  if (listener < 0) return std::unexpected(TolvekError(std::error_code(errno, std::system_category())));
  if (acceptor.assign(endpoint.protocol(), listener, ec); ec) {
    ::close(listener);
    return std::unexpected(TolvekError(to_std(ec)));
  }
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (acceptor.bind(endpoint, ec); ec) {
    // Name the address, and for a taken port the way out, above the system's own words.
    const bool taken = ec == asio::error::address_in_use;
    return std::unexpected(TolvekError::io_error(
        fmt::format("Could not listen on {}:{}{}", host, port,
                    taken ? ": another program is using this port; choose a free one with --port <PORT>" : ""),
        to_std(ec)));
  }
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return std::unexpected(TolvekError(to_std(ec)));
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

std::string HttpServer::local_address() const {
  boost::system::error_code ec;
  return endpoint_text(impl_->acceptor.local_endpoint(ec));
}

std::uint16_t HttpServer::local_port() const {
  boost::system::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

std::expected<void, TolvekError> HttpServer::run() {
  // An exception escaping the accept loop must end the server, not leave it running deaf.
  asio::co_spawn(impl_->accept_strand, impl_->accept_loop(), [impl = impl_.get()](std::exception_ptr thrown) {
    if (!thrown) return;
    try {
      std::rethrow_exception(thrown);
    } catch (const std::exception& error) {
      impl->fail(TolvekError::message(std::string("Accepting connections failed: ") + error.what()));
    } catch (...) {
      impl->fail(TolvekError::message("Accepting connections failed: unknown exception"));
    }
  });
  std::vector<std::thread> workers;
  for (std::size_t i = 1; i < impl_->threads; ++i) {
    workers.emplace_back([this] { impl_->context.run(); });
  }
  impl_->context.run();
  for (auto& worker : workers) worker.join();
  std::lock_guard lock(impl_->mutex);
  if (impl_->failure) return std::unexpected(*impl_->failure);
  return {};
}

void HttpServer::stop() { impl_->context.stop(); }

void HttpServer::drain() {
  if (impl_->drain->started.exchange(true)) return;
  asio::post(impl_->accept_strand, [impl = impl_.get()] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);  // the accept loop ends with operation_aborted
    impl->drain->drain_all();
  });
}

std::size_t HttpServer::open_connections() const { return impl_->drain->open.load(); }

boost::asio::execution_context& HttpServer::context() { return impl_->context; }

}  // namespace tolvek
