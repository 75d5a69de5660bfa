// The welcome on first run: which apps to download, then whether to share
// analytics. It cannot be dismissed.
import { Logo } from '../ui/Logo';
import { useRef, useState } from 'preact/hooks';
import { call } from '../bridge/transport';
import { texts } from '../bridge/records/record';
import { Dialog } from '../ui/Dialog';
import { queueDownloads } from '../state/downloads';
import { showError } from '../state/messages';
import { loadState } from '../state/appState';
import { appState, keptApps } from '../state/store';
import { requiredUpdate } from '../state/banners';
import { blockingNotice } from '../state/notices';
import { railChoice } from '../state/projects';
import { SHARE_TEXT } from './sections';
import { gb, totalLine, appSizes, preselected, welcome } from '../state/welcome';

const SAVE_FAILED = "Tavrel couldn't save your choice. Check that this disk has room, then try again.";

export function WelcomeDialog() {
  const w = welcome.value;
  const state = appState.value;
  const [step, setStep] = useState<'apps' | 'analytics'>('apps');
  const [chosen, setChosen] = useState<string[] | undefined>(undefined);
  const [problem, setProblem] = useState('');
  const [saving, setSaving] = useState(false);
  // The apps the user settled on, for the answer that follows.
  const decided = useRef<string[]>([]);
  // Shown once the catalog is there, until the welcome is answered.
  const shown = !!w?.show && !!state && !state.settings.welcomeDone && state.catalog.capsules.length > 0;
  if (!shown || requiredUpdate.value || blockingNotice.value) return null;
  const capsules = state!.catalog.capsules;
  const picked = chosen ?? preselected.value.filter((id) => capsules.some((c) => c.id === id));
  const pickedApps = capsules.filter((c) => picked.includes(c.id));
  const total = totalLine(pickedApps, w!);
  const n = pickedApps.length;

  const answer = async (share: boolean) => {
    setSaving(true);
    try {
      await call('AnswerWelcome', share);
      welcome.value = { ...w!, show: false };
      await loadState();
      queueDownloads(decided.current);
      if (decided.current[0]) railChoice.value = decided.current[0];
    } catch {
      setProblem(SAVE_FAILED);
    } finally {
      setSaving(false);
    }
  };
  const choose = async (ids: string[]) => {
    decided.current = ids;
    setSaving(true);
    setProblem('');
    try {
      await call('ChooseApps', ids);
      keptApps.value = texts(await call('KeptApps'));
    } catch {
      setSaving(false);
      setProblem(SAVE_FAILED);
      return;
    }
    setSaving(false);
    if (w!.askToShare) setStep('analytics');
    else await answer(true);
  };
  const toggle = (id: string) => setChosen(picked.includes(id) ? picked.filter((x) => x !== id) : [...picked, id]);
  const privacy = (() => {
    try {
      const u = new URL(String(state!.settings.kovaroBootstrapUrl ?? ''));
      return u.protocol === 'https:' || u.protocol === 'http:' ? `${u.origin}/privacy` : '';
    } catch {
      return '';
    }
  })();
  const shareLine = (asked: boolean) => (
    <p class="welcome-share">
      {asked
        ? `Share analytics with Brannoc to help improve Tavrel? ${SHARE_TEXT} You can change this in Settings at any time.`
        : `Tavrel shares analytics with Brannoc to help improve Tavrel. ${SHARE_TEXT} You can turn them off in Settings.`}
      {privacy && (
        <>
          {' '}
          <a href="#" onClick={(e) => (e.preventDefault(), call('OpenURL', privacy).catch(showError))}>
            See how your data is managed…
          </a>
        </>
      )}
    </p>
  );

  return (
    <Dialog
      title="Welcome to Brannoc Tavrel"
      heading={step === 'apps' ? <Logo size={48} class="dialog-logo" /> : undefined}
      description={step === 'apps' ? 'Real apps on your computer, each with an AI assistant beside it. Choose the ones you plan to use, and they download while you look around.' : undefined}
      onCancel={() => {}}
      testId="welcome-dialog"
      actions={
        step === 'apps' ? (
          <>
            <button type="button" class="button" disabled={saving} onClick={() => (setChosen([]), void choose([]))}>
              Skip
            </button>
            <button type="button" class="button primary" disabled={saving || total.blocked} onClick={() => choose(picked)}>
              {n === 0 ? 'Continue' : `Download ${n} app${n === 1 ? '' : 's'}`}
            </button>
          </>
        ) : (
          <>
            <button type="button" class="button" disabled={saving} onClick={() => answer(false)}>
              Don't share
            </button>
            <button type="button" class="button primary" disabled={saving} onClick={() => answer(true)}>
              Share analytics
            </button>
          </>
        )
      }
    >
      {step === 'apps' ? (
        <>
          <div class="welcome-apps">
            {capsules.map((c) => (
              <label class="welcome-app" key={c.id}>
                <input type="checkbox" checked={picked.includes(c.id)} onChange={() => toggle(c.id)} />
                <span class="welcome-app-name">{c.name}</span>
                <span class="welcome-app-detail">{c.description}</span>
                {appSizes(c).download > 0 && <span class="welcome-app-size">{gb(appSizes(c).download)}</span>}
              </label>
            ))}
          </div>
          <p class="field-hint">You can also choose none now, and add any of them later.</p>
          {total.text && <p class="welcome-total" data-testid="welcome-total">{total.text}</p>}
          {!w!.askToShare && shareLine(false)}
        </>
      ) : (
        shareLine(true)
      )}
      {problem && <p class="field-problem" role="alert">{problem}</p>}
    </Dialog>
  );
}
