// The rail of the home view: "Recent", then every app of the catalog with
// its note, the apps not here folded under "More apps"; and the status
// line of the app whose page is open.
import { useRef } from 'preact/hooks';
import {
  AudioLines, Box, Brush, CircleStop, Clock, FileText, Film, Gamepad2, Image, PenTool, Presentation, Sheet, Sparkles, Workflow,
} from 'lucide-preact';
import type { Capsule } from '../bridge/records/catalog';
import type { CapsuleStatus } from '../bridge/records/runner';
import { appState, capsuleStatus } from '../state/store';
import { Fold } from '../ui/Fold';
import { iconOfApp } from '../ui/AppIcon';
import { useClock } from '../ui/useClock';
import { PrerequisitePanel } from '../ui/PrerequisitePanel';
import { appMeasures, engineMeasure, measureTick } from '../state/launch/measures';
import { downloadLine } from '../state/launch/progress';
import { shownCatalog, type ShownApp } from './catalogView';
import { declaredSize, queueLine, railNote, railSections, statusDot, statusLabel, type RailNote } from './railWords';
import {
  anyDownloadRuns, downloadAgain, packageProvider, queueView, removeDownload, requestDownload, resumeDownloads, stopDownload,
} from '../state/downloads';
import './rail.css';

const KIND_ICONS: Record<string, typeof Sparkles> = {
  video: Film, audio: AudioLines, game: Gamepad2, '3d': Box, image: Image, paint: Brush, vector: PenTool, doc: FileText,
  sheet: Sheet, slides: Presentation, diagram: Workflow,
};

// The icon of the app's kind; an app the kinds do not name (the office apps
// are named "Document", "Data" and "Deck") has the icon of what it runs.
export const railIcon = (app: ShownApp) => (app.kind && KIND_ICONS[app.kind.key]) || iconOfApp(app.capsule.appId);

function AppMark({ app }: { app: ShownApp }) {
  const Icon = railIcon(app);
  return (
    <span class="rail-icon" style={{ '--app-accent': app.accent }} aria-hidden="true">
      <Icon size={16} />
    </span>
  );
}

const statusFor = (id: string): CapsuleStatus | undefined => {
  const provider = packageProvider();
  return capsuleStatus.value.find((s) => s.capsuleId === id && s.provider === provider);
};

function Note({ note }: { note: RailNote }) {
  if (note.kind === 'progress') {
    const r = 6;
    const length = 2 * Math.PI * r;
    // Before the first byte the ring turns, so the row shows it is at work.
    const waiting = note.fraction <= 0;
    return (
      <span class="rail-note" data-note="progress">
        <svg class={waiting ? 'rail-ring waiting' : 'rail-ring'} width="16" height="16" viewBox="0 0 16 16" aria-hidden="true">
          <circle cx="8" cy="8" r={r} class="rail-ring-track" />
          <circle cx="8" cy="8" r={r} class="rail-ring-fill" stroke-dasharray={`${length * (waiting ? 0.25 : note.fraction)} ${length}`} />
        </svg>
        {note.text}
      </span>
    );
  }
  if (note.kind === 'dot') {
    return (
      <span class="rail-note" data-note="dot">
        <span class={`status-dot ${note.dot}`} aria-hidden="true" />
        {note.text}
      </span>
    );
  }
  return (
    <span class="rail-note" data-note="text">
      {note.text}
    </span>
  );
}

export interface AppRailProps {
  capsules: Capsule[];
  choice: string;
  onChoose: (choice: string) => void;
}

export function AppRail({ capsules, choice, onChoose }: AppRailProps) {
  const now = useClock();
  void measureTick.value;
  const q = queueView.value;
  const apps = shownCatalog(capsules);
  const withProjects = (appState.value?.projects ?? []).map((p) => p.capsuleId);
  const { shown, folded } = railSections(apps, statusFor, q, withProjects, choice);
  const item = (app: ShownApp, isFolded: boolean) => (
    <button
      type="button"
      class="rail-item app-rail-item"
      key={app.id}
      aria-current={choice === app.id}
      title={app.description || app.name}
      data-app={app.id}
      onClick={() => onChoose(app.id)}
    >
      <AppMark app={app} />
      <span class="rail-text">
        <span class="rail-name">{app.name}</span>
        <Note note={railNote(app, statusFor(app.id), q, appMeasures.value.get(app.id), now, { folded: isFolded })} />
      </span>
    </button>
  );
  return (
    <nav class="home-rail app-rail" aria-label="Apps" data-testid="app-rail">
      <button type="button" class="rail-item app-rail-item" aria-current={choice === 'recent'} title="Recent" onClick={() => onChoose('recent')}>
        <span class="rail-icon plain" aria-hidden="true">
          <Clock size={16} />
        </span>
        <span class="rail-text">
          <span class="rail-name">Recent</span>
        </span>
      </button>
      <h2 class="rail-heading">Apps</h2>
      {shown.map((a) => item(a, false))}
      {folded.length > 0 && (
        <Fold title="More apps" summary={String(folded.length)} foldKey="more-apps">
          {folded.map((a) => item(a, true))}
        </Fold>
      )}
    </nav>
  );
}

// The line of the app page that says whether the app is on this computer,
// with the button that downloads, updates or stops it.
export function AppStatusLine({ capsule }: { capsule: Capsule }) {
  const area = useRef<HTMLDivElement>(null);
  const now = useClock();
  void measureTick.value;
  const app = shownCatalog([capsule])[0];
  const q = queueView.value;
  const status = statusFor(capsule.id);
  const nameOf = (id: string) => {
    const c = appState.value?.catalog.capsules.find((x) => x.id === id);
    return c ? c.name : id;
  };
  const runningHere = q.running?.capsuleId === capsule.id;
  const measure = appMeasures.value.get(capsule.id);
  const waiting = queueLine(app, q, nameOf);
  const label = statusLabel(app, status, anyDownloadRuns.value);
  const dot = runningHere || waiting ? 'pending' : statusDot(status).dot;
  let text: string;
  if (runningHere) {
    const setup = !!q.running?.setup;
    const line = downloadLine(setup ? engineMeasure.value : measure, now, { declaredBytes: declaredSize(app), app: app.name, setup });
    text = [line.doing, line.line].filter(Boolean).join(' · ');
  } else if (waiting) {
    text = [waiting.state, waiting.detail].filter(Boolean).join(' · ');
  } else text = label.label;
  const stoppable = runningHere || q.queue.includes(capsule.id);
  const act = (kind: string) => {
    if (kind === 'download-again') void downloadAgain(capsule.id);
    else void requestDownload(capsule.id);
  };
  return (
    <div class="app-status" data-testid="app-status" role="status" tabIndex={-1} ref={area}>
      <span class="app-status-label">
        <span class={`status-dot ${dot}`} aria-hidden="true" />
        <span class="app-status-text">{text}</span>
      </span>
      {stoppable ? (
        <button
          type="button"
          class="button small"
          title="Stop this download"
          onClick={() => {
            // The button goes away; the keyboard stays in this line.
            void stopDownload(capsule.id).then(() => {
              if (!area.current?.contains(document.activeElement)) area.current?.focus();
            });
          }}
        >
          <CircleStop size={14} aria-hidden="true" /> Stop
        </button>
      ) : (
        label.action && (
          <button type="button" class="button small" disabled={label.action.disabled} title={label.action.title} onClick={() => act(label.action!.kind)}>
            {label.action.label}
          </button>
        )
      )}
      {!stoppable && status?.available && (
        <button type="button" class="button small ghost" onClick={() => void removeDownload(capsule.id)}>
          Remove download
        </button>
      )}
      {q.problem && q.queue.includes(capsule.id) && (
        <div class="app-status-problem">
          {q.problem.needsPrerequisite ? (
            <PrerequisitePanel />
          ) : (
            <button type="button" class="button small" onClick={resumeDownloads}>
              Try again
            </button>
          )}
        </div>
      )}
    </div>
  );
}
