// Operations of the settings, the welcome, the account and AI, updates and
// notices, and the window itself.
#include "app/app.h"
#include "app/bindings.h"

namespace tavrel::app {

void bindSettingsOperations(App& app) {
  Operations& ops = app.operations();
  service::Service* s = &app.service();
  App* a = &app;
  using Str = std::string;

  bind::Op<>(ops, "GetSettings", [s](const Context&) { return s->Settings(); });
  bind::Op<settings::Settings>(ops, "SaveSettings",
                               [s](const Context&, const settings::Settings& in) { return s->SaveSettings(in); });
  bind::Op<>(ops, "ChooseCatalogFile", [a](const Context& ctx) {
    return a->dialogs()->OpenFile(ctx, "Choose Tavrel catalog", {{"Tavrel catalog JSON (*.json)", "*.json"}});
  });
  bind::Op<>(ops, "GetWelcomeDialog", [s](const Context& ctx) { return s->WelcomeDialog(ctx); });
  bind::Op<bool>(ops, "AnswerWelcome", [s](const Context&, bool share) { return s->AnswerWelcome(share); });

  bind::Op<>(ops, "AppVersion", [a](const Context&) { return a->AppVersion(); });
  bind::Op<Str, Str, Str>(ops, "ReportWindowError",
                          [a](const Context&, const Str& kind, const Str& message, const Str& detail) {
                            return a->ReportWindowError(kind, message, detail);
                          });
  bind::Op<Str>(ops, "OpenURL", [a](const Context&, const Str& address) { a->OpenURL(address); });
  bind::Op<std::vector<OpenTab>>(ops, "SetOpenTabs",
                                 [a](const Context&, const std::vector<OpenTab>& tabs) { a->SetOpenTabs(tabs); });

  bind::Op<>(ops, "CheckAgentConnection", [s](const Context& ctx) { return s->CheckAgentConnection(ctx); });
  bind::Op<service::TavrelRemoteAccess>(ops, "ConfigureTavrelRemoteAccess",
                                        [s](const Context& ctx, const service::TavrelRemoteAccess& access) {
                                          return s->ConfigureTavrelRemoteAccess(ctx, access);
                                        });
  bind::Op<>(ops, "PrepareOfflineTavrelAI", [s](const Context& ctx) { return s->PrepareOfflineTavrelAI(ctx); });
  bind::Op<>(ops, "ClearTavrelRemoteAccess", [s](const Context& ctx) { return s->ClearTavrelRemoteAccess(ctx); });
  bind::Op<>(ops, "TavrelRemoteStatus", [s](const Context&) { return s->TavrelRemoteStatus(); });
  bind::Op<>(ops, "AIServiceNotice", [s](const Context&) { return s->AIServiceNotice(); });

  bind::Unavailable(ops, {"MediaUnits",
                          "RavekAccountStatus", "RavekAccountIDToken", "SignInRavekAccount",
                          "CancelRavekAccountSignIn", "SignOutRavekAccount", "CheckForAppUpdate",
                          "PrepareAppUpdate", "InstallAppUpdate", "OpenWindowsOnARMDownload", "CheckNotices"});
}

}  // namespace tavrel::app
