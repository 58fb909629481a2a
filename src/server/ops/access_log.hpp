#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "diagnostics/error.hpp"

namespace tolvek {

enum class AccessLogFormat { Off, Text, Json };

/// The format TOLVEK_ACCESS_LOG asks for: "text" (or unset) for text lines, "json" for JSON
/// lines, "off" for none. Fails with the `Message` error "Invalid TOLVEK_ACCESS_LOG: {value}
/// (expected text, json or off)".
std::expected<AccessLogFormat, TolvekError> access_log_format_from_environment();

/// One answered request.
struct AccessLogEntry {
  std::chrono::system_clock::time_point time;  // when its head had arrived
  std::string_view method;
  std::string_view path;    // without the query
  unsigned status = 0;
  std::uint64_t bytes = 0;  // of the body sent (0 for HEAD)
  std::chrono::nanoseconds duration{};
  std::string_view client;  // the client as the action rate limit names it
};

/// The entry as one line ending in "\n". Text: "2025-01-02T03:04:05.678Z GET /blog/x 200 5120
/// 1.234ms 10.0.0.7", the method and path with every byte outside visible ASCII written as
/// %XX so that a line holds no spaces but its separators. JSON: {"time":...,"method":...,
/// "path":...,"status":200,"bytes":5120,"ms":1.234,"client":...} with strings escaped as JSON
/// (bytes that are not UTF-8 replaced).
std::string access_log_line(AccessLogFormat format, const AccessLogEntry& entry);

/// The access log written to a descriptor (standard output by default) from a buffer: requests
/// append their line under a short lock, and a thread of the log writes the buffer out every
/// 100 ms, or sooner once 64 KiB are waiting. While the descriptor does not take them, lines
/// beyond 4 MiB waiting are dropped, so a stalled reader never grows the server's memory. What
/// is buffered is written when the log is destroyed.
class AccessLog {
 public:
  explicit AccessLog(AccessLogFormat format, int fd = 1);
  ~AccessLog();
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  AccessLogFormat format() const { return format_; }
  /// Buffers the entry's line; nothing when the format is `Off`.
  void record(const AccessLogEntry& entry);
  /// Writes out what is buffered now, from the calling thread.
  void flush();
  /// Lines dropped because the buffer was full.
  std::uint64_t dropped() const;

 private:
  void write_out(std::string& chunk);
  void run();

  AccessLogFormat format_;
  int fd_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::string buffer_;
  std::uint64_t dropped_ = 0;
  bool stopping_ = false;
  std::mutex write_mutex_;  // keeps chunks in order when `flush` and the thread both write
  std::thread writer_;
};

}  // namespace tolvek
