/*
 * Sends each log line whole to one replaceable writer, or to standard error when none is set.
 * Writing a line and swapping the writer take the same mutex, so no writer is replaced in the
 * middle of a line. LogCapture builds on this by installing a writer of its own and putting the
 * previous one back.
 */
#include "base/log.h"

#include <unistd.h>

#include <memory>
#include <mutex>

#include "base/timefmt.h"

namespace tavrel {

namespace {

struct Logger {
  std::mutex mu;
  LogWriter writer;
};

// Never deleted, so that logging still works while static objects are destroyed at exit.
Logger& logger() {
  static Logger* l = new Logger();
  return *l;
}

}  // namespace

void WriteConsole(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(2, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

LogWriter SetLogWriter(LogWriter writer) {
  std::lock_guard<std::mutex> lock(logger().mu);
  LogWriter old = std::move(logger().writer);
  logger().writer = std::move(writer);
  return old;
}

void LogLine(std::string_view message) {
  std::string line = LogPrefix(Time::Now());
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard<std::mutex> lock(logger().mu);
  // The writer runs with the lock held, so it must not call LogLine or SetLogWriter itself.
  if (logger().writer) {
    logger().writer(line);
  } else {
    WriteConsole(line);
  }
}

struct LogCapture::Impl {
  mutable std::mutex mu;
  std::vector<std::string> lines;
  LogWriter previous;
};

LogCapture::LogCapture() : impl_(new Impl()) {
  Impl* impl = impl_;
  impl_->previous = SetLogWriter([impl](std::string_view line) {
    // Drop the "YYYY/MM/DD HH:MM:SS " prefix (20 bytes) and the line feed.
    std::string_view msg = line.size() >= 20 ? line.substr(20) : line;
    if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
    std::lock_guard<std::mutex> lock(impl->mu);
    impl->lines.emplace_back(msg);
  });
}

LogCapture::~LogCapture() {
  // The swap waits for a line in progress; after it nothing more is added to impl_, which can then
  // be deleted.
  SetLogWriter(std::move(impl_->previous));
  delete impl_;
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->lines;
}

std::string LogCapture::Text() const {
  std::string out;
  for (const auto& l : Lines()) out += l + "\n";
  return out;
}

}  // namespace tavrel
