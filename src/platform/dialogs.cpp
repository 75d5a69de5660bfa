/*
 * Reduces the four kinds of dialog to one virtual call, Show: each helper fills in a DialogRequest
 * and all but OpenFiles cut the answer down to a single path. Being cancelled travels as an empty
 * result and never as an error, in the headless and the scripted form alike. The scripted form
 * keeps its queue of answers and its record of requests under one mutex.
 */
#include "platform/dialogs.h"

#include "base/log.h"

namespace tavrel::platform {

// The switch has no default, so a compiler that warns about unhandled enum values points here when
// a kind is added. The last return serves only values outside the enum.
std::string_view DialogKindName(DialogKind kind) {
  switch (kind) {
    case DialogKind::OpenFile:
      return "openFile";
    case DialogKind::OpenFiles:
      return "openFiles";
    case DialogKind::SaveFile:
      return "saveFile";
    case DialogKind::ChooseFolder:
      return "chooseFolder";
  }
  return "openFile";
}

Json ToJson(const DialogRequest& r) {
  Json filters = Json::array();
  for (const FileFilter& f : r.Filters) {
    Json one = Json::object();
    one["name"] = f.Name;
    one["pattern"] = f.Pattern;
    filters.push_back(std::move(one));
  }
  Json j = Json::object();
  j["kind"] = std::string(DialogKindName(r.Kind));
  j["title"] = r.Title;
  j["defaultName"] = r.DefaultName;
  j["filters"] = std::move(filters);
  return j;
}

namespace {

// An error passes through, an empty list becomes "", and otherwise the first path wins: {"/a",
// "/b"} gives "/a".
Result<std::string> firstPath(Result<std::vector<std::string>> paths) {
  if (!paths) return paths.error();
  if (paths->empty()) return std::string();
  return paths->front();
}

}  // namespace

Result<std::string> Dialogs::OpenFile(const Context& ctx, std::string title, std::vector<FileFilter> filters) {
  // The braces follow the field order of DialogRequest: kind, title, default name, filters.
  return firstPath(Show(ctx, {DialogKind::OpenFile, std::move(title), "", std::move(filters)}));
}

Result<std::vector<std::string>> Dialogs::OpenFiles(const Context& ctx, std::string title,
                                                    std::vector<FileFilter> filters) {
  return Show(ctx, {DialogKind::OpenFiles, std::move(title), "", std::move(filters)});
}

Result<std::string> Dialogs::SaveFile(const Context& ctx, std::string title, std::string defaultName,
                                      std::vector<FileFilter> filters) {
  return firstPath(Show(ctx, {DialogKind::SaveFile, std::move(title), std::move(defaultName), std::move(filters)}));
}

Result<std::string> Dialogs::ChooseFolder(const Context& ctx, std::string title) {
  return firstPath(Show(ctx, {DialogKind::ChooseFolder, std::move(title), "", {}}));
}

Result<std::vector<std::string>> HeadlessDialogs::Show(const Context&, const DialogRequest& request) {
  Logf("Tavrel has no display for the dialog \"{}\", so it counts as cancelled", request.Title);
  return std::vector<std::string>{};
}

// The first member found in the order "paths", "path", "error", "cancel" decides and the others
// are ignored: {"paths": ["/a"], "error": "x"} chooses /a.
Result<ScriptedAnswer> ParseScriptedAnswer(const Json& j) {
  if (!j.is_object()) return Error("a dialog answer is a JSON object");
  ScriptedAnswer a;
  if (const Json* paths = FindMember(j, "paths")) {
    TAVREL_TRY(DecodeValue(*paths, a.Paths, "paths"));
  } else if (const Json* path = FindMember(j, "path")) {
    std::string one;
    TAVREL_TRY(DecodeValue(*path, one, "path"));
    if (!one.empty()) a.Paths.push_back(std::move(one));
  } else if (const Json* error = FindMember(j, "error")) {
    TAVREL_TRY(DecodeValue(*error, a.Error, "error"));
    // Show tells an error from a choice by its text not being empty, so an empty one would pass
    // for a cancelled dialog.
    if (a.Error.empty()) return Error("a dialog answer's error is not empty");
  } else if (const Json* cancel = FindMember(j, "cancel"); cancel == nullptr || *cancel != true) {
    return Error(R"(a dialog answer holds "paths", "path", "error" or "cancel": true)");
  }
  return a;
}

void ScriptedDialogs::Push(ScriptedAnswer answer) {
  std::lock_guard lock(mu_);
  answers_.push_back(std::move(answer));
}

Result<std::vector<std::string>> ScriptedDialogs::Show(const Context&, const DialogRequest& request) {
  // One lock covers both the record and the answer, so with several threads the requests stand in
  // shown_ in the order they took their answers.
  std::lock_guard lock(mu_);
  shown_.push_back(request);
  if (answers_.empty()) return std::vector<std::string>{};
  ScriptedAnswer a = std::move(answers_.front());
  answers_.pop_front();
  // An answer that holds both an error and paths counts as the error.
  if (!a.Error.empty()) return Error(a.Error);
  return a.Paths;
}

std::vector<DialogRequest> ScriptedDialogs::Shown() const {
  std::lock_guard lock(mu_);
  return shown_;
}

size_t ScriptedDialogs::Queued() const {
  std::lock_guard lock(mu_);
  return answers_.size();
}

}  // namespace tavrel::platform
