// The launch screen in the workspace area: the app, what the launch is
// doing now, how long it has taken and how long it may take, the four
// stages, and the buttons to cancel, retry, stop or close.
import { call } from '../bridge/transport';
import { Menu } from '../ui/Menu';
import { useClock } from '../ui/useClock';
import { showError } from '../state/messages';
import { appState, capsuleStatus } from '../state/store';
import { PrerequisitePanel } from '../ui/PrerequisitePanel';
import { runningSessions, stopSessionFromPage } from '../state/sessions';
import { shownApp } from '../rail';
import { cancelLaunch, closeLaunch, openRememberedVersion, retryLaunch } from '../state/launch/cancel';
import { launchContext, launchPicture, launchRequirement, launchState, rememberedOffer, stageTimer, type LaunchState } from '../state/launch/state';
import { appSizes } from '../state/welcome';
import { FAILED, READY, STAGES, phaseDescription, phaseHeading, stageIndex, stageLabel, stageStates } from '../state/launch/stages';
import { downloadSize, downloadWaitLine, laterStagesMs, median, readTimings, stageFill, timingKey, waitLine } from '../state/launch/progress';
import { appMeasures, engineMeasure, measureTick } from '../state/launch/measures';
import './launch.css';
import { openOnComputer } from '../state/opens';

const storage = () => {
  try {
    return typeof localStorage === 'undefined' ? undefined : localStorage;
  } catch {
    return undefined;
  }
};

// What the wait line and the working stage's bar show now.
export function timeWords(s: LaunchState, capsuleId: string, now: number): { line: string; fill: number } {
  const at = stageIndex(s.phase);
  if (!s.active || at < 0 || at >= STAGES.length) return { line: '', fill: 0 };
  const timings = readTimings(storage());
  const status = capsuleStatus.value.find((c) => c.capsuleId === capsuleId);
  const pendingUpdate = (status?.diagnostics as Record<string, unknown> | undefined)?.updatePendingValidation === 'true';
  const needsDownload = !status?.available && !pendingUpdate;
  const later = laterStagesMs(timings, at, capsuleId, needsDownload);
  const elapsed = stageTimer.elapsed(now);
  const measure = s.phase === 'downloading-workspace' ? appMeasures.value.get(capsuleId) : s.phase === 'preparing-runtime' ? engineMeasure.value : undefined;
  if (measure?.begun) return { line: downloadWaitLine(measure, now, elapsed, later), fill: measure.fill() };
  const stage = STAGES[at].id;
  const typical = median(timings[timingKey(stage, capsuleId, s.phase === 'downloading-workspace')]);
  return { line: waitLine(elapsed, typical, later), fill: stageFill(elapsed, typical) };
}

export function LaunchScreen() {
  const now = useClock();
  void measureTick.value;
  const s = launchState.value;
  const ctx = launchContext.value;
  const requirement = launchRequirement.value;
  const capsuleId = s.capsuleId || ctx?.capsuleId || '';
  const capsule = appState.value?.catalog.capsules.find((c) => c.id === capsuleId);
  const shown = capsule ? shownApp(capsule) : undefined;
  const app = shown?.name ?? '';
  const failed = s.phase === FAILED;
  const measure = appMeasures.value.get(capsuleId);
  const declared = (capsule ? appSizes(capsule).download : 0) || (capsule?.requires.diskMb ?? 0) * 1_048_576;
  const words = {
    app,
    engineDownloading: !!engineMeasure.value?.begun,
    size: declared > 0 && !measure?.begun ? downloadSize(declared) : '',
    restoreLabel: ctx?.restoreLabel,
  };
  const heading = requirement ? 'Finish setting up Tavrel' : failed ? 'The app did not open' : phaseHeading(s.phase);
  const description = requirement ? requirement.userMessage : failed ? s.error : phaseDescription(s.phase, words);
  const time = failed ? { line: '', fill: 0 } : timeWords(s, capsuleId, now);
  const states = stageStates(s.phase, s.stoppedAt);
  const readyCount = states.filter((x) => x === 'ready').length;
  const live = !!s.sessionId && runningSessions.value.some((h) => h.sessionId === s.sessionId);
  const loadingText = typeof s.state.loadingText === 'string' ? s.state.loadingText : '';
  const lastEvents = s.events.filter((e) => e !== s.error).slice(-3);
  const offer = rememberedOffer.value;
  const traceProject = s.projectId || ctx?.projectId || '';

  return (
    <section class="launch-screen" aria-label="Opening the app" data-testid="launch-screen" data-phase={s.phase} style={shown ? { '--app-accent': shown.accent } : undefined}>
      {launchPicture.value && <img class="launch-picture" src={launchPicture.value} alt="" />}
      <div class="launch-card">
        <div class="launch-app">
          <span class="app-mark" aria-hidden="true">{shown?.mark ?? 'Ws'}</span>
          <span class="launch-app-name">{app ? `Brannoc ${app}` : 'Workspace'}</span>
        </div>
        <h1 class="launch-heading" data-testid="launch-heading">
          {heading}
          {!failed && !requirement && s.phase !== READY && <span class="launch-ellipsis" aria-hidden="true" />}
        </h1>
        {description && <p class="launch-description">{description}</p>}
        <p class="launch-wait" data-testid="launch-wait" aria-live="polite">{time.line}</p>
        {requirement && (
          <PrerequisitePanel />
        )}
        <div class="launch-stages" role="progressbar" aria-label="Launch progress" aria-valuemin={0} aria-valuemax={STAGES.length} aria-valuenow={readyCount}>
          {STAGES.map((stage, i) => {
            const state = states[i];
            const label = stageLabel(state, { failed, needsHost: !!requirement });
            return (
              <div class={`launch-stage ${state}`} key={stage.id} data-stage={stage.id}>
                <div class="launch-stage-bar">
                  <span style={{ width: `${state === 'ready' ? 100 : state === 'working' ? Math.round(time.fill * 100) : 0}%` }} />
                </div>
                <span class="launch-stage-name">{stage.label}</span>
                {label && <span class="launch-stage-state">{label}</span>}
              </div>
            );
          })}
        </div>
        {failed && (
          <div class="launch-failure">
            {loadingText && <p>{loadingText}</p>}
            <p>{live ? "The app's window opened here, but its picture didn't start." : "The app didn't reach this window."}</p>
            {lastEvents.length > 0 && (
              <ul class="launch-events" aria-label="What happened last">
                {lastEvents.map((e, i) => (
                  <li key={i}>{e}</li>
                ))}
              </ul>
            )}
          </div>
        )}
        <div class="button-row launch-buttons">
          {!failed && s.active && (
            <button type="button" class="button" onClick={cancelLaunch}>
              Cancel
            </button>
          )}
          {failed && live && (
            <>
              <button type="button" class="button primary" onClick={retryLaunch}>
                Retry
              </button>
              <button type="button" class="button" onClick={() => void stopSessionFromPage(s.sessionId, { save: false }).then(closeLaunch)}>
                Stop
              </button>
            </>
          )}
          {failed && !live && (
            <>
              <button type="button" class="button" onClick={closeLaunch}>
                Close
              </button>
              {offer && offer.projectId === traceProject && (
                <button type="button" class="button" onClick={openRememberedVersion}>
                  {offer.label}
                </button>
              )}
              <button type="button" class="button primary" onClick={retryLaunch}>
                Retry
              </button>
            </>
          )}
          {failed && traceProject && (
            <Menu
              label="What went wrong"
              triggerClass="button ghost"
              trigger={<>What went wrong</>}
              entries={[
                {
                  kind: 'item',
                  label: 'Show what happened',
                  onSelect: () => void openOnComputer(traceProject, 'session-traces', s.traceAreaPath).catch(showError),
                },
                {
                  kind: 'item',
                  label: 'Save a support bundle…',
                  onSelect: () => void call('ChooseProjectSupportBundleTarget', traceProject).catch(showError),
                },
              ]}
            />
          )}
        </div>
      </div>
    </section>
  );
}
