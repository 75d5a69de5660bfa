// The leftover record: what a stop or a launch may leave on the engine,
// written before its removal starts and settled once the engine has
// answered, so that an end of the process at any moment leaves it named.
// What could not be removed stays until the start, a launch or the quit of
// a run with the same provider removes it; an entry goes only once its
// removal is confirmed.
//
//   {"leftovers": [{"provider": "host-podman", "container": "tavrel-x-1",
//                   "gate": "tavrel-x-1-gate", "network": "tavrel-x-1-gate",
//                   "projectDir": "/home/u/Tavrel/p/working"}]}
//
// The file is this user's own (mode 0600), replaced whole through the
// atomic writer under a lock of the process. One that cannot be read is
// never written over: what it holds stays for the user to see, and this
// process keeps its own leftovers in memory meanwhile.
#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "base/fs.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "runner/container_sessions.h"
#include "runner/project_mirror.h"
#include "runner/startup_diagnosis.h"
#include "runtime/engine_commands.h"

namespace tavrel::runner {

namespace {

struct leftoverEntry {
  std::string provider;
  std::string container;
  std::string gate;
  std::string network;
  std::string projectDir;
};

TAVREL_JSON_RECORD(leftoverEntry, f("provider", r.provider)("container", r.container)("gate", r.gate)(
                                      "network", r.network)("projectDir", r.projectDir))

struct leftoverFile {
  std::vector<leftoverEntry> leftovers;
};

TAVREL_JSON_RECORD(leftoverFile, f("leftovers", r.leftovers))

std::mutex& recordMu() {
  static auto* mu = new std::mutex;  // never destroyed: stops may run at exit
  return *mu;
}

// The record of an engine that names no file (recordMu).
std::vector<leftoverEntry>& inMemory() {
  static auto* entries = new std::vector<leftoverEntry>;
  return *entries;
}

// A name the record may give the engine and the session-mounts folder: an
// engine object's name, never an option or a path.
bool engineName(std::string_view name) {
  if (name.empty()) return true;
  if (name.size() > 128 || name[0] == '-' || name[0] == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

// recordMu held.
Result<std::vector<leftoverEntry>> load(const std::string& file) {
  if (file.empty()) return inMemory();
  Result<std::string> text = ReadRegularFileLimited(file, kLeftoverRecordLimit);
  if (!text.ok()) {
    if (IsErrno(text.error(), ENOENT)) return std::vector<leftoverEntry>{};
    return Wrapf(text.error(), "read the leftover record {}", file);
  }
  Result<Json> j = ParseJson(*text);
  leftoverFile record;
  if (!j.ok()) return Wrapf(j.error(), "read the leftover record {}", file);
  if (Status st = FromJson(*j, record); !st.ok()) return Wrapf(st.error(), "read the leftover record {}", file);
  for (const leftoverEntry& e : record.leftovers) {
    for (const std::string* name : {&e.container, &e.gate, &e.network}) {
      if (!engineName(*name)) {
        return Errorf("read the leftover record {}: {} names no session's container", file, Quote(*name));
      }
    }
    if (!e.projectDir.empty() && e.projectDir[0] != '/') {
      return Errorf("read the leftover record {}: {} is no project folder", file, Quote(e.projectDir));
    }
  }
  return record.leftovers;
}

// recordMu held.
Status save(const std::string& file, std::vector<leftoverEntry> entries) {
  if (file.empty()) {
    inMemory() = std::move(entries);
    return OK();
  }
  if (entries.empty()) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return Wrapf(ErrnoError(), "remove {}", file);
    return OK();
  }
  TAVREL_TRY(MakeDirs(path::Dir(file), 0700));
  return WriteFileAtomic(file, DumpJson(ToJson(leftoverFile{std::move(entries)}), 2) + "\n", 0600);
}

leftoverEntry entryOf(const sessionEngine& engine, const leftoverSession& left) {
  leftoverEntry e;
  e.provider = engine.provider;
  e.container = left.container;
  if (left.gate) {
    e.gate = left.gate->container;
    e.network = left.gate->network;
  }
  e.projectDir = left.projectDir;
  return e;
}

// Adds to the record; where the file cannot take them, this process's
// memory does. recordMu held.
void add(const sessionEngine& engine, const std::vector<leftoverEntry>& more) {
  if (more.empty()) return;
  Result<std::vector<leftoverEntry>> entries = load(engine.leftoverRecord);
  Status saved = entries.ok() ? Status(OK()) : Status(entries.error());
  if (entries.ok()) {
    entries->insert(entries->end(), more.begin(), more.end());
    saved = save(engine.leftoverRecord, std::move(*entries));
  }
  if (saved.ok()) return;
  Logf("{}: what its stops left is kept for this run only: {}", engine.provider, saved.error().message());
  inMemory().insert(inMemory().end(), more.begin(), more.end());
}

bool sameEntry(const leftoverEntry& a, const leftoverEntry& b) {
  return a.provider == b.provider && a.container == b.container && a.gate == b.gate && a.network == b.network &&
         a.projectDir == b.projectDir;
}

std::string entryKey(const leftoverEntry& e) { return e.provider + '\n' + e.container + '\n' + e.gate; }

// The entries whose removal this process runs right now (recordMu): the
// removal of leftovers leaves them to the stop or launch that wrote them.
std::multiset<std::string>& underWay() {
  static auto* keys = new std::multiset<std::string>;
  return *keys;
}

// Puts `now` in the place of `was` (drops it when `now` is empty), in the
// file and in this process's memory; where the file cannot take the change,
// the memory does. recordMu held.
void replace(const sessionEngine& engine, const leftoverEntry& was, const std::optional<leftoverEntry>& now) {
  auto swapIn = [&](std::vector<leftoverEntry>& entries) {
    auto it = std::find_if(entries.begin(), entries.end(), [&](const leftoverEntry& e) { return sameEntry(e, was); });
    if (it == entries.end()) return false;
    if (now) {
      *it = *now;
    } else {
      entries.erase(it);
    }
    return true;
  };
  if (swapIn(inMemory())) return;
  if (engine.leftoverRecord.empty()) {
    if (now) inMemory().push_back(*now);
    return;
  }
  Result<std::vector<leftoverEntry>> entries = load(engine.leftoverRecord);
  if (entries.ok() && !swapIn(*entries)) {
    // Gone from the file meanwhile (another hand removed it): what is
    // still there goes back in.
    if (now) add(engine, {*now});
    return;
  }
  if (entries.ok()) {
    Status saved = save(engine.leftoverRecord, std::move(*entries));
    if (saved.ok()) return;
    Logf("{}: what its stops left is kept for this run only: {}", engine.provider, saved.error().message());
  } else {
    Logf("{}: what its stops left is kept for this run only: {}", engine.provider, entries.error().message());
  }
  if (now) inMemory().push_back(*now);
}

// The provider's entries of the record and of this process's memory that
// no removal of this process is working on. They stay recorded until each
// removal is confirmed. recordMu held.
std::vector<leftoverEntry> pending(const sessionEngine& engine, std::vector<Error>& errs) {
  std::vector<leftoverEntry> found;
  auto collect = [&](const std::vector<leftoverEntry>& from) {
    for (const leftoverEntry& e : from) {
      if (e.provider == engine.provider && !underWay().contains(entryKey(e))) found.push_back(e);
    }
  };
  if (!engine.leftoverRecord.empty()) {
    Result<std::vector<leftoverEntry>> entries = load(engine.leftoverRecord);
    if (entries.ok()) {
      collect(*entries);
    } else {
      errs.push_back(entries.error());
    }
  }
  collect(inMemory());
  return found;
}

}  // namespace

Status removeSessionContainer(const Context& ctx, const sessionEngine& engine, const std::string& container) {
  const CommandResult removal = engine.run(ctx, removeContainerArgs(container));
  if (removal.ExitCode != 0 && !containerAlreadyGone(removal.Stdout, removal.Stderr, removal.ExitCode)) {
    return Errorf("{}: {}", engine.removeFailure, combinedOutput(removal));
  }
  return OK();
}

void keepLeftoverSession(const sessionEngine& engine, leftoverSession leftover) {
  std::lock_guard lock(recordMu());
  add(engine, {entryOf(engine, leftover)});
}

void recordRemovalAhead(const sessionEngine& engine, const leftoverSession& session) {
  const leftoverEntry e = entryOf(engine, session);
  std::lock_guard lock(recordMu());
  add(engine, {e});
  underWay().insert(entryKey(e));
}

void settleRemoval(const sessionEngine& engine, const leftoverSession& recorded, const leftoverSession& left) {
  const leftoverEntry was = entryOf(engine, recorded);
  std::optional<leftoverEntry> now;
  if (!left.container.empty() || left.gate) now = entryOf(engine, left);
  std::lock_guard lock(recordMu());
  if (auto it = underWay().find(entryKey(was)); it != underWay().end()) underWay().erase(it);
  replace(engine, was, now);
}

std::set<std::string> leftoverSessionIDs(const std::string& recordFile) {
  std::set<std::string> ids;
  std::lock_guard lock(recordMu());
  auto collect = [&](const std::vector<leftoverEntry>& entries) {
    for (const leftoverEntry& e : entries) {
      if (!e.container.empty()) ids.insert(e.container);
    }
  };
  collect(inMemory());
  if (!recordFile.empty()) {
    Result<std::vector<leftoverEntry>> entries = load(recordFile);
    if (entries.ok()) {
      collect(*entries);
    } else {
      Logf("session copies: {}", entries.error().message());
    }
  }
  return ids;
}

Status removeLeftoverSessions(const Context& ctx, const sessionEngine& engine) {
  // One removal at a time per record: a launch and the quit never remove
  // the same leftovers twice.
  static auto* removing = new std::mutex;
  std::lock_guard one(*removing);
  std::vector<Error> errs;
  std::vector<leftoverEntry> todo;
  {
    std::lock_guard lock(recordMu());
    todo = pending(engine, errs);
    for (const leftoverEntry& e : todo) underWay().insert(entryKey(e));
  }
  // Each entry stays in the record until the engine confirms its removal,
  // so an end of the process at any moment leaves it for the next run.
  for (const leftoverEntry& left : todo) {
    leftoverEntry stays = left;
    if (!left.container.empty()) {
      if (Status st = removeSessionContainer(ctx, engine, left.container); !st) {
        errs.push_back(st.error());
      } else {
        stays.container.clear();
        // The copy its container held: what the app wrote goes into the
        // project before the copy goes.
        if (!left.projectDir.empty()) {
          const std::string project = path::Clean(left.projectDir);
          if (Status rec = recoverSessionCopy(project, sessionCopyDir(project, left.container)); !rec.ok()) {
            Logf("session {}: its copy stays for the next session of its project: {}", left.container,
                 rec.error().message());
          }
        }
      }
    }
    if (!left.gate.empty()) {
      if (Status st = sessionGate{left.gate, left.network}.remove(ctx, engine.run); !st) {
        errs.push_back(st.error());
      } else {
        stays.gate.clear();
        stays.network.clear();
      }
    }
    const bool gone = stays.container.empty() && stays.gate.empty();
    if (gone) Logf("session {}: removed what its stop left", left.container.empty() ? left.gate : left.container);
    std::lock_guard lock(recordMu());
    if (auto it = underWay().find(entryKey(left)); it != underWay().end()) underWay().erase(it);
    replace(engine, left, gone ? std::nullopt : std::optional<leftoverEntry>(stays));
  }
  return Join(errs);
}

std::pair<Context, CancelFunc> stopRemovalContext(const Context& ctx) {
  auto [own, ownDone] = WithTimeout(WithoutCancel(ctx), kStopRemovalLimit);
  std::optional<SteadyTime> deadline = ctx.Deadline();
  if (!deadline) return {own, ownDone};
  std::pair<Context, CancelFunc> bounded = WithDeadline(own, *deadline - kQuitTail);
  return {bounded.first, [ownDone = ownDone, boundedDone = bounded.second] {
            boundedDone();
            ownDone();
          }};
}

Status removeLeftoverSessionsAtQuit(const Context& ctx, const sessionEngine& engine) {
  auto [removalCtx, done] = stopRemovalContext(ctx);
  ScopedCancel release(done);
  return removeLeftoverSessions(removalCtx, engine);
}

}  // namespace tavrel::runner
