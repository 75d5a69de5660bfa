// The bound operations: the table from operation name to handler that both
// hosts of the page (the desktop window and the browser bridge) call, and
// the sink that carries events back to the page.
//
// A handler takes the call's positional arguments as a JSON array and gives
// a JSON result or an error whose message reaches the page as the rejection.
// Each call runs on a task of its own; handlers must be safe to run at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace tavrel::app {

// "unknown operation": the name is not in the table (the bridge answers 404).
extern const Error& ErrUnknownOperation;

using Operation = std::function<Result<Json>(const Context& ctx, const Json& args)>;

class Operations {
 public:
  // Adds or replaces the handler of `name`.
  void Add(std::string name, Operation op);
  bool Has(std::string_view name) const;
  std::vector<std::string> Names() const;
  // Runs `name` with `args` (a JSON array; anything else is refused before
  // the handler runs). An unknown name gives ErrUnknownOperation; a handler
  // that throws gives "<name> failed: <what it threw>".
  Result<Json> Call(const Context& ctx, std::string_view name, const Json& args) const;

  // The folders a failure's text is shown without: `projectsRoot` (a path
  // in a project is given from the projects' folder, "proj_1/source/a.txt")
  // and `home` (shown as "~").
  void SetShownFolders(std::string projectsRoot, std::string home);
  // A failure's text as the page gets it.
  std::string FailureText(const Error& e) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Operation, std::less<>> ops_;
  std::string projectsRoot_;
  std::string home_;
};

// `message` with every path inside `projectsRoot` given from it, and
// `home` written "~".
std::string WithoutLocalFolders(std::string_view message, std::string_view projectsRoot, std::string_view home);

// Files dropped on the window reach the page as this event, with
// {"paths": [absolute paths]}.
inline constexpr std::string_view kFileDropEvent = "tavrel:file-drop";
// The browser bridge's dialogs, shown by the page.
inline constexpr std::string_view kDialogEvent = "tavrel:dialog";
inline constexpr std::string_view kDialogClosedEvent = "tavrel:dialog-closed";

// Where events for the page go. The window evaluates them in its top frame;
// the bridge sends them on its event stream.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void Emit(std::string_view name, const Json& payload) = 0;
};

// Fans events out to every attached sink (the window and a bridge may both
// be attached). Safe to use from any thread.
class Events final : public EventSink {
 public:
  // Gives a handle; the sink stays attached while the handle lives.
  std::shared_ptr<void> Attach(std::shared_ptr<EventSink> sink);
  void Emit(std::string_view name, const Json& payload) override;

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<EventSink>> sinks_;
};

}  // namespace tavrel::app
