/*
 * Worker threads deflate fixed-size blocks of the queued files, and the archive writer takes the
 * results back in order through Job::Next. A worker claims the next block of the front job under
 * the lock, compresses it outside the lock and files the result under its index. Workers and
 * reader share one mutex and one condition variable, so wake-ups go to all of them. ahead_ counts
 * blocks claimed but not yet read and holds the workers back until Next takes one. A Job points at
 * its Pipeline without owning it, so Next must not be called once the Pipeline is gone.
 */
#include "base/zip_deflate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>

#include "base/thread.h"

namespace tavrel::zipdeflate {

// With 4 threads, up to 12 blocks (3 MiB of input) may be claimed ahead of the reader.
Pipeline::Pipeline(int threads, int level)
    : level_(level), maxAhead_(static_cast<size_t>(std::max(threads, 1)) * 3) {
  for (int i = 0; i < std::max(threads, 1); ++i) workers_.push_back(StartThread([this] { work(); }));
}

Pipeline::~Pipeline() {
  {
    // Set under the lock, so a worker between testing its condition and falling asleep cannot miss
    // the wake-up.
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : workers_) t.join();
}

std::shared_ptr<Job> Pipeline::Add(const std::string& path, uint64_t size) {
  auto job = std::make_shared<Job>();
  job->pipeline_ = this;
  job->path_ = path;
  job->size_ = size;
  // Rounds up: 262145 bytes give 2 blocks. An empty file still gets 1, which carries the end of
  // its deflate stream.
  job->blocks_ = std::max<uint64_t>(1, (size + kBlockSize - 1) / kBlockSize);
  {
    std::lock_guard<std::mutex> g(mu_);
    queue_.push_back(job);
  }
  cv_.notify_all();
  return job;
}

void Pipeline::work() {
  z_stream zs{};
  const bool ready = deflateInit2(&zs, level_, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  std::string in;
  for (;;) {
    std::shared_ptr<Job> job;
    uint64_t index = 0;
    {
      std::unique_lock<std::mutex> l(mu_);
      // This limit is why jobs must be read in order: once ahead_ is full of an earlier job's
      // blocks, no worker moves on to a later job.
      cv_.wait(l, [&] { return stop_ || (!queue_.empty() && ahead_ < maxAhead_); });
      if (stop_) break;
      job = queue_.front();
      index = nextBlock_++;
      ++ahead_;
      if (nextBlock_ >= job->blocks_) {
        queue_.pop_front();
        nextBlock_ = 0;
      }
    }
    Job::Block b;
    if (ready) {
      b = compress(*job, index, &zs, in);
    } else {
      // A worker without a deflate state still answers its blocks, or Next would wait for them
      // without end.
      b.error = Error("start deflate: out of memory");
    }
    b.ready = true;
    {
      std::lock_guard<std::mutex> g(mu_);
      job->results_[index] = std::move(b);
    }
    cv_.notify_all();
  }
  if (ready) deflateEnd(&zs);
}

Job::Block Pipeline::compress(const Job& job, uint64_t index, void* stream, std::string& in) {
  auto* zs = static_cast<z_stream*>(stream);
  Job::Block b;
  const uint64_t off = index * kBlockSize;
  const uint64_t len = std::min<uint64_t>(kBlockSize, job.size_ - std::min(job.size_, off));
  const uint64_t dict = std::min<uint64_t>(kWindow, off);
  const bool last = index + 1 == job.blocks_;

  // O_NONBLOCK keeps the open from hanging on a FIFO; the fstat below then tests the very file
  // that is read.
  int fd = ::open(job.path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    b.error = Wrapf(ErrnoError(), "open {}", job.path_);
    return b;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    b.error = Errorf("read {}: not a regular file", job.path_);
    return b;
  }
  // Block 1 begins at 262144 but is read from 229376: 32 KiB of dictionary first, then its own
  // bytes.
  in.resize(dict + len);
  size_t got = 0;
  while (got < in.size()) {
    ssize_t n = ::pread(fd, in.data() + got, in.size() - got, static_cast<off_t>(off - dict + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      b.error = Wrapf(ErrnoError(), "read {}", job.path_);
      break;
    }
    if (n == 0) {
      b.error = Errorf("read {}: the file became shorter while it was archived", job.path_);
      break;
    }
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (!b.error.ok()) return b;

  deflateReset(zs);
  if (dict > 0) {
    deflateSetDictionary(zs, reinterpret_cast<const Bytef*>(in.data()), static_cast<uInt>(dict));
  }
  b.out.resize(deflateBound(zs, static_cast<uLong>(len)) + 16);
  zs->next_in = reinterpret_cast<Bytef*>(in.data() + dict);
  zs->avail_in = static_cast<uInt>(len);
  size_t produced = 0;
  for (;;) {
    zs->next_out = reinterpret_cast<Bytef*>(b.out.data() + produced);
    zs->avail_out = static_cast<uInt>(b.out.size() - produced);
    // A sync flush ends on a byte boundary without closing the stream, so the next block's output
    // can simply be appended.
    const int r = deflate(zs, last ? Z_FINISH : Z_SYNC_FLUSH);
    produced = b.out.size() - zs->avail_out;
    if (r == Z_STREAM_ERROR) {
      b.error = Errorf("deflate {}: stream error", job.path_);
      return b;
    }
    // A full output buffer may mean more is pending, so a middle block is finished only when room
    // is left over.
    if (last ? r == Z_STREAM_END : (zs->avail_in == 0 && zs->avail_out > 0)) break;
    if (zs->avail_out == 0) b.out.resize(b.out.size() * 2);
  }
  b.out.resize(produced);
  b.crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(in.data() + dict), static_cast<uInt>(len)));
  b.len = len;
  return b;
}

void Pipeline::NoteFailure(const Error& e) {
  std::lock_guard<std::mutex> g(mu_);
  if (failure_.empty()) failure_ = e.message();
}

std::string Pipeline::Failure() {
  std::lock_guard<std::mutex> g(mu_);
  return failure_;
}

Result<std::string_view> Job::Next() {
  if (done_) return std::string_view();
  Pipeline& p = *pipeline_;
  Block b;
  {
    std::unique_lock<std::mutex> l(p.mu_);
    p.cv_.wait(l, [&] {
      auto it = results_.find(next_);
      return p.stop_ || (it != results_.end() && it->second.ready);
    });
    auto it = results_.find(next_);
    if (it == results_.end()) return Error("the archive writer stopped");
    b = std::move(it->second);
    results_.erase(it);
    --p.ahead_;
  }
  p.cv_.notify_all();
  if (!b.error.ok()) return b.error;
  // Joins the block's own CRC to the running one without the data, which is why the block's length
  // is kept.
  crc_ = static_cast<uint32_t>(crc32_combine(crc_, b.crc, static_cast<z_off_t>(b.len)));
  if (++next_ == blocks_) done_ = true;
  current_ = std::move(b.out);
  return std::string_view(current_);
}

}  // namespace tavrel::zipdeflate
