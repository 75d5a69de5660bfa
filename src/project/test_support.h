// Small helpers for the project tests: a temporary folder, a clock the
// test moves, and file helpers.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/timefmt.h"
#include "project/store.h"

namespace tavrel::project::testing {

struct TempDir {
  std::string path;
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(std::string_view rel) const { return path + "/" + std::string(rel); }
};

// A clock that stands still until the test moves it. Copies share the time.
class ManualClock {
 public:
  explicit ManualClock(Time start = Time::FromUnix(1767225600, 0));  // 2026-01-01
  Store::ClockFunc Func() const;
  Time Now() const;
  void Advance(int64_t seconds);

 private:
  std::shared_ptr<std::atomic<int64_t>> unix_;
};

// The error text of a failed result, or "<ok>".
template <typename T>
std::string errorOf(const Result<T>& r) {
  return r.ok() ? "<ok>" : r.error().message();
}

void WriteText(const std::string& path, std::string_view data);
std::string ReadText(const std::string& path);
mode_t ModeOf(const std::string& path);

}  // namespace tavrel::project::testing
