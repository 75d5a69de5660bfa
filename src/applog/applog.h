// The application log: logs/tavrel.log in the data folder, fed by the
// process-wide logger (base/log.h). Each line goes to the file, then to the
// console. The file rotates when a write would pass 5,242,880 bytes,
// keeping tavrel.log.1 and tavrel.log.2.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrel::applog {

inline constexpr int64_t kMaxLogBytes = 5242880;

// How the log file is opened: open(2) unless a test sets another.
using OpenFunc = std::function<int(const std::string& path, int flags, mode_t mode)>;
// For tests: opens the log file with `open` (empty: open(2) again).
void SetOpenForTesting(OpenFunc open);

class File {
 public:
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Writes the bytes whole, rotating first when they would pass the limit.
  Result<size_t> Write(std::string_view bytes);
  // Closes the log; a closed log refuses writes. A second Close succeeds.
  Status Close();

  const std::string& dir() const { return dir_; }

 private:
  friend Result<std::shared_ptr<File>> Open(const std::string& folder);
  explicit File(std::string dir) : dir_(std::move(dir)) {}
  std::string currentPath() const;
  Status openCurrent();
  Status rotate();
  Status rotateNames();

  std::mutex mu_;
  std::string dir_;
  int fd_ = -1;
  int64_t size_ = 0;
  // A rotation whose rename failed leaves the file log paused, not closed
  // for good: the next write tries the rotation again.
  bool rotationPending_ = false;
  bool closed_ = false;
};

// Makes the folder (0700) and opens "tavrel.log" in it for appending (0600).
Result<std::shared_ptr<File>> Open(const std::string& folder);

// Open(dataFolder + "/logs"); on success the process-wide logger writes each
// line to the file, then to the console. On failure the logger is left as
// it was.
Result<std::shared_ptr<File>> Install(const std::string& dataFolder);

}  // namespace tavrel::applog
