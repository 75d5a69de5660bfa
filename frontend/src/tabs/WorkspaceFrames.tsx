// The workspace stage: one frame per running app (and the early page of a
// launching one), all kept loaded; over the current one its offer or
// connection notice, and during a launch the last picture and the launch
// layer.
import { CircleAlert, Loader2, WifiOff } from 'lucide-preact';
import { launchState } from '../state/launch/state';
import { busy, view } from '../state/store';
import { earlyPage, lastPictureOverlay, onFrameLoad } from '../state/frames';
import { lostConnections, runningSessions, savingSessions, sessionAppName, sessionProjectName, findSession } from '../state/sessions';
import { appTabs, currentTabKey, launchTabKey, offerFor, restartSession } from '../state/tabs';
import { LaunchLayer } from './LaunchLayer';

export const FRAME_ALLOW = 'autoplay; microphone; camera; clipboard-read; clipboard-write; fullscreen';

function Offer({ sessionId }: { sessionId: string }) {
  const offer = offerFor(sessionId);
  const h = findSession(sessionId);
  if (!h) return null;
  if (offer) {
    const disabled = busy.value === 'starting' || savingSessions.value.has(sessionId);
    return (
      <div class="workspace-offer" role="alert" data-testid="workspace-offer">
        <CircleAlert size={20} aria-hidden="true" />
        <div class="workspace-offer-text">
          <strong>{offer.heading}</strong>
          <span>{offer.line}</span>
        </div>
        {offer.button && (
          <button type="button" class="button primary" disabled={disabled} onClick={() => void restartSession(sessionId, offer.asks)}>
            {offer.button}
          </button>
        )}
      </div>
    );
  }
  if (lostConnections.value.has(sessionId)) {
    return (
      <div class="workspace-offer" role="status" data-testid="workspace-reconnecting">
        <WifiOff size={20} aria-hidden="true" />
        <div class="workspace-offer-text">
          <strong>Reconnecting to {sessionAppName(h)}…</strong>
          <span>Its connection dropped. Tavrel shows it again as soon as it is back.</span>
        </div>
        <Loader2 size={18} class="spin" aria-hidden="true" />
      </div>
    );
  }
  return null;
}

export function WorkspaceFrames() {
  const sessions = runningSessions.value;
  const early = earlyPage.value;
  const tabs = appTabs.value;
  const hasLaunchTab = tabs.some((t) => t.kind === 'launch');
  if (sessions.length === 0 && !hasLaunchTab && !early) return null;
  const current = currentTabKey.value;
  const launch = launchState.value;
  const ongoing = launch.launchId !== '' && (launch.active || launch.phase === 'failed');
  const onLaunchTab =
    view.value === 'workspace' &&
    launch.launchId !== '' &&
    (current === launchTabKey(launch.launchId) || (launch.sessionId !== '' && current === launch.sessionId));
  const covers = ongoing && onLaunchTab;
  const hidden = view.value !== 'workspace' || current === 'tavrel';
  const frames = early && !sessions.some((h) => h.sessionId === early.sessionId) ? [...sessions, early] : sessions;
  const overlay = lastPictureOverlay.value;
  // The last picture covers its launch, and stays over the new frame once
  // that launch is ready, while it fades.
  const overlayShown =
    !!overlay && overlay.launchId !== '' && overlay.launchId === launch.launchId && (covers || (onLaunchTab && launch.phase === 'ready'));
  const isSession = sessions.some((h) => h.sessionId === current);
  return (
    <section
      class={`workspace-stage${hidden ? ' hidden' : ''}${covers ? ' launching' : ''}`}
      aria-label="Open app"
      data-testid="workspace-stage"
    >
      {frames.map((h) => (
        <iframe
          key={h.sessionId}
          class={`workspace-frame${h.sessionId === current ? ' current' : ''}`}
          data-session-id={h.sessionId}
          src={h.workspaceUrl}
          title={sessionProjectName(h)}
          allow={FRAME_ALLOW}
          allowFullScreen
          onLoad={() => onFrameLoad(h.sessionId)}
        />
      ))}
      {isSession && !covers && <Offer sessionId={current} />}
      {overlayShown && (
        <div class={`workspace-last-picture${overlay!.leaving ? ' leaving' : ''}`} data-testid="workspace-last-picture">
          <img src={overlay!.url} alt="" />
        </div>
      )}
      {covers && (
        <div class={`workspace-launch-layer${overlayShown ? ' over-last-picture' : ''}`}>
          <LaunchLayer />
        </div>
      )}
    </section>
  );
}
