// The progress of one capsule pull, as one figure: the layer events of the
// Podman service's pull stream become PullProgress reports (bytes done out
// of a total) for the caller's callback, at most about once a second while
// layers progress and at once when a layer completes.
//
// The total is the capsule's declared download size (or the layers' own
// totals when they add up to more) while every layer is downloaded. Once a
// layer is reported as already present, the declared size overstates the
// download: the tally then reads the real layer sizes from the registry in
// the background and from then on counts only the layers really
// downloaded. It reports nothing while the sizes are read, and bytes done
// with an unknown total (0) when they cannot be read.
//
// Threads: the pull's task calls layer, reuse and end; at most one size
// reading runs on a thread of the tally's own. The report callback runs
// with the tally's lock held, on either thread, so it must return quickly
// and never call the tally. The destructor waits for a size reading still
// under way: cancel what the reader waits on (after end) first.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "base/timefmt.h"
#include "runtime/results.h"

namespace tavrel::images {

using namespace tavrel::runtime;

// Layer digest to size in bytes, as the image's manifest gives them.
using pullLayerSizes = std::map<std::string, int64_t>;

struct pullProgressSettings {
  // The capsule's declared download size; 0 or less means unknown.
  int64_t declared = 0;
  // Reads the pulled image's layer sizes; nullopt when they cannot be
  // read. May take seconds; called only from the tally's background thread.
  // An empty function reads nothing.
  std::function<std::optional<pullLayerSizes>()> readSizes;
  PullProgressFunc report;
  // The clock; the wall clock when empty.
  std::function<Time()> now;
};

class pullProgressTally {
 public:
  explicit pullProgressTally(pullProgressSettings settings);
  ~pullProgressTally();
  pullProgressTally(const pullProgressTally&) = delete;
  pullProgressTally& operator=(const pullProgressTally&) = delete;

  // The layer is already present on the machine ("skipped").
  void reuse(const std::string& id);
  // Progress of one layer; `completed` for its "success" status. A
  // negative total counts as 0.
  void layer(const std::string& id, int64_t current, int64_t total, bool completed);
  // A service that sends no progress objects (an older Podman) tells only
  // its console lines: "Copying blob <digest>" starts a layer, which is done
  // at the next line. The layers' sizes are read once, from the first one,
  // in the background; each layer done counts whole once they are known,
  // and reports go on meanwhile.
  void copying(const std::string& digest);
  void copyingDone();
  // The pull is over: nothing is reported after this.
  void end();

 private:
  struct layerProgress {
    int64_t done = 0;
    int64_t total = 0;
  };

  // All run with mu_ held.
  void send();
  void finishCopying();
  void startReading();
  layerProgress wholeLayer(const std::string& digest) const;  // by sizes_, 0 when unknown
  std::pair<int64_t, int64_t> count() const;

  const pullProgressSettings settings_;
  std::mutex mu_;
  std::map<std::string, layerProgress> layers_;
  std::map<std::string, bool> reused_;
  std::optional<pullLayerSizes> sizes_;
  bool reading_ = false;
  bool ended_ = false;
  std::set<std::string> copied_;  // layers the console lines showed copied
  std::string copyingNow_;
  Time reported_;  // the zero time before the first report
  std::thread reader_;
};

}  // namespace tavrel::images
