// What the launch layer shows over the stage: the launch's own screen.
// Until the launch screen joins, a plain progress line and, for a failed
// launch, its error with Retry and Close.
import { Loader2 } from 'lucide-preact';
import { closeLaunch, launchState, retryLaunch } from '../launch/launchState';
import { capsuleDisplayName } from './sessions';

export function LaunchLayer() {
  const l = launchState.value;
  const app = capsuleDisplayName(l.capsuleId) || l.capsuleId || 'the app';
  if (l.phase === 'failed') {
    return (
      <div class="launch-layer-plain" role="alert" data-testid="launch-layer">
        <h2>{app} did not open</h2>
        <p>{l.error || l.detail}</p>
        <div class="launch-layer-actions">
          <button type="button" class="button" onClick={closeLaunch}>
            Close
          </button>
          <button type="button" class="button primary" onClick={retryLaunch}>
            Retry
          </button>
        </div>
      </div>
    );
  }
  return (
    <div class="launch-layer-plain" role="status" data-testid="launch-layer">
      <Loader2 size={22} class="spin" aria-hidden="true" />
      <h2>Opening {app}</h2>
      <p>{l.detail}</p>
    </div>
  );
}
