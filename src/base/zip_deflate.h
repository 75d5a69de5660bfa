// Deflate for ZipWriter on several threads: each file is cut into blocks
// that are compressed side by side (each primed with the 32 KiB before it,
// so the ratio stays that of one stream) and joined into one raw deflate
// stream. Blocks are compressed in archive order, at most a fixed number
// ahead of the writer, so memory does not grow with the archive.
// Internal to base/zip.cpp.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace tavrel::zipdeflate {

class Pipeline;

// One file's compressed stream, read in order by the archive writer.
class Job {
 public:
  // The next piece of the stream (empty at the end). The view stays valid
  // until the next call.
  Result<std::string_view> Next();
  uint32_t Crc() const { return crc_; }      // of the bytes so far
  uint64_t Size() const { return size_; }    // uncompressed, as scheduled
  bool Done() const { return done_; }
  // Frees the last piece once it was read (a finished job may live on
  // until the archive is closed).
  void Release() { std::string().swap(current_); }

 private:
  friend class Pipeline;
  struct Block {
    bool ready = false;
    std::string out;
    uint32_t crc = 0;
    uint64_t len = 0;
    Error error;
  };
  Pipeline* pipeline_ = nullptr;
  std::string path_;
  uint64_t size_ = 0;
  uint64_t blocks_ = 1;
  // Filled by the workers, taken by Next(); guarded by the pipeline's lock.
  std::map<uint64_t, Block> results_;
  uint64_t next_ = 0;  // the block Next() gives next
  std::string current_;
  uint32_t crc_ = 0;
  bool done_ = false;
};

class Pipeline {
 public:
  Pipeline(int threads, int level);
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Queues the first `size` bytes of the file at `path`. Jobs must be read
  // to their end in the order they were added.
  std::shared_ptr<Job> Add(const std::string& path, uint64_t size);

  // The first failure a reader met, for the archive's error text.
  void NoteFailure(const Error& e);
  std::string Failure();

  static constexpr size_t kBlockSize = 256 * 1024;
  static constexpr size_t kWindow = 32 * 1024;

 private:
  friend class Job;
  void work();
  Job::Block compress(const Job& job, uint64_t index, void* stream, std::string& in);

  const int level_;
  const size_t maxAhead_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> queue_;  // jobs with blocks not yet taken
  uint64_t nextBlock_ = 0;                  // of queue_.front()
  size_t ahead_ = 0;                        // blocks taken and not yet read
  bool stop_ = false;
  std::string failure_;
  std::vector<std::thread> workers_;
};

}  // namespace tavrel::zipdeflate
