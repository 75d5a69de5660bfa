#include "app/operations.h"
#include "app/bindings.h"
#include "platform/opener.h"

#include <algorithm>
#include <exception>

#include "base/fs.h"
#include "base/log.h"

namespace tavrel::app {

const Error& ErrUnknownOperation = *new Error("unknown operation");

void Operations::Add(std::string name, Operation op) {
  std::lock_guard lock(mu_);
  ops_[std::move(name)] = std::move(op);
}

bool Operations::Has(std::string_view name) const {
  std::lock_guard lock(mu_);
  return ops_.find(name) != ops_.end();
}

std::vector<std::string> Operations::Names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  names.reserve(ops_.size());
  for (const auto& [name, op] : ops_) names.push_back(name);
  return names;
}

Result<Json> Operations::Call(const Context& ctx, std::string_view name, const Json& args) const {
  Operation op;
  {
    std::lock_guard lock(mu_);
    auto it = ops_.find(name);
    if (it == ops_.end()) return Wrapf(ErrUnknownOperation, "{}", name);
    op = it->second;
  }
  if (!args.is_array()) return Errorf("{}: the arguments must be a JSON array", name);
  // What an operation throws (a thread it cannot start, above all) is its
  // answer, never the end of the program or of the bridge's connection.
  try {
    return op(ctx, args);
  } catch (const std::exception& e) {
    Logf("{} failed: {}", name, e.what());
    return Errorf("{} failed: {}", name, e.what());
  } catch (...) {
    Logf("{} failed with an unknown error", name);
    return Errorf("{} failed with an unknown error", name);
  }
}

std::string WithoutLocalFolders(std::string_view message, std::string_view projectsRoot, std::string_view home) {
  std::string out(message);
  auto trimmed = [](std::string_view folder) {
    while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
    return std::string(folder);
  };
  if (const std::string root = trimmed(projectsRoot); root.size() > 1) {
    const std::string prefix = root + "/";
    for (size_t at = out.find(prefix); at != std::string::npos; at = out.find(prefix, at)) out.erase(at, prefix.size());
  }
  if (const std::string h = trimmed(home); h.size() > 1) {
    const std::string prefix = h + "/";
    for (size_t at = out.find(prefix); at != std::string::npos; at = out.find(prefix, at + 2)) out.replace(at, h.size(), "~");
  }
  return out;
}

void Operations::SetShownFolders(std::string projectsRoot, std::string home) {
  std::lock_guard lock(mu_);
  projectsRoot_ = std::move(projectsRoot);
  home_ = std::move(home);
}

std::string Operations::FailureText(const Error& e) const {
  std::lock_guard lock(mu_);
  // Where a folder is, is what this answer tells the user: it keeps its
  // whole path (home still written "~").
  if (e.message().starts_with(platform::kNoDesktopMessage)) return WithoutLocalFolders(e.message(), "", home_);
  // So is a folder refused as not private (a cache, the package state, the
  // updates folder), with what to do about it.
  if (std::string advice = NotPrivateFolderAdvice(e); !advice.empty()) {
    return WithoutLocalFolders(e.message(), "", home_) + ". " + advice;  // the command as it runs
  }
  return WithoutLocalFolders(e.message(), projectsRoot_, home_);
}

namespace {

// Keeps a sink attached while it lives.
struct Attachment {
  std::shared_ptr<EventSink> sink;
};

}  // namespace

std::shared_ptr<void> Events::Attach(std::shared_ptr<EventSink> sink) {
  auto handle = std::make_shared<Attachment>(Attachment{std::move(sink)});
  std::lock_guard lock(mu_);
  sinks_.push_back(std::shared_ptr<EventSink>(handle, handle->sink.get()));
  return handle;
}

void Events::Emit(std::string_view name, const Json& payload) {
  std::vector<std::shared_ptr<EventSink>> live;
  {
    std::lock_guard lock(mu_);
    std::erase_if(sinks_, [](const std::weak_ptr<EventSink>& w) { return w.expired(); });
    for (const auto& w : sinks_) {
      if (auto s = w.lock()) live.push_back(std::move(s));
    }
  }
  for (const auto& sink : live) sink->Emit(name, payload);
}

}  // namespace tavrel::app

namespace tavrel::app::bind {

void Unavailable(Operations& ops, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    ops.Add(std::string(name), [name = std::string(name)](const Context&, const Json&) -> Result<Json> {
      return Errorf("{} is not available in this build yet", name);
    });
  }
}

std::string LastElement(std::string p, bool backslashes) {
  if (backslashes) std::replace(p.begin(), p.end(), '\\', '/');
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace tavrel::app::bind
