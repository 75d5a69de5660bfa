// Times ExportArchive on a generated project beside `zip -r -q -6`.
//   project_export_bench generate DIR MIB   a project of about MIB MiB of
//                                           mixed files under DIR/Projects
//   project_export_bench compare DIR        both archivers, each in a child
//                                           process: wall time, peak memory
//                                           and archive size
//   project_export_bench export DIR         ExportArchive alone
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/fs.h"
#include "project/store.h"

using namespace tavrel;
using namespace tavrel::project;

namespace {

// A xorshift generator with a fixed seed, so generate picks the same sizes and bytes on each run.
// The state must not be zero: shifts and xors of zero stay zero, while a nonzero state never
// reaches it.
struct Rng {
  uint64_t s = 0x9E3779B97F4A7C15ull;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  uint64_t below(uint64_t n) { return next() % n; }
};

// Text that compresses about as well as prose or source code.
std::string textBytes(Rng& rng, size_t n) {
  static const char* words[] = {"project", "capsule", "layer", "the", "of", "and", "render",
                                "frame", "value", "struct", "return", "image", "node", "while",
                                "vertex", "colour", "page", "table", "function", "data"};
  std::string out;
  // The loop can overshoot n by at most 13 bytes (a word of 8, a separator and 5 digits added at n
  // - 1), so 16 spare bytes avoid a reallocation.
  out.reserve(n + 16);
  while (out.size() < n) {
    // The bound must equal the number of entries in words.
    out += words[rng.below(20)];
    out += rng.below(12) == 0 ? '\n' : ' ';
    if (rng.below(40) == 0) out += std::to_string(rng.next() % 100000);
  }
  out.resize(n);
  return out;
}

// Bytes that do not compress, like pictures and media.
std::string noiseBytes(Rng& rng, size_t n) {
  std::string out(n, '\0');
  // Fills whole 8-byte words; the last n % 8 bytes keep their zeros, so n = 20 leaves four.
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = rng.next();
    std::memcpy(&out[i], &v, 8);
  }
  return out;
}

int fail(const Error& e) {
  std::fprintf(stderr, "%s\n", e.message().c_str());
  return 1;
}

int generate(const std::string& dir, int64_t mib) {
  Store store(dir + "/Projects");
  CreateRequest req;
  req.Name = "Export bench";
  auto p = store.Create(Background(), req);
  if (!p.ok()) return fail(p.error());
  Rng rng;
  const int64_t want = mib << 20;
  int64_t total = 0;
  int files = 0;
  while (total < want) {
    // Mostly small and medium documents, some media, a few large files.
    const uint64_t kind = rng.below(100);
    size_t size;
    bool noise;
    // Of 100 draws about 80 are text of 1 to 17 KiB, 14 text of 64 KiB to about 2 MiB, 5 noise of
    // 1 to 9 MiB, and 1 a file of 32 to 96 MiB of either sort.
    if (kind < 80) {
      size = 1024 + rng.below(16 << 10);
      noise = false;
    } else if (kind < 94) {
      size = (64 << 10) + rng.below(2 << 20);
      noise = false;
    } else if (kind < 99) {
      size = (1 << 20) + rng.below(8 << 20);
      noise = true;
    } else {
      size = (32 << 20) + rng.below(64 << 20);
      noise = rng.below(2) == 0;
    }
    // Clips the last file so that total lands exactly on want and the loop ends: with 9.5 of 10
    // MiB written, a 2 MiB pick becomes 0.5 MiB.
    if (total + static_cast<int64_t>(size) > want) size = static_cast<size_t>(want - total);
    // Spreads files over seven parts, with a new set every 200 files; file 401 goes to set2/part2.
    const std::string folder = p->WorkingDir + "/set" + std::to_string(files / 200) + "/part" +
                               std::to_string(files % 7);
    if (Status s = MakeDirs(folder, 0700); !s.ok()) return fail(s.error());
    const std::string data = noise ? noiseBytes(rng, size) : textBytes(rng, size);
    const std::string path = folder + "/file" + std::to_string(files) + (noise ? ".png" : ".txt");
    if (Status s = WriteFileAtomic(path, data, 0600); !s.ok()) return fail(s.error());
    total += static_cast<int64_t>(size);
    ++files;
  }
  std::printf("generated %d files, %.1f MiB, in %s\n", files, static_cast<double>(total) / (1 << 20),
              p->RootDir.c_str());
  return 0;
}

struct Run {
  double seconds = 0;
  long maxRssKiB = 0;
  // The raw wait status, not an exit code; 0 means a normal exit with 0, and -1 that waiting
  // failed.
  int status = 0;
};

// Runs body in a forked child so that the peak memory wait4 reports is counted for that child, not
// for this process or the other archiver.
template <typename F>
Run inChild(F&& body) {
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  // _exit skips the exit handlers and stdio buffers copied from the parent, which would otherwise
  // run or be flushed twice.
  if (pid == 0) _exit(body());
  Run r;
  struct rusage ru {};
  if (::wait4(pid, &r.status, 0, &ru) < 0) r.status = -1;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.maxRssKiB = ru.ru_maxrss;
  return r;
}

// Reads the project once so that its files are in the page cache; otherwise whichever archiver ran
// first would also pay for the disk reads. Files that cannot be opened are passed over, and the
// walk goes on.
void warm(const std::string& root) {
  std::vector<char> buf(1 << 20);
  (void)WalkTree(root, [&](const WalkEntry& e) -> Status {
    if (e.type != FileType::Regular) return OK();
    int fd = ::open(e.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return OK();
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    ::close(fd);
    return OK();
  });
}

long long sizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

int compare(const std::string& dir, bool withZip) {
  Store store(dir + "/Projects");
  auto projects = store.List();
  if (!projects.ok()) return fail(projects.error());
  if (projects->empty()) return fail(Error("no project to export; run generate first"));
  const Project p = projects->front();
  warm(p.RootDir);
  (void)MakeDirs(dir + "/out", 0700);
  const std::string ours = dir + "/out/tavrel.zip";
  const std::string theirs = dir + "/out/zip.zip";

  Run a = inChild([&] {
    auto written = store.ExportArchive(Background(), p.ID, ours);
    if (!written.ok()) {
      std::fprintf(stderr, "ExportArchive: %s\n", written.error().message().c_str());
      return 1;
    }
    return 0;
  });
  // Without zip this stays at its defaults, and status 0 lets the final return depend on a alone.
  Run b;
  if (withZip) b = inChild([&] {
    // Entering the project makes zip store paths relative to its root.
    if (::chdir(p.RootDir.c_str()) != 0) return 1;
    ::execlp("zip", "zip", "-r", "-q", "-6", theirs.c_str(), ".", static_cast<char*>(nullptr));
    // Reached only when execlp fails, since success replaces the process.
    return 127;
  });
  auto report = [](const char* name, const Run& r, const std::string& archive) {
    std::printf("%-22s %7.2f s  peak %7.1f MiB  archive %8.1f MiB  %s\n", name, r.seconds,
                static_cast<double>(r.maxRssKiB) / 1024, static_cast<double>(sizeOf(archive)) / (1 << 20),
                r.status == 0 ? "" : "FAILED");
  };
  report("ExportArchive", a, ours);
  if (withZip) {
    report("zip -r -q -6", b, theirs);
    std::printf("ExportArchive / zip: time %.2f, peak memory %.2f\n", a.seconds / b.seconds,
                static_cast<double>(a.maxRssKiB) / static_cast<double>(b.maxRssKiB));
  }
  return a.status == 0 && b.status == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "generate") return generate(argv[2], std::atoll(argv[3]));
  if (argc == 3 && std::string(argv[1]) == "compare") return compare(argv[2], true);
  if (argc == 3 && std::string(argv[1]) == "export") return compare(argv[2], false);
  std::fprintf(stderr, "usage: %s generate DIR MIB | compare DIR | export DIR\n", argv[0]);
  return 2;
}
