// Remote access operations of the service: configuring and clearing the
// user's access, the offline bridge, the remote status and the refresh of
// the Worker's release catalog.
#include "remote/remote_access.h"

#include <stdlib.h>

#include <chrono>
#include <mutex>
#include <utility>

#include "base/json_record.h"
#include "base/log.h"
#include "base/text.h"
#include "base/url.h"
#include "releasecatalog/cache.h"
#include "runtime/registry_access.h"
#include "service/internal.h"

namespace tavrel::service {

namespace {

using namespace std::chrono_literals;

// The longest a dropped bridge may take to close before closeBridge stops waiting.
constexpr auto kBridgeCloseGrace = 2s;

// The error carries the status the page is answered with.
template <typename T>
Error withAnswer(const Error& err, T answer) {
  // The message stays that of err, which is also kept as the cause, so callers can still test for
  // it.
  return Error::WithPayload(err.message(), std::move(answer), err);
}

// A bridge closed on a fresh context, its error dropped.
void closeBridge(const std::shared_ptr<agentbridge::Bridge>& bridge) {
  if (!bridge) return;
  // The caller's context may already be cancelled, which would cut the close short, so the time
  // limit hangs on a background context.
  auto [ctx, cancel] = WithTimeout(Background(), kBridgeCloseGrace);
  ScopedCancel guard(cancel);
  (void)bridge->Close(ctx);
}

// Both sides must be in the converted form to compare equal. ensureAgentBridge passes a URL that
// is already converted, so converting twice has to give the same result as once.
bool serves(const agentbridge::Bridge& bridge, const std::string& workerURL) {
  return bridge.WorkerURL() == bridgeWorkerURL(workerURL);
}

}  // namespace

// ---- Service ----

Service::~Service() {
  // The home screen's background reads use the runners and the catalog.
  s_->statuses_->stop();
  s_->endPrestarts();
  // The bridge's request callback uses the State behind s_, so the bridge must be closed before
  // the delete below.
  closeBridge(s_->takeAgentBridge());
  delete s_;
}

// ---- Brannoc account (remote/ravek_account.h tells what each does) ----

Result<ravekaccount::Status> Service::RavekAccountStatus(const std::string& projectID) {
  return s_->ravekAccount_.StatusOf(projectID);
}

Result<std::string> Service::RavekAccountIDToken(const Context& ctx, const std::string& projectID,
                                                 const std::string& apiKey) {
  return s_->ravekAccount_.IDToken(ctx, projectID, apiKey);
}

Result<ravekaccount::Status> Service::SignInRavekAccount(const Context& ctx, ravekaccount::PageOpener open,
                                                         const ravekaccount::RavekAccountSignIn& in) {
  return s_->ravekAccount_.SignIn(ctx, std::move(open), in);
}

void Service::CancelRavekAccountSignIn() { s_->ravekAccount_.CancelSignIn(); }

Status Service::SignOutRavekAccount(const std::string& projectID) { return s_->ravekAccount_.SignOut(projectID); }

// The returned pointer keeps the bridge alive for the caller even if it is replaced or taken right
// after the lock is released.
std::shared_ptr<agentbridge::Bridge> Service::State::agentBridgeSnapshot() const {
  std::lock_guard lock(mu_);
  return agentBridge_;
}

// Starts from the least ready state and moves up as each condition holds: settings present, a
// bridge running, that bridge serving the same Worker, and then the bridge's own state. Each early
// return leaves the state reached so far.
TavrelRemoteConnectionStatus Service::State::tavrelRemoteStatusForSettings(const settings::Settings& s) const {
  TavrelRemoteConnectionStatus st;
  st.Configured = tavrelRemoteConfigured(s);
  st.WorkerURL = TrimSpace(s.TavrelWorkerURL);
  st.State = kRemoteUnconfigured;
  st.UserMessage = "Tavrel remote AI is not configured.";
  if (!st.Configured) return st;
  st.State = kRemoteAuthRequired;
  st.UserMessage = "Tavrel remote AI is configured; sign in is required before capsules can use it.";
  std::shared_ptr<agentbridge::Bridge> bridge;
  std::string upstreamError;
  {
    // The bridge and its route error are copied under one lock so they belong together, and the
    // bridge is then questioned without holding mu_.
    std::lock_guard lock(mu_);
    bridge = agentBridge_;
    upstreamError = agentUpstreamError_;
  }
  if (!bridge) return st;
  // A bridge started for a previous Worker URL is reported as stale, without its addresses, so
  // nobody is pointed to it.
  if (!serves(*bridge, s.TavrelWorkerURL)) {
    st.State = kRemoteStale;
    st.UserMessage = "Tavrel remote AI settings changed; sign in again before capsules can use it.";
    return st;
  }
  st.BridgeBaseURL = bridge->LocalBaseURL();
  st.Diagnostics["capsuleBaseUrl"] = bridge->CapsuleBaseURL("");
  if (!upstreamError.empty()) st.Diagnostics["upstreamRouteError"] = upstreamError;
  if (bridge->Ready()) {
    st.Ready = true;
    st.State = kRemoteReady;
    st.UserMessage = "Tavrel remote AI bridge is ready.";
  } else if (bridge->Awaiting()) {
    st.State = kRemoteOffline;
    st.UserMessage = "Tavrel AI is off until Tavrel reaches its server; apps opened offline get it back then.";
  } else {
    st.State = kRemoteError;
    st.UserMessage = "Tavrel remote AI bridge is not ready.";
  }
  return st;
}

TavrelRemoteConnectionStatus Service::TavrelRemoteStatus() const {
  return s_->tavrelRemoteStatusForSettings(Settings());
}

// Leaves a bridge that serves the given Worker in place, or replaces it with a new one. With
// awaiting set, credentials are ignored and a fitting bridge isn't touched. Without it, a fitting
// bridge gets the new credentials and keeps running.
Status Service::State::ensureAgentBridge(const Context& ctx, const std::string& workerURL, bool awaiting,
                                         const agentbridge::Credentials& credentials) {
  const std::string url = bridgeWorkerURL(workerURL);
  // Checked before anything changes, so a refused URL leaves the current bridge running.
  TAVREL_TRY(checkWorkerTransport(url));
  std::shared_ptr<agentbridge::Bridge> replaced;
  {
    std::lock_guard lock(mu_);
    if (agentBridge_ && serves(*agentBridge_, url)) {
      if (awaiting) return OK();
      return agentBridge_->UpdateCredentials(credentials);
    }
    // The unfitting bridge is taken out under the lock but closed outside it, because closing
    // waits for handler threads and can take up to the grace period. From here until the new
    // bridge is stored there is none, also when the start fails.
    replaced = std::move(agentBridge_);
    agentBridge_.reset();
  }
  closeBridge(replaced);

  agentbridge::StartOptions options;
  options.workerURL = url;
  if (!awaiting) options.credentials = credentials;
  // Development runners may reach the bridge from other interfaces.
  const char* dev = ::getenv("TAVREL_ENABLE_DEV_PROVIDERS");
  // Only the exact value "1" opens the other interfaces. An unset variable or "true" keeps the
  // bridge on loopback.
  options.listenHost = dev != nullptr && std::string_view(dev) == "1" ? "" : "127.0.0.1";
  // Each bridge compares its statistics from zero. The observer never
  // closes a bridge: it runs on the bridge's own handler threads, which the
  // bridge's Close waits for (and ~Service closes the bridge first).
  struct requestObserver {
    std::mutex mu;
    agentbridge::ModelRequestStats previous;
  };
  // Shared with the callback, so it lives as long as the bridge can call it, well after this
  // function has returned.
  auto observer = std::make_shared<requestObserver>();
  options.onModelRequest = [this, notices = aiNotices_, observer](const agentbridge::ModelRequestStats& stats) {
    notices->observe(stats);
    agentbridge::ModelRequestStats previous;
    {
      std::lock_guard lock(observer->mu);
      // Swapping under the lock gives each report a matching pair: the first call compares zero
      // with A, the next A with B. Handlers on different threads can't both take the same previous
      // value.
      previous = std::exchange(observer->previous, stats);
    }
    reports_.recordAIRequest(previous, stats);
  };
  options.awaiting = awaiting;
  options.onAwaitingAccess = [notices = aiNotices_] { notices->announceOffline(); };
  TAVREL_ASSIGN_OR_RETURN(std::shared_ptr<agentbridge::Bridge> started, agentbridge::Bridge::Start(ctx, options));

  std::shared_ptr<agentbridge::Bridge> old;
  {
    std::lock_guard lock(mu_);
    // mu_ was free while the bridge started, so another one may have been stored. A bridge
    // awaiting access gives way to it, since it could otherwise push out one that already has
    // credentials. A start with credentials takes the place.
    if (awaiting && agentBridge_ && serves(*agentBridge_, url)) {
      old = std::move(started);
    } else {
      old = std::move(agentBridge_);
      agentBridge_ = std::move(started);
    }
  }
  // Closes whichever bridge lost, the one replaced or the one just started, again outside mu_.
  closeBridge(old);
  return OK();
}

// Each of these reads the saved settings fresh. A failed configuration or
// refresh carries the status to show inside its error (As<T>()).
Result<TavrelRemoteConnectionStatus> Service::ConfigureTavrelRemoteAccess(const Context& ctx,
                                                                          const TavrelRemoteAccess& access) {
  const settings::Settings s = Settings();
  // Builds the error with the status as it is now. With a state given, that state and the message
  // overwrite what was worked out; without one, the plain "not configured" status is kept.
  const auto fail = [&](std::optional<std::string_view> state, const Error& err) -> Error {
    TavrelRemoteConnectionStatus st = s_->tavrelRemoteStatusForSettings(s);
    if (state) {
      st.State = *state;
      st.Error = err.message();
    }
    return withAnswer(err, std::move(st));
  };
  if (!tavrelRemoteConfigured(s)) return fail(std::nullopt, Error("tavrel remote bootstrap is not configured"));
  const agentbridge::Credentials creds{access.FirebaseIDToken, access.BootstrapToken, access.AccessGrant};
  // The checks from here to the registry run before the lock and before any change, so access that
  // is refused leaves the earlier access working.
  if (Status st = creds.Trimmed().Validate(); !st) return fail(kRemoteAuthRequired, st.error());
  if (!access.Registry) return fail(kRemoteAuthRequired, Error("tavrel registry access is missing"));
  auto turn = normalizeRemoteTURNAccess(access.TurnConfig, access.TurnExpiresAt, Time::Now());
  if (!turn) return fail(kRemoteAuthRequired, turn.error());
  auto registry = runtime::NormalizeRegistryAccess(*access.Registry);
  if (!registry) {
    // Built by hand because the two texts differ: the status shows the bare cause, while the
    // returned error adds what was being done.
    TavrelRemoteConnectionStatus st = s_->tavrelRemoteStatusForSettings(s);
    st.State = kRemoteError;
    st.Error = registry.error().message();
    return withAnswer(Wrap(registry.error(), "configure tavrel registry access"), std::move(st));
  }

  // Held to the end, so that configuring, preparing offline use and clearing can't mix their
  // steps. mu_ is taken inside it, never the other way round here.
  std::lock_guard remote(s_->remoteAccessMu_);
  if (Status st = s_->ensureAgentBridge(ctx, s.TavrelWorkerURL, false, creds); !st)
    return fail(kRemoteError, st.error());
  if (Status st = s_->setRegistryAccess(s.TavrelWorkerURL, *registry); !st) {
    TavrelRemoteConnectionStatus answer = s_->tavrelRemoteStatusForSettings(s);
    answer.State = kRemoteError;
    answer.Error = st.error().message();
    return withAnswer(Wrap(st.error(), "configure tavrel registry access"), std::move(answer));
  }
  {
    // Reached only after the bridge and the registry have accepted the access.
    // RefreshRemoteCatalog copies these credentials later, and remoteTURNConfigForSettings reads
    // the TURN entry.
    std::lock_guard lock(s_->mu_);
    s_->remoteTURN_ = RemoteTURN{std::move(turn->first), turn->second};
    s_->remoteCatalogCredentials_ =
        releasecatalog::Credentials{access.FirebaseIDToken, access.BootstrapToken, access.AccessGrant};
  }
  // An invalid route is dropped there with a log line; nothing fails.
  SessionToolsAccess tools{access.BillingStatusURL, access.BillingStatusPath, access.FirebaseIDToken, std::nullopt};
  if (access.SessionTools) {
    tools.route = sessiontools::Route{access.SessionTools->URL, access.SessionTools->OpenPath,
                                      access.SessionTools->ClosePath};
  }
  s_->rememberSessionTools(tools);
  // Worked out again from the stored bridge, so the answer may be something other than ready even
  // though every step succeeded.
  return s_->tavrelRemoteStatusForSettings(s);
}

// Starts the bridge without credentials (it refuses model calls until
// access is configured); a bridge already serving the Worker stays.
Status Service::PrepareOfflineTavrelAI(const Context& ctx) {
  const settings::Settings s = Settings();
  // Without remote settings there is nothing to prepare, and that counts as success.
  if (!tavrelRemoteConfigured(s)) return OK();
  std::lock_guard remote(s_->remoteAccessMu_);
  if (Status st = s_->ensureAgentBridge(ctx, s.TavrelWorkerURL, true, {}); !st) {
    return Wrap(st.error(), "start Tavrel AI's bridge to await access");
  }
  return OK();
}

// Goes through every step even when forgetting the registry access fails.
Status Service::ClearTavrelRemoteAccess(const Context& ctx) {
  Error registryErr;
  std::shared_ptr<agentbridge::Bridge> bridge;
  {
    std::lock_guard remote(s_->remoteAccessMu_);
    // The error is kept instead of returned, so the credentials, session tools and bridge below
    // are dropped in any case.
    if (Status st = s_->setRegistryAccess("", std::nullopt); !st) {
      registryErr = Wrap(st.error(), "clear tavrel registry access");
    }
    {
      std::lock_guard lock(s_->mu_);
      s_->remoteTURN_.reset();
      s_->remoteCatalogCredentials_.reset();
    }
    s_->forgetSessionTools();
    // Only taking the bridge needs the lock. It is closed after the release, so a new
    // configuration doesn't have to wait for it.
    bridge = s_->takeAgentBridge();
  }
  if (!bridge) return registryErr ? Status(registryErr) : OK();
  // Unlike closeBridge, this uses the caller's context and reports a failed close, joined with the
  // registry error if there is one.
  Status closed = bridge->Close(ctx);
  Error err = Join({registryErr, closed ? Error() : closed.error()});
  if (err) return err;
  return OK();
}

// Hands the bridge over to the caller, who closes it without holding mu_. The result is null when
// none was stored, and a second call finds nothing.
std::shared_ptr<agentbridge::Bridge> Service::State::takeAgentBridge() {
  std::lock_guard lock(mu_);
  std::shared_ptr<agentbridge::Bridge> taken = std::move(agentBridge_);
  agentBridge_.reset();
  return taken;
}

// The empty text means there is no usable TURN configuration. The time left must be more than
// kTURNMinimumLeft; exactly that much is already too little, so that a session doesn't start with
// access about to run out.
std::string Service::State::remoteTURNConfigForSettings(const Time& now, const settings::Settings& s) const {
  if (!tavrelRemoteConfigured(s) || !activeAgentBridgeForSettings(s)) return "";
  std::lock_guard lock(mu_);
  if (!remoteTURN_ || remoteTURN_->config.empty() || remoteTURN_->expiresAt.Sub(now) <= kTURNMinimumLeft) return "";
  return remoteTURN_->config;
}

// No pin, an unreadable pin and a failed download all give nothing, and the refresh goes on
// without the list. The last two are logged; a document without a pin is normal and isn't.
std::optional<releasecatalog::RuntimeInstalledFiles> Service::State::fetchRuntimeInstalledFiles(
    const Context& ctx, const std::string& workerURL, const releasecatalog::Credentials& creds,
    const releasecatalog::VerifiedDocument& doc) const {
  auto pin = doc.RuntimeInstalledFilesPin();
  if (!pin) {
    Logf("catalog {}: runtime-installed files pin unreadable, keeping the built-in skip: {}", doc.CatalogID,
         pin.error().message());
    return std::nullopt;
  }
  if (!*pin) return std::nullopt;
  releasecatalog::Client client;
  auto list = client.FetchRuntimeInstalledFiles(ctx, workerURL, creds.FirebaseIDToken, creds.BootstrapToken,
                                                creds.AccessGrant, **pin);
  if (!list) {
    Logf("catalog {}: runtime-installed files list unavailable, keeping the built-in skip: {}", doc.CatalogID,
         list.error().message());
    return std::nullopt;
  }
  return std::move(*list);
}

Result<CatalogSourceStatus> Service::RefreshRemoteCatalog(const Context& ctx) {
  const settings::Settings saved = Settings();
  // Evaluated at each call, so the status made at the end describes the catalog after the update.
  const auto sourceStatus = [&] { return catalogStatusForSettings(saved, appliedSnapshot()); };
  // Failures of the refresh itself are remembered in catalogRefreshError_ before the status is
  // made. Refusals that come from the settings are only answered, since no refresh was tried.
  const auto fail = [&](const Error& err, bool recordIt) -> Error {
    if (recordIt) {
      std::lock_guard lock(s_->mu_);
      s_->catalogRefreshError_ = err.message();
    }
    CatalogSourceStatus st = sourceStatus();
    st.Error = err.message();
    if (recordIt && st.Loaded) st.UserMessage = "Catalog refresh failed; using the last verified Tavrel catalog.";
    return withAnswer(err, std::move(st));
  };
  if (!tavrelRemoteConfigured(saved)) return fail(Error("tavrel remote bootstrap is not configured"), false);
  if (!explicitCatalogFile(saved).empty()) {
    return fail(Error("remote catalog refresh is disabled while a developer catalog override is active"), false);
  }
  releasecatalog::Credentials creds;
  {
    // The credentials are copied so that the download runs without mu_. They stay empty when no
    // access was configured or it has been cleared.
    std::lock_guard lock(s_->mu_);
    if (s_->remoteCatalogCredentials_) creds = *s_->remoteCatalogCredentials_;
  }
  const std::string workerURL = saved.TavrelWorkerURL;
  if (Status st = checkWorkerTransport(workerURL); !st) return fail(st.error(), true);
  releasecatalog::Client client;
  auto doc = client.Fetch(ctx, workerURL, creds.FirebaseIDToken, creds.BootstrapToken, creds.AccessGrant);
  if (!doc) return fail(doc.error(), true);
  auto worker = releasecatalog::NewWorkerCache(workerURL);
  if (!worker) return withAnswer(worker.error(), CatalogSourceStatus{});
  auto list = s_->fetchRuntimeInstalledFiles(ctx, workerURL, creds, *doc);
  auto stored = worker->Cache.Store(worker->Source, *doc, Time::Now(), catalog::DefaultCatalog(), list);
  if (!stored) return fail(stored.error(), true);
  // The document is stored before it is fitted to this host and registry, so those adjustments are
  // made to the catalog in memory.
  catalog::Catalog fitted = stored->Catalog.ForHost(s_->host_);
  if (std::string registry = effectiveCapsuleRegistry(saved); !registry.empty()) {
    fitted = fitted.WithImageRegistry(registry);
  }
  bool pending = false;
  {
    std::lock_guard lock(s_->mu_);
    s_->catalogRefreshError_.clear();
    // The idle check and the swap share one lock, so the catalog can't change under a workspace
    // counted in between. When something is active, the fitted copy is dropped and
    // settingsPending_ marks the update as waiting.
    pending = !s_->idleLocked();
    if (pending) {
      s_->settingsPending_ = true;
    } else {
      s_->catalog_ = std::move(fitted);
    }
  }
  // Made after the lock is released. With an update pending, it still describes the catalog in
  // use, and the flag and message tell of the newer one.
  CatalogSourceStatus st = sourceStatus();
  st.Pending = pending;
  if (pending) st.UserMessage = "A verified catalog update will apply after active workspaces stop.";
  return st;
}

}  // namespace tavrel::service
