// A project's preview objects and the files its captured states kept, read
// from the project's working folder.
#include "service/service_state.h"

namespace tavrel::service {

Result<std::vector<session::PreviewObject>> Service::ProjectPreviewObjects(const std::string& projectID) const {
  TAVREL_ASSIGN_OR_RETURN(project::Project p, s_->projects_.Get(projectID));
  return session::PreviewObjects(p.WorkingDir);
}

// Opens one of them read-only; a name that is not one wraps
// session::ErrNotPreviewObject().
Result<UniqueFd> Service::OpenProjectPreviewObject(const std::string& projectID, const std::string& name) const {
  TAVREL_ASSIGN_OR_RETURN(project::Project p, s_->projects_.Get(projectID));
  return session::OpenPreviewObject(p.WorkingDir, name);
}

// Copies an output file a captured state of the project kept to `target`.
Result<std::string> Service::ExportProjectCaptureFile(const Context& ctx, const std::string& projectID,
                                                      const std::string& captureID, const std::string& filePath,
                                                      const std::string& target) const {
  TAVREL_ASSIGN_OR_RETURN(project::Project p, s_->projects_.Get(projectID));
  return session::ExportProjectCaptureFile(ctx, p.WorkingDir, captureID, filePath, target,
                                           [this](const std::string& to) { return s_->projects_.CheckHostTarget(to); });
}

}  // namespace tavrel::service
