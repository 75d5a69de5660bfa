// Operations of the application state, the catalog, the runtime and the
// app packages.
#include "app/app.h"
#include "app/bindings.h"
#include "runtime/runtime_resources.h"

namespace tavrel::app {

void bindStateOperations(App& app) {
  Operations& ops = app.operations();
  service::Service* s = &app.service();
  using Str = std::string;

  bind::Op<>(ops, "GetAppState", [s](const Context& ctx) { return s->AppState(ctx); });
  bind::Op<>(ops, "ListCatalog", [s](const Context&) { return s->Catalog().Capsules; });
  bind::Op<Str>(ops, "GetRuntimeStatus", [s](const Context& ctx, const Str& id) { return s->RuntimeStatus(ctx, id); });
  bind::Op<>(ops, "GetRuntimeResources", [](const Context&) { return runtime::RuntimeResources{}; });
  bind::Op<Str, Str>(ops, "SetupRuntime", [s](const Context& ctx, const Str& id, const Str& provider) {
    return s->SetupRuntime(ctx, id, provider);
  });
  bind::Op<Str>(ops, "EnableRuntimePrerequisite",
                [s](const Context& ctx, const Str& id) { return s->EnableRuntimePrerequisite(ctx, id); });
  bind::Op<Str>(ops, "DeclineRuntimePrerequisite",
                [s](const Context& ctx, const Str& id) { return s->DeclineRuntimePrerequisite(ctx, id); });
  bind::Op<>(ops, "RestartForRuntimePrerequisite",
             [s](const Context& ctx) { return s->RestartForRuntimePrerequisite(ctx); });
  bind::Op<Str>(ops, "StopRuntimeSetup", [s](const Context&, const Str& id) { s->StopRuntimeSetup(id); });
  bind::Op<Str, Str>(ops, "GetCapsuleStatus", [s](const Context& ctx, const Str& id, const Str& provider) {
    return s->CapsuleStatus(ctx, id, provider);
  });
  bind::Op<Str, Str>(ops, "PullCapsule", [s](const Context& ctx, const Str& id, const Str& provider) {
    return s->PullCapsule(ctx, id, provider);
  });
  bind::Op<Str, Str>(ops, "RemoveCapsule", [s](const Context& ctx, const Str& id, const Str& provider) {
    return s->RemoveCapsule(ctx, id, provider);
  });
  bind::Op<Str>(ops, "StopDownload", [s](const Context&, const Str& id) { return s->StopDownload(id); });
  bind::Op<Str, Str>(ops, "RememberedVersionInstalled", [s](const Context& ctx, const Str& id, const Str& provider) {
    return s->RememberedVersionInstalled(ctx, id, provider);
  });
  bind::Op<>(ops, "KeptApps", [s](const Context&) { return s->KeptApps(); });
  bind::Op<>(ops, "WaitingApps", [s](const Context&) { return s->WaitingApps(); });
  bind::Op<Str>(ops, "ChooseApp", [s](const Context&, const Str& id) { return s->ChooseApp(id); });
  bind::Op<std::optional<std::vector<Str>>>(
      ops, "ChooseApps",
      [s](const Context&, const std::optional<std::vector<Str>>& ids) { return s->ChooseApps(ids); });
  bind::Op<>(ops, "RefreshRemoteCatalog", [s](const Context& ctx) { return s->RefreshRemoteCatalog(ctx); });
}

}  // namespace tavrel::app
