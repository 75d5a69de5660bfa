// Project creation from files, templates, prompts or nothing; forks; file
// imports; and the naming and cleaning routines they share.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fs.h"
#include "base/text.h"
#include "project/internal.h"
#include "project/store.h"

namespace tavrel::project {

// ---- names, prompts and templates ----

std::string cleanPrompt(std::string_view text) { return TrimSpace(ReplaceAll(text, "\r\n", "\n")); }

Result<std::string> cleanTemplateID(std::string_view text) {
  std::string id = TrimSpace(text);
  if (id.empty()) return id;
  if (safeTraceID(id) != id) {
    return Errorf("template id must use only letters, numbers, dots, dashes, or underscores: {}", id);
  }
  return id;
}

std::string templateTitle(std::string_view templateID) {
  std::vector<std::string> words;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    std::string w = ToLowerASCII(word);
    w[0] = ToUpperASCII(w.substr(0, 1))[0];
    words.push_back(std::move(w));
    word.clear();
  };
  for (char c : templateID) {
    if (c == '-' || c == '_' || c == '.') {
      flush();
    } else {
      word += c;
    }
  }
  flush();
  if (words.empty()) return "Tavrel Template";
  return JoinStrings(words, " ");
}

std::string safeTemplateFileStem(std::string_view templateID) {
  std::string stem = ReplaceAll(safeTraceID(templateID), ".", "-");
  return stem.empty() ? "tavrel-template" : stem;
}

std::pair<std::string, std::string> templateStarterFor(std::string_view capsuleID,
                                                       std::string_view templateID) {
  const std::string title = templateTitle(templateID);
  const std::string stem = safeTemplateFileStem(templateID);
  if (capsuleID == "data-tavrel") {
    return {stem + ".csv",
            fmt::format("Section,Item,Owner,Status,Notes\n"
                        "Plan,{} kickoff,,Draft,Replace rows with project data\n"
                        "Budget,Initial allocation,,Open,Add amounts and formulas in Data Tavrel\n"
                        "Review,Approval,,Pending,Track decisions here\n",
                        title)};
  }
  if (capsuleID == "image-tavrel" || capsuleID == "paint-tavrel" || capsuleID == "vector-tavrel" ||
      capsuleID == "diagram-tavrel") {
    return {stem + ".svg",
            fmt::format(
                "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1200\" height=\"800\" viewBox=\"0 0 "
                "1200 800\">\n"
                "  <rect width=\"1200\" height=\"800\" fill=\"#f7fafc\"/>\n"
                "  <rect x=\"80\" y=\"80\" width=\"1040\" height=\"640\" rx=\"24\" fill=\"#ffffff\" "
                "stroke=\"#1f7a5c\" stroke-width=\"8\"/>\n"
                "  <text x=\"120\" y=\"180\" fill=\"#1d2430\" font-family=\"Arial, sans-serif\" "
                "font-size=\"54\" font-weight=\"700\">{}</text>\n"
                "  <text x=\"120\" y=\"250\" fill=\"#526173\" font-family=\"Arial, sans-serif\" "
                "font-size=\"28\">Tavrel template starter</text>\n"
                "  <circle cx=\"960\" cy=\"540\" r=\"94\" fill=\"#1f7a5c\"/>\n"
                "  <rect x=\"120\" y=\"330\" width=\"520\" height=\"36\" fill=\"#d9e0e8\"/>\n"
                "  <rect x=\"120\" y=\"400\" width=\"420\" height=\"36\" fill=\"#d9e0e8\"/>\n"
                "  <rect x=\"120\" y=\"470\" width=\"470\" height=\"36\" fill=\"#d9e0e8\"/>\n"
                "</svg>\n",
                EscapeMarkup(title))};
  }
  if (capsuleID == "three-d-tavrel") {
    return {stem + ".obj", fmt::format("# {}\n"
                                       "o Tavrel_Template_Block\n"
                                       "v -1 -1 0\n"
                                       "v 1 -1 0\n"
                                       "v 1 1 0\n"
                                       "v -1 1 0\n"
                                       "f 1 2 3 4\n",
                                       title)};
  }
  return {stem + ".txt", fmt::format("{}\n"
                                     "\n"
                                     "Purpose\n"
                                     "- Replace this starter with the durable source for the project.\n"
                                     "\n"
                                     "Checklist\n"
                                     "- Define the audience.\n"
                                     "- Add source material.\n"
                                     "- Save checkpoints as the work evolves.\n",
                                     title)};
}

std::string templateManifestBody(std::string_view templateID, std::string_view starterName,
                                 const Project& p) {
  return fmt::format(
      "# Tavrel Template\n\nTemplate: {}\nTemplate ID: {}\nCapsule: {}\nCreation Intent: {}\n"
      "Starter File: {}\n",
      templateTitle(templateID), templateID, p.CapsuleID, p.CreationIntent, starterName);
}

namespace {

// Writes the same bytes into the source and the working area; gives the
// working copy's path.
Result<std::string> writeToBothAreas(const Project& p, const std::string& name,
                                     std::string_view data) {
  TAVREL_TRY(writePlainFile(JoinPath(p.SourceDir, name), data));
  std::string working = JoinPath(p.WorkingDir, name);
  TAVREL_TRY(writePlainFile(working, data));
  return working;
}

}  // namespace

Result<std::string> writeTemplateStarterFiles(std::string_view templateID, const Project& p) {
  TAVREL_ASSIGN_OR_RETURN(std::string id, cleanTemplateID(templateID));
  auto [name, content] = templateStarterFor(p.CapsuleID, id);
  TAVREL_ASSIGN_OR_RETURN(std::string starter, writeToBothAreas(p, name, content));
  TAVREL_TRY(writeToBothAreas(p, "tavrel-template.md", templateManifestBody(id, name, p)));
  return starter;
}

Result<std::string> writePromptIntentFile(std::string_view prompt, const Project& p) {
  return writeToBothAreas(p, "tavrel-intent.md",
                          fmt::format("# Tavrel Intent\n\n{}\n", TrimSpace(prompt)));
}

std::string defaultProjectName(const CreateRequest& req) {
  if (!req.SourceFilePath.empty()) {
    std::string base = PathPolicy::Host().Base(req.SourceFilePath);
    const size_t dot = base.find_last_of('.');
    return dot == std::string::npos ? base : base.substr(0, dot);
  }
  const std::string prompt = cleanPrompt(req.Prompt);
  if (!prompt.empty()) {
    auto words = Fields(prompt);
    if (words.size() > 6) words.resize(6);
    return JoinStrings(words, " ");
  }
  auto templateID = cleanTemplateID(req.TemplateID);
  if (templateID.ok() && !templateID->empty()) return templateTitle(*templateID);
  if (!req.CapsuleID.empty()) return req.CapsuleID + " project";
  return "Untitled project";
}

// ---- routing and package provenance ----

std::optional<CapsuleRouting> cleanCapsuleRouting(const std::optional<CapsuleRouting>& r) {
  if (!r) return std::nullopt;
  CapsuleRouting out;
  out.RequestedCapsuleID = cleanEventText(r->RequestedCapsuleID, 96);
  out.ResolvedCapsuleID = cleanEventText(r->ResolvedCapsuleID, 96);
  out.Reason = cleanEventText(r->Reason, 96);
  std::string name = TrimSpace(r->SourceFileName);
  if (!name.empty()) {
    name = PathPolicy::Host().Base(name);
    if (name == "." || name == "\\" || name == "/") name.clear();
  }
  out.SourceFileName = cleanEventText(name, 180);
  for (const auto& id : r->CandidateCapsuleIDs) {
    if (out.CandidateCapsuleIDs.size() >= 8) break;
    std::string c = cleanEventText(id, 96);
    if (c.empty()) continue;
    if (std::find(out.CandidateCapsuleIDs.begin(), out.CandidateCapsuleIDs.end(), c) !=
        out.CandidateCapsuleIDs.end()) {
      continue;
    }
    out.CandidateCapsuleIDs.push_back(std::move(c));
  }
  if (out.RequestedCapsuleID.empty() && out.ResolvedCapsuleID.empty() && out.Reason.empty() &&
      out.SourceFileName.empty() && out.CandidateCapsuleIDs.empty()) {
    return std::nullopt;
  }
  return out;
}

std::optional<CapsulePackage> cleanCapsulePackage(const std::optional<CapsulePackage>& p) {
  if (!p) return std::nullopt;
  CapsulePackage out;
  out.CapsuleID = cleanEventText(p->CapsuleID, 96);
  out.Provider = cleanEventText(p->Provider, 96);
  out.Image = cleanEventText(p->Image, 512);
  out.State = cleanEventText(p->State, 64);
  out.Available = p->Available;
  out.CatalogVersion = cleanEventText(p->CatalogVersion, 96);
  out.CatalogChannel = cleanEventText(p->CatalogChannel, 64);
  out.CatalogDigest = cleanEventText(p->CatalogDigest, 180);
  out.Digest = cleanEventText(p->Digest, 180);
  out.RepoDigest = cleanEventText(p->RepoDigest, 512);
  out.ImageID = cleanEventText(p->ImageID, 180);
  out.SizeBytes = p->SizeBytes < 0 ? 0 : p->SizeBytes;
  out.OS = cleanEventText(p->OS, 64);
  out.Architecture = cleanEventText(p->Architecture, 64);
  out.RecordedAt = p->RecordedAt;
  const bool noText = out.CapsuleID.empty() && out.Provider.empty() && out.Image.empty() &&
                      out.State.empty() && out.CatalogVersion.empty() && out.CatalogChannel.empty() &&
                      out.CatalogDigest.empty() && out.Digest.empty() && out.RepoDigest.empty() &&
                      out.ImageID.empty() && out.OS.empty() && out.Architecture.empty();
  if (noText && out.SizeBytes == 0 && out.RecordedAt.IsZero() && !out.Available) return std::nullopt;
  return out;
}

// ---- working files and moved paths ----

Result<std::string> firstWorkingFile(const std::string& workingFolder) {
  static const Error found("found");
  std::string answer;
  Status s = WalkTree(workingFolder, [&](const WalkEntry& e) -> Status {
    if (e.type == FileType::Directory) {
      if (e.rel == "session-objects" || HasPrefix(e.rel, ".")) return ErrSkipDir();
      return OK();
    }
    if (e.type != FileType::Regular) return OK();
    if (e.rel == "session-document.json" || HasPrefix(e.name, ".")) return OK();
    answer = e.path;
    return found;
  });
  if (!s.ok() && !s.error().Is(found)) return s.error();
  if (answer.empty()) return Wrapf(ErrnoError(ENOENT), "find a working file in {}", workingFolder);
  return answer;
}

std::string rewriteImportedAreaPath(const PathPolicy& policy, std::string_view path,
                                    std::string_view oldArea, std::string_view newArea) {
  const std::string p = TrimSpace(path);
  if (p.empty()) return p;
  if (!oldArea.empty()) {
    if (auto rel = relativeInside(policy, oldArea, p)) return policy.Join(newArea, *rel);
  }
  return policy.Join(newArea, policy.Base(p));
}

std::string rewriteImportedAreaPath(std::string_view path, std::string_view oldArea,
                                    std::string_view newArea) {
  return rewriteImportedAreaPath(PathPolicy::Host(), path, oldArea, newArea);
}

// ---- the operations ----

Result<Project> Store::Create(const Context& ctx, const CreateRequest& req) const {
  TAVREL_TRY(checkContext(ctx));
  std::string name = TrimSpace(req.Name);
  if (name.empty()) name = defaultProjectName(req);
  TAVREL_ASSIGN_OR_RETURN(name, uniqueProjectName(*this, name));
  TAVREL_ASSIGN_OR_RETURN(std::string id, newID("proj"));
  const Time now = Now();

  const std::string prompt = cleanPrompt(req.Prompt);
  TAVREL_ASSIGN_OR_RETURN(std::string templateID, cleanTemplateID(req.TemplateID));

  Project p;
  p.ID = id;
  p.Name = name;
  p.Origin = req.Origin;
  p.CapsuleID = req.CapsuleID;
  p.CapsuleRouting = cleanCapsuleRouting(req.CapsuleRouting);
  p.CreationIntent = req.CreationIntent;
  p.TemplateID = templateID;
  p.Prompt = prompt;
  p.OpenedFrom = req.OpenedFrom;
  p.CreatedAt = now;
  p.UpdatedAt = now;
  p = withFolders(PathPolicy::Host().Join(Root(), id), std::move(p));

  // Whatever goes wrong from here takes the new folder back with it.
  auto fill = [&]() -> Result<Project> {
    TAVREL_TRY(createDirs(p));
    if (!req.SourceFilePath.empty()) {
      TAVREL_ASSIGN_OR_RETURN(p.SourceFile, copyInto(req.SourceFilePath, p.SourceDir));
      TAVREL_ASSIGN_OR_RETURN(p.CurrentSource, copyInto(p.SourceFile, p.WorkingDir));
      if (p.Origin.empty()) p.Origin = "file";
    }
    if (!templateID.empty()) {
      if (p.CreationIntent.empty()) p.CreationIntent = "from-template";
      if (p.Origin.empty()) p.Origin = "tavrel";
      TAVREL_ASSIGN_OR_RETURN(std::string starter, writeTemplateStarterFiles(templateID, p));
      if (p.CurrentSource.empty()) p.CurrentSource = starter;
    }
    if (!prompt.empty()) {
      if (p.CreationIntent.empty()) p.CreationIntent = "prompt-first";
      TAVREL_ASSIGN_OR_RETURN(std::string intent, writePromptIntentFile(prompt, p));
      if (p.CurrentSource.empty()) p.CurrentSource = intent;
    }
    if (p.Origin.empty()) p.Origin = prompt.empty() ? "blank" : "tavrel";
    return saveRecord(*this, p);
  };
  auto saved = fill();
  if (!saved.ok()) (void)RemoveAll(p.RootDir);
  return saved;
}

Result<Project> Store::Fork(const Context& ctx, std::string_view id, const ForkRequest& req) const {
  TAVREL_TRY(checkContext(ctx));
  TAVREL_ASSIGN_OR_RETURN(Project parent, Get(id));
  TAVREL_ASSIGN_OR_RETURN(std::string newId, newID("proj"));
  const Time now = Now();

  std::string name = cleanProjectName(req.Name);
  if (name.empty()) name = cleanProjectName(parent.Name + " copy");
  TAVREL_ASSIGN_OR_RETURN(name, uniqueProjectName(*this, name));

  Project p;
  p.ID = newId;
  p.Name = name;
  p.Origin = parent.Origin.empty() ? "tavrel" : parent.Origin;
  p.CapsuleID = parent.CapsuleID;
  p.TemplateID = parent.TemplateID;
  p.CapsuleRouting = cleanCapsuleRouting(parent.CapsuleRouting);
  p.CapsulePackage = cleanCapsulePackage(parent.CapsulePackage);
  p.CreationIntent = TrimSpace(req.CreationIntent);
  if (p.CreationIntent.empty()) p.CreationIntent = "fork";
  p.ParentProjectID = parent.ID;
  p.ParentSnapshotID = safeTraceID(req.ParentSnapshotID);
  p.CreatedAt = now;
  p.UpdatedAt = now;
  p = withFolders(PathPolicy::Host().Join(Root(), newId), std::move(p));

  if (!TrimSpace(req.CapsuleID).empty()) {
    p.CapsuleID = cleanEventText(req.CapsuleID, 96);
    p.CapsuleRouting = cleanCapsuleRouting(req.CapsuleRouting);
    if (p.CapsuleID != parent.CapsuleID) p.CapsulePackage.reset();
  }

  auto fill = [&]() -> Result<Project> {
    TAVREL_TRY(createDirs(p));
    TAVREL_TRY(copySessionFolder(parent.SourceDir, p.SourceDir));
    TAVREL_TRY(copySessionFolder(parent.WorkingDir, p.WorkingDir));
    p.SourceFile = rewriteImportedAreaPath(parent.SourceFile, parent.SourceDir, p.SourceDir);
    p.CurrentSource = rewriteImportedAreaPath(parent.CurrentSource, parent.WorkingDir, p.WorkingDir);
    if (p.CurrentSource.empty()) {
      if (auto first = firstWorkingFile(p.WorkingDir); first.ok()) p.CurrentSource = *first;
    }
    if (!TrimSpace(req.CurrentSourceAreaPath).empty()) {
      TAVREL_ASSIGN_OR_RETURN(std::string chosen,
                              safeAreaPath(p.WorkingDir, req.CurrentSourceAreaPath));
      TAVREL_ASSIGN_OR_RETURN(struct stat st, Lstat(chosen));
      if (S_ISDIR(st.st_mode)) {
        return Errorf("current source cannot be a directory: {}", req.CurrentSourceAreaPath);
      }
      p.CurrentSource = chosen;
    }
    TAVREL_TRY(saveRecord(*this, p));
    return Get(newId);
  };
  auto forked = fill();
  if (!forked.ok()) (void)RemoveAll(p.RootDir);
  return forked;
}

Result<Project> Store::ImportFile(const Context& ctx, std::string_view id,
                                  const std::string& filePath) const {
  TAVREL_TRY(checkContext(ctx));
  std::vector<std::string> made;
  auto changed = Update(id, [&](Project& p) -> Result<bool> {
    TAVREL_ASSIGN_OR_RETURN(std::string sourceCopy, copyIntoUnique(filePath, p.SourceDir));
    made.push_back(sourceCopy);
    TAVREL_ASSIGN_OR_RETURN(std::string workingCopy, copyIntoUnique(sourceCopy, p.WorkingDir));
    made.push_back(workingCopy);
    if (p.SourceFile.empty()) p.SourceFile = sourceCopy;
    p.CurrentSource = workingCopy;
    if (p.Origin.empty() || p.Origin == "blank") p.Origin = "file";
    return true;
  });
  if (!changed.ok()) {
    for (const auto& f : made) ::unlink(f.c_str());
  }
  return changed;
}

}  // namespace tavrel::project
