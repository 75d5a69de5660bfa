// Native file dialogs owned by the window: open one file, open several,
// save a file, choose a folder. An empty answer means the user cancelled.
//
// Implementations: the window's own dialogs where a display is; the
// headless one, which always answers cancelled; and the scripted one for
// tests, which hands out answers queued in advance and keeps what each
// dialog asked for.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace tavrel::platform {

enum class DialogKind { OpenFile, OpenFiles, SaveFile, ChooseFolder };

// "openFile", "openFiles", "saveFile", "chooseFolder".
std::string_view DialogKindName(DialogKind kind);

struct FileFilter {
  std::string Name;     // "Tavrel project archives (*.zip)"
  std::string Pattern;  // "*.zip"
  bool operator==(const FileFilter&) const = default;
};

struct DialogRequest {
  DialogKind Kind = DialogKind::OpenFile;
  std::string Title;
  std::string DefaultName;  // save dialogs only
  std::vector<FileFilter> Filters;
  bool operator==(const DialogRequest&) const = default;
};

// {"kind", "title", "defaultName", "filters": [{"name", "pattern"}]}.
Json ToJson(const DialogRequest& r);

class Dialogs {
 public:
  virtual ~Dialogs() = default;

  // Shows the dialog and waits for it. The chosen paths (one, except for
  // OpenFiles); none when the user cancelled.
  virtual Result<std::vector<std::string>> Show(const Context& ctx, const DialogRequest& request) = 0;

  // The first chosen path, or "" when cancelled.
  Result<std::string> OpenFile(const Context& ctx, std::string title, std::vector<FileFilter> filters = {});
  Result<std::vector<std::string>> OpenFiles(const Context& ctx, std::string title,
                                             std::vector<FileFilter> filters = {});
  Result<std::string> SaveFile(const Context& ctx, std::string title, std::string defaultName,
                               std::vector<FileFilter> filters = {});
  Result<std::string> ChooseFolder(const Context& ctx, std::string title);
};

// Every dialog is cancelled: the computer has no display to show it on.
class HeadlessDialogs final : public Dialogs {
 public:
  Result<std::vector<std::string>> Show(const Context& ctx, const DialogRequest& request) override;
};

// One queued answer: the paths to choose (none: cancel) or an error text.
struct ScriptedAnswer {
  std::vector<std::string> Paths;
  std::string Error;
};

// Reads {"paths": [...]}, {"path": "..."}, {"cancel": true} or
// {"error": "..."}; anything else is refused.
Result<ScriptedAnswer> ParseScriptedAnswer(const Json& j);

// Answers dialogs in the order the answers were queued; with none queued a
// dialog is cancelled. Safe to use from any thread.
class ScriptedDialogs final : public Dialogs {
 public:
  void Push(ScriptedAnswer answer);
  Result<std::vector<std::string>> Show(const Context& ctx, const DialogRequest& request) override;

  // The dialogs shown so far, in order.
  std::vector<DialogRequest> Shown() const;
  size_t Queued() const;

 private:
  mutable std::mutex mu_;
  std::deque<ScriptedAnswer> answers_;
  std::vector<DialogRequest> shown_;
};

}  // namespace tavrel::platform
