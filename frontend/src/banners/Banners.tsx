// The banners under the tab bar (the update and the server's notices), the
// blocking-notice screen, the required-update screen and the Updates panel.
import { Logo } from '../ui/Logo';
import { useEffect } from 'preact/hooks';
import { call } from '../bridge/transport';
import type { Notice } from '../bridge/records/notices';
import { appVersion } from '../state/store';
import { showError } from '../state/messages';
import { blockingNotice, checkNotices, dismissNotice, shownNotices } from '../state/notices';
import { bannerText, downloadAddress, isReady, panelLine, updates } from '../state/updates';
import { requiredUpdate, restartToUpdate } from '../state/banners';

const openUrl = (u: string) => call('OpenURL', u).catch(showError);

async function runAction(n: Notice): Promise<void> {
  const action = n.action as { kind?: unknown; url?: unknown } | undefined;
  if (!action) return;
  if (action.kind === 'link' && typeof action.url === 'string' && action.url) return void openUrl(action.url);
  if (action.kind === 'update') {
    const u = updates.state.value;
    if (isReady(u)) return restartToUpdate();
    if (u.status?.downloadUrl) return void openUrl(u.status.downloadUrl);
    return updates.check();
  }
}

// "Restart to update" when an update is ready, "Download" when it can be
// fetched by hand.
function UpdateActions() {
  const u = updates.state.value;
  const address = downloadAddress(u);
  return (
    <>
      {isReady(u) && (
        <button type="button" class="button primary" disabled={u.install === 'installing'} onClick={restartToUpdate}>
          Restart to update
        </button>
      )}
      {address && (
        <button type="button" class="button" onClick={() => openUrl(address)}>
          Download
        </button>
      )}
    </>
  );
}

// The foot of the alert stack: the update banner and the server's notices.
export function Banners() {
  const u = updates.state.value;
  const text = bannerText(u);
  const list = shownNotices.value;
  return (
    <>
      {text && (
        <div class="banner" role="status" data-testid="update-banner">
          <span class="banner-text">{text}</span>
          <UpdateActions />
          <button type="button" class="button ghost" onClick={() => updates.dismiss()}>
            Dismiss
          </button>
        </div>
      )}
      {list.map((n) => (
        <div class={`banner ${n.level === 'warning' ? 'warning' : ''}`} role="status" key={n.id} data-testid="notice-banner">
          <span class="banner-text">
            <strong>{n.title}</strong> {n.message}
          </span>
          {n.action?.label && (
            <button type="button" class="button" onClick={() => runAction(n)}>
              {n.action.label}
            </button>
          )}
          <button type="button" class="button ghost" onClick={() => dismissNotice(n.id)}>
            Dismiss
          </button>
        </div>
      ))}
    </>
  );
}

export function BlockingNotice() {
  const n = blockingNotice.value;
  if (!n || requiredUpdate.value) return null;
  return (
    <div class="cover-screen" role="alertdialog" aria-modal="true" aria-label={n.title} data-testid="blocking-notice">
      <Logo size={64} class="cover-logo" />
      <h1>{n.title}</h1>
      <p>{n.message}</p>
      <div class="button-row">
        {n.action?.label && (
          <button type="button" class="button primary" onClick={() => runAction(n)}>
            {n.action.label}
          </button>
        )}
        <button type="button" class="button" onClick={() => checkNotices()}>
          Check again
        </button>
      </div>
    </div>
  );
}

export function RequiredUpdateScreen({ onCheckAgain, checkingAgain = false }: { onCheckAgain?: () => void; checkingAgain?: boolean }) {
  const r = requiredUpdate.value;
  const u = updates.state.value;
  useEffect(() => {
    if (r && !isReady(u) && !u.status?.downloadUrl) void updates.check();
  }, [!!r]);
  if (!r) return null;
  const phrase = r.minimumVersion ? `Brannoc Tavrel ${r.minimumVersion} or later` : 'a newer Brannoc Tavrel';
  const current = u.status?.currentVersion ? ` You have ${u.status.currentVersion}.` : '';
  return (
    <div class="cover-screen top" role="alertdialog" aria-modal="true" aria-label="Update Brannoc Tavrel to continue" data-testid="required-update">
      <Logo size={64} class="cover-logo" />
      <h1>Update Brannoc Tavrel to continue</h1>
      <p>{`This version is no longer supported. Install ${phrase} to keep using Tavrel.${current} Your projects stay on this computer.`}</p>
      <div class="button-row">
        {isReady(u) ? (
          <button type="button" class="button primary" disabled={u.install === 'installing'} onClick={restartToUpdate}>
            Restart to update
          </button>
        ) : (
          u.status?.downloadUrl && (
            <button type="button" class="button primary" onClick={() => openUrl(u.status!.downloadUrl)}>
              Download the update
            </button>
          )
        )}
        <button type="button" class="button" disabled={checkingAgain} onClick={onCheckAgain}>
          Check again
        </button>
      </div>
    </div>
  );
}

export function UpdatesPanel() {
  const u = updates.state.value;
  return (
    <section class="settings-panel" data-testid="updates-panel">
      <div class="panel-head">
        <div>
          <h3>{`Brannoc Tavrel ${appVersion.value}`.trim()}</h3>
          <p class="status-title" data-testid="update-line">{panelLine(u)}</p>
          {u.error && <p class="field-problem">{u.error}</p>}
          {u.installError && <p class="field-problem">{u.installError}</p>}
        </div>
      </div>
      <div class="button-row">
        <UpdateActions />
        <button type="button" class="button" aria-busy={u.phase === 'checking'} disabled={u.phase === 'checking'} onClick={() => updates.check()}>
          Check for updates
        </button>
      </div>
    </section>
  );
}
