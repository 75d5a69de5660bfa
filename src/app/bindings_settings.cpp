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
  bind::Op<>(ops, "MaximiseWindow", [a](const Context&) { a->maximiseWindow(); });
  bind::Op<Str>(ops, "OpenURL", [a](const Context&, const Str& address) { a->OpenURL(address); });
  bind::Op<std::vector<OpenTab>>(ops, "SetOpenTabs",
                                 [a](const Context&, const std::vector<OpenTab>& tabs) { a->SetOpenTabs(tabs); });

  // The Brannoc account. A sign-in runs under the shell's own context, so
  // that it outlives the call that started it only as long as the window.
  bind::Op<Str>(ops, "RavekAccountStatus", [s](const Context&, const Str& projectID) {
    return s->RavekAccountStatus(projectID);
  });
  bind::Op<Str, Str>(ops, "RavekAccountIDToken", [s](const Context& ctx, const Str& projectID, const Str& apiKey) {
    return s->RavekAccountIDToken(ctx, projectID, apiKey);
  });
  bind::Op<ravekaccount::RavekAccountSignIn>(
      ops, "SignInRavekAccount", [s, a](const Context&, const ravekaccount::RavekAccountSignIn& in) {
        // The browser is handed the address and the sign-in waits for its
        // callback; an opener failure is the opener's to report.
        ravekaccount::PageOpener open = [a](const std::string& address) -> Status {
          a->OpenURL(address);
          return OK();
        };
        return s->SignInRavekAccount(a->context(), std::move(open), in);
      });
  bind::Op<>(ops, "CancelRavekAccountSignIn", [s](const Context&) { s->CancelRavekAccountSignIn(); });
  bind::Op<Str>(ops, "SignOutRavekAccount",
                [s](const Context&, const Str& projectID) { return s->SignOutRavekAccount(projectID); });
  bind::Op<>(ops, "MediaUnits", [s](const Context& ctx) { return s->MediaUnits(ctx); });

  // Remote access and the AI.
  bind::Op<>(ops, "CheckAgentConnection", [s](const Context& ctx) { return s->CheckAgentConnection(ctx); });
  bind::Op<service::TavrelRemoteAccess>(ops, "ConfigureTavrelRemoteAccess",
                                        [s](const Context& ctx, const service::TavrelRemoteAccess& access) {
                                          return s->ConfigureTavrelRemoteAccess(ctx, access);
                                        });
  bind::Op<>(ops, "PrepareOfflineTavrelAI", [s](const Context& ctx) { return s->PrepareOfflineTavrelAI(ctx); });
  bind::Op<>(ops, "ClearTavrelRemoteAccess", [s](const Context& ctx) { return s->ClearTavrelRemoteAccess(ctx); });
  bind::Op<>(ops, "TavrelRemoteStatus", [s](const Context&) { return s->TavrelRemoteStatus(); });
  bind::Op<>(ops, "AIServiceNotice", [s](const Context&) { return s->AIServiceNotice(); });

  // Updates and notices.
  bind::Op<>(ops, "CheckForAppUpdate",
             [s, a](const Context& ctx) { return s->CheckForAppUpdate(ctx, a->AppVersion()); });
  bind::Op<>(ops, "PrepareAppUpdate", [s](const Context& ctx) { return s->PrepareAppUpdate(ctx); });
  bind::Op<>(ops, "InstallAppUpdate", [s, a](const Context&) -> Status {
    TAVREL_TRY(s->InstallAppUpdate());
    a->quit();  // the install helper waits for this process to end
    return OK();
  });
  bind::Op<>(ops, "OpenWindowsOnARMDownload", [s, a](const Context&) -> Status {
    Result<std::string> address = s->WindowsOnARMDownloadURL();
    if (!address) return Wrap(address.error(), "find Tavrel's Windows on ARM download");
    a->OpenURL(*address);
    return OK();
  });
  bind::Op<>(ops, "CheckNotices", [s, a](const Context& ctx) { return s->CheckNotices(ctx, a->AppVersion()); });
}

}  // namespace tavrel::app
