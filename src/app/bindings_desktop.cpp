// Files opened from the desktop: the page takes the waiting ones and each
// is opened in an app.
#include "app/app.h"
#include "app/bindings.h"
#include "base/path.h"

namespace tavrel::app {

namespace {

// Extension (".kra") to the capsule that places such files.
using DesktopPlacingApps = std::map<std::string, std::string>;

// The project and document opened for one file. The service's desktop
// documents are still to come; until then every file gets this error.
Result<Json> openDesktopDocument(const Context&, service::Service&, const std::string&, const DesktopPlacingApps&) {
  return Error("opening files from the desktop is not available in this build yet");
}

}  // namespace

void bindDesktopOperations(App& app) {
  App* a = &app;
  bind::Op<DesktopPlacingApps>(app.operations(), "TakeDesktopOpens",
                               [a](const Context& ctx, const DesktopPlacingApps& placing) {
                                 Json results = Json::array();
                                 for (const std::string& file : a->desktop().take()) {
                                   Json r = Json::object();
                                   r["name"] = path::Base(file);
                                   if (auto opened = openDesktopDocument(ctx, a->service(), file, placing)) {
                                     r["open"] = std::move(*opened);
                                   } else {
                                     r["error"] = opened.error().message();
                                   }
                                   results.push_back(std::move(r));
                                 }
                                 return results;
                               });
}

}  // namespace tavrel::app
