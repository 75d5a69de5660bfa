// The preview-object route: the page reads a project's session document
// and its blobs from "/tavrel-preview-objects/<project id>/<object>",
// GET only, with the run's access token in the "X-Tavrel-Preview-Access"
// header. Both hosts of the page put it in front of the page's files.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "base/http_server.h"
#include "base/json.h"
#include "session/preview_objects.h"

namespace tavrel::app {

inline constexpr std::string_view kPreviewRoute = "/tavrel-preview-objects/";
inline constexpr std::string_view kPreviewAccessHeader = "X-Tavrel-Preview-Access";

// What the route reads through (the service).
class PreviewObjectSource {
 public:
  virtual ~PreviewObjectSource() = default;
  virtual Result<UniqueFd> OpenProjectPreviewObject(const std::string& projectID, const std::string& name) = 0;
  virtual Result<std::vector<session::PreviewObject>> ProjectPreviewObjects(const std::string& projectID) = 0;
};

// What the page needs to read a project's preview objects.
struct ProjectPreviewAccess {
  std::string ProjectID;
  std::vector<session::PreviewObject> Objects;
  std::string Route;
  std::string AccessHeader;
  std::string AccessToken;
};
// {"projectId", "objects", "route", "accessHeader", "accessToken"}.
Json ToJson(const ProjectPreviewAccess& a);

// One answer of the route: an error text, or an open file and its size.
struct PreviewAnswer {
  int Status = 200;
  std::string Text;  // the body of an error answer
  UniqueFd File;     // a 200 answer's object
  int64_t Size = 0;
  std::string ProjectID, Object;  // what a 200 answer sends
};

class PreviewObjects {
 public:
  // Makes the run's token. `token` replaces it (tests; "" turns previews
  // off for the run).
  explicit PreviewObjects(std::shared_ptr<PreviewObjectSource> source,
                          std::optional<std::string> token = std::nullopt);

  const std::string& token() const { return token_; }

  Result<ProjectPreviewAccess> access(const std::string& projectID) const;

  // Whether a request for `path` (as sent) is the route's.
  static bool Handles(std::string_view path);

  // The answer to a request: its method, its path (decoded) and its access
  // header.
  PreviewAnswer answer(std::string_view method, std::string_view decodedPath, std::string_view accessHeader) const;

  // Answers one request of the route on a loopback server.
  void serve(HttpServerRequest& req, HttpResponseWriter& w) const;

 private:
  std::shared_ptr<PreviewObjectSource> source_;
  std::string token_;
};

}  // namespace tavrel::app
