#include "service/welcome.h"

#include <system_error>
#include <thread>
#include <utility>

#include "base/http_client.h"
#include "base/log.h"
#include "base/thread.h"
#include "runtime/host_facts.h"
#include "service/service_state.h"
#include "viewercountry/viewercountry.h"

namespace tavrel::service {

Json ToJson(const WelcomeDialog& d) {
  return Json{{"show", d.show},
              {"askToShare", d.askToShare},
              {"setupDownloadBytes", d.setupDownloadBytes},
              {"setupDiskBytes", d.setupDiskBytes},
              {"freeDiskBytes", d.freeDiskBytes}};
}

namespace {

// The country question's client: a 5-second limit, and a redirect answer is
// the answer (which the rule counts as a failure).
Result<HttpResponse> countryClient(const Context& ctx, const HttpRequest& req) {
  HttpRequest own = req;
  own.timeout = kWelcomeCountryTimeout;
  own.follow_redirects = false;
  return HttpDo(ctx, own);
}

void askCountry(const std::shared_ptr<WelcomeRegion>& region, const std::string& address) {
  ScopedCancel close(region->closeDone);  // on every way out
  viewercountry::Decision d = viewercountry::AnalyticsNeedConsent(Background(), countryClient, address);
  if (d.Err) Logf("welcome: asking before sharing analytics, since {}", d.Err.message());
  region->needConsent = d.NeedConsent;
}

}  // namespace

Context Service::State::welcomeRegionAsked() {
  std::shared_ptr<WelcomeRegion> region = welcomeRegion_;
  std::call_once(region->once, [&] {
    auto [done, closeDone] = WithCancel(Background());
    region->done = done;
    region->closeDone = closeDone;
    region->asked = true;
    std::string address = svc.Settings().KovaroBootstrapURL;
    try {
      StartThread([region, address] { askCountry(region, address); }).detach();
    } catch (const std::system_error& e) {
      Logf("welcome: asking before sharing analytics, since the question could not start: {}", e.what());
      region->needConsent = true;
      region->closeDone();
    }
  });
  return region->done;
}

bool Service::State::analyticsNeedConsent(const Context& ctx) {
  Context done = welcomeRegionAsked();
  if (!done.Done()) {
    auto [waiter, stopWaiting] = WithCancel(ctx);
    auto unregister = done.AfterFunc(stopWaiting);
    waiter.WaitDone();
    unregister();
    stopWaiting();
  }
  // needConsent is written before done ends and read only after.
  return done.Done() ? welcomeRegion_->needConsent : true;
}

// At quit: waits, within `ctx`, for a country question under way (it has
// a limit of its own); returns at once when none was asked.
void Service::waitForWelcomeQuestion(const Context& ctx) {
  std::shared_ptr<WelcomeRegion> region = s_->welcomeRegion_;
  if (!region->asked) return;
  auto [waiter, stopWaiting] = WithCancel(ctx);
  auto unregister = region->done.AfterFunc(stopWaiting);
  waiter.WaitDone();
  unregister();
  stopWaiting();
}

// Started as a background task at window start: while the welcome is not
// done, starts the country question.
void Service::PrepareWelcomeDialog() {
  if (Settings().WelcomeDone) return;
  s_->welcomeRegionAsked();
}

// What the page's welcome dialog shows; the empty record once the welcome
// is done. Never fails.
service::WelcomeDialog Service::WelcomeDialog(const Context& ctx) {
  if (Settings().WelcomeDone) return {};
  runner::SetupNeeds needs = runner::FirstSetupNeeds();
  service::WelcomeDialog d;
  d.show = true;
  d.setupDownloadBytes = needs.DownloadBytes;
  d.setupDiskBytes = needs.DiskBytes;
  d.askToShare = s_->analyticsNeedConsent(ctx);
  d.freeDiskBytes = runner::FreeRuntimeDiskBytes();
  return d;
}

// Saves the user's answer (welcome done, usage reports on exactly when
// `share`) and returns the settings read again.
Result<settings::Settings> Service::AnswerWelcome(bool share) {
  settings::Settings s = Settings();
  s.WelcomeDone = true;
  s.UsageReportsOff = !share;
  TAVREL_TRY(SaveSettings(s));
  return Settings();
}

}  // namespace tavrel::service
