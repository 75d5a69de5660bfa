// The leftover record: what stops could not remove, kept until a later
// launch or quit of the same provider removes it.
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

// Takes the provider's entries out of the record (and out of this
// process's memory). recordMu held.
std::vector<leftoverEntry> take(const sessionEngine& engine, std::vector<Error>& errs) {
  std::vector<leftoverEntry> taken;
  auto split = [&](std::vector<leftoverEntry>& from) {
    std::vector<leftoverEntry> kept;
    for (leftoverEntry& e : from) (e.provider == engine.provider ? taken : kept).push_back(std::move(e));
    from = std::move(kept);
  };
  if (!engine.leftoverRecord.empty()) {
    Result<std::vector<leftoverEntry>> entries = load(engine.leftoverRecord);
    if (entries.ok()) {
      const size_t before = entries->size();
      split(*entries);
      if (entries->size() != before) {
        if (Status st = save(engine.leftoverRecord, std::move(*entries)); !st.ok()) {
          errs.push_back(st.error());
          return {};  // still on disk: the next try takes them
        }
      }
    } else {
      errs.push_back(entries.error());
    }
  }
  split(inMemory());
  return taken;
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
    todo = take(engine, errs);
  }
  if (todo.empty()) return Join(errs);
  std::vector<leftoverEntry> still;
  for (leftoverEntry& left : todo) {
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
    if (stays.container.empty() && stays.gate.empty()) {
      Logf("session {}: removed what its stop left", left.container.empty() ? left.gate : left.container);
    } else {
      still.push_back(std::move(stays));
    }
  }
  std::lock_guard lock(recordMu());
  add(engine, still);
  return Join(errs);
}

Status removeLeftoverSessionsAtQuit(const Context& ctx, const sessionEngine& engine) {
  auto [removalCtx, done] = WithTimeout(WithoutCancel(ctx), kStopRemovalLimit);
  ScopedCancel release(done);
  return removeLeftoverSessions(removalCtx, engine);
}

}  // namespace tavrel::runner
