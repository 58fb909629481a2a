/*
 * Turns answered requests into access log lines and writes them out in the background.
 * access_log_line formats an entry as text or JSON through the time and escaping helpers.
 * AccessLog::record appends the line to a shared buffer under mutex_, and the writer thread
 * started by the constructor wakes every kFlushEvery, or sooner once record crosses kWriteAt, to
 * swap the buffer out in flush and write it with write_out. The destructor stops the thread first
 * and then flushes the rest from the calling thread.
 */
#include "server/ops/access_log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "support/utf8.hpp"

namespace tolvek {
namespace {

// Size at which record wakes the writer early; kMaxBuffered caps the buffer, so a stalled
// descriptor drops lines instead of growing memory.
constexpr std::size_t kWriteAt = 64 * 1024;
constexpr std::size_t kMaxBuffered = 4u << 20;
constexpr auto kFlushEvery = std::chrono::milliseconds(100);

// "2025-01-02T03:04:05.678Z". The part up to the seconds is worked out once per second and
// thread, since most lines of a busy second share it.
void append_time(std::string& out, std::chrono::system_clock::time_point time) {
  thread_local std::time_t cached_second = -1;
  thread_local char cached[32];
  const auto since_epoch = time.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const std::time_t second = static_cast<std::time_t>(seconds.count());
  if (second != cached_second) {
    std::tm parts{};
    gmtime_r(&second, &parts);
    std::strftime(cached, sizeof cached, "%Y-%m-%dT%H:%M:%S", &parts);
    cached_second = second;
  }
  // The millisecond remainder of the second: for 1735787045678 ms since the epoch, seconds is
  // 1735787045 and millis 678, printed as ".678Z".
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - seconds).count();
  out += cached;
  fmt::format_to(std::back_inserter(out), ".{:03}Z", millis);
}

// Visible ASCII as it is, every other byte (space and controls included) as %XX.
void append_visible(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Space (32) and DEL (127) fall outside the range, so a line keeps spaces only as separators;
    // 0x0A becomes "%0A" and 0xFF "%FF".
    if (byte > 32 && byte < 127) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 15]);
    }
  }
}

// The log's own form of a JSON string, which log readers already parse: any bytes (what is not
// UTF-8 replaced), every control character as \u00xx.
void append_log_json_string(std::string& out, std::string_view text) {
  // Invalid sequences are replaced first, so any byte of 0x80 or above left in `valid` belongs to
  // a UTF-8 character and is copied as it is.
  const std::string valid = lossy_utf8(text);
  out.push_back('"');
  for (const char c : valid) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (byte < 0x20) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", byte);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

double milliseconds(std::chrono::nanoseconds duration) { return static_cast<double>(duration.count()) / 1e6; }

}  // namespace

// Matching is exact and case-sensitive: "JSON" or an empty value is an error, and only an unset
// variable defaults to Text.
std::expected<AccessLogFormat, TolvekError> access_log_format_from_environment() {
  const char* value = std::getenv("TOLVEK_ACCESS_LOG");
  if (value == nullptr) return AccessLogFormat::Text;
  const std::string_view text(value);
  if (text == "text") return AccessLogFormat::Text;
  if (text == "json") return AccessLogFormat::Json;
  if (text == "off") return AccessLogFormat::Off;
  return std::unexpected(
      TolvekError::message(fmt::format("Invalid TOLVEK_ACCESS_LOG: {} (expected text, json or off)", lossy_utf8(text))));
}

std::string access_log_line(AccessLogFormat format, const AccessLogEntry& entry) {
  std::string line;
  line.reserve(96 + entry.path.size());
  // Any format other than Json, Off included, gets the text form; record never formats a line for
  // Off.
  if (format == AccessLogFormat::Json) {
    line += "{\"time\":\"";
    append_time(line, entry.time);
    line += "\",\"method\":";
    append_log_json_string(line, entry.method);
    line += ",\"path\":";
    append_log_json_string(line, entry.path);
    fmt::format_to(std::back_inserter(line), ",\"status\":{},\"bytes\":{},\"ms\":{:.3f},\"client\":", entry.status,
                   entry.bytes, milliseconds(entry.duration));
    append_log_json_string(line, entry.client);
    line += "}\n";
    return line;
  }
  append_time(line, entry.time);
  line.push_back(' ');
  append_visible(line, entry.method);
  line.push_back(' ');
  append_visible(line, entry.path);
  fmt::format_to(std::back_inserter(line), " {} {} {:.3f}ms ", entry.status, entry.bytes, milliseconds(entry.duration));
  append_visible(line, entry.client.empty() ? std::string_view("-") : entry.client);
  line.push_back('\n');
  return line;
}

AccessLog::AccessLog(AccessLogFormat format, int fd) : format_(format), fd_(fd) {
  if (format_ != AccessLogFormat::Off) writer_ = std::thread([this] { run(); });
}

AccessLog::~AccessLog() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so that run's wait predicate cannot test it just before the notify and
    // then sleep through it.
    stopping_ = true;
  }
  wake_.notify_one();
  if (writer_.joinable()) writer_.join();
  // run returns on stopping without a last flush, so this call writes what is left; it runs after
  // join, once the thread's writes are done.
  flush();
}

void AccessLog::record(const AccessLogEntry& entry) {
  if (format_ == AccessLogFormat::Off) return;
  const std::string line = access_log_line(format_, entry);
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    // A line that would pass kMaxBuffered is dropped whole and never cut.
    if (buffer_.size() + line.size() > kMaxBuffered) {
      ++dropped_;
      return;
    }
    buffer_ += line;
    // True only for the append that crosses kWriteAt: with 65000 bytes waiting, a 1000-byte line
    // makes 66000 and wakes the writer, while later appends stay quiet until the buffer is swapped
    // out.
    wake = buffer_.size() >= kWriteAt && buffer_.size() - line.size() < kWriteAt;
  }
  if (wake) wake_.notify_one();
}

void AccessLog::flush() {
  // Held across the swap and the write, so a chunk swapped out later is never written before an
  // earlier one.
  std::lock_guard order(write_mutex_);
  std::string chunk;
  {
    std::lock_guard lock(mutex_);
    chunk.swap(buffer_);
  }
  write_out(chunk);
}

std::uint64_t AccessLog::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void AccessLog::write_out(std::string& chunk) {
  std::string_view rest = chunk;
  while (!rest.empty()) {
    const ssize_t written = ::write(fd_, rest.data(), rest.size());
    // A write interrupted by a signal is retried; a partial write moves rest past the bytes taken
    // and loops.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // a closed or broken output: the lines are lost, the server goes on
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

void AccessLog::run() {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      // The wait also ends on timeout, so a flush runs at least every kFlushEvery; an empty chunk
      // writes nothing.
      wake_.wait_for(lock, kFlushEvery, [this] { return stopping_ || buffer_.size() >= kWriteAt; });
      if (stopping_) return;
    }
    flush();
  }
}

}  // namespace tolvek
