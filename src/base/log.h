// The process-wide logger.
//
// Every component writes plain-sentence lines through Logf/LogLine. Each
// line gets the local "YYYY/MM/DD HH:MM:SS " prefix and a line feed, and is
// handed whole, under one lock, to the current writer: standard error until
// the application log installs its own (file, then console).
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel {

// Receives one whole line (prefix and line feed included).
using LogWriter = std::function<void(std::string_view line)>;

// Replaces the writer; returns the previous one. An empty writer means
// standard error.
LogWriter SetLogWriter(LogWriter writer);

void LogLine(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

// Writes to standard error, unbuffered.
void WriteConsole(std::string_view bytes);

// For tests: collects the messages (without prefix or line feed) logged
// while it lives, and restores the previous writer after.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<std::string> Lines() const;
  std::string Text() const;  // every message, one a line

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace tavrel
