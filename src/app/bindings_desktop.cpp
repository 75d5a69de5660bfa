// Files opened from the desktop: the page takes the waiting ones and each
// is opened in an app.
#include "app/app.h"
#include "app/bindings.h"
#include "base/path.h"
#include "orchestration/desktop_documents.h"

namespace tavrel::app {

void bindDesktopOperations(App& app) {
  App* a = &app;
  // One result per waiting file, in the queue's order; a file that cannot
  // be opened fails only its own result.
  bind::Op<service::DesktopPlacingApps>(
      app.operations(), "TakeDesktopOpens", [a](const Context& ctx, const service::DesktopPlacingApps& placing) {
        Json results = Json::array();
        for (const std::string& file : a->desktop().take()) {
          Json r = Json::object();
          r["name"] = path::Base(file);
          if (auto opened = a->service().OpenDesktopDocument(ctx, file, placing)) {
            r["open"] = service::ToJson(*opened);
          } else {
            r["error"] = opened.error().message();
            if (Is(opened.error(), service::ErrNoDesktopApp())) r["unsupported"] = true;
          }
          results.push_back(std::move(r));
        }
        return results;
      });
}

}  // namespace tavrel::app
