import { describe, expect, it } from 'vitest';
import { Capsule } from '../../src/bridge/records/catalog';
import { CapsuleStatus } from '../../src/bridge/records/runner';
import { DownloadMeasure } from '../../src/state/launch/progress';
import { shownCatalog, shownName } from '../../src/rail/catalogView';
import { queueLine, queueWord, railNote, railSections, statusLabel, type QueueView } from '../../src/rail/railWords';
import { AppState } from '../../src/bridge/records/service';
import { appState, askState, showState } from '../../src/state/store';
import { sessionAppName } from '../../src/state/sessions';
import { blankRequest } from '../../src/state/words';

const MB = 1_048_576;
const capsule = (id: string, displayName: string, extra: Record<string, unknown> = {}) =>
  new Capsule({ id, displayName, description: `${displayName} from the catalog`, requires: { diskMb: 0 }, ...extra });
const status = (capsuleId: string, s: Record<string, unknown>) => new CapsuleStatus({ capsuleId, provider: 'managed', ...s });
const idleQueue = (q: Partial<QueueView> = {}): QueueView => ({ queue: [], failures: {}, kept: [], ...q });

describe('the catalog as shown', () => {
  it.each([
    ['Brannoc Paint', 'Paint'],
    ['Brannoc   Video', 'Video'],
    ['Brannoc ', 'Brannoc '],
    ['Paint Tavrel', 'Paint'],
    ['BrannocPaint', 'BrannocPaint'],
    ['Krita', 'Krita'],
  ])('%j reads %j', (name, shown) => expect(shownName(name)).toBe(shown));

  it('orders the table apps first, gives them their lines and marks, and keeps the others in catalog order', () => {
    const shown = shownCatalog([
      capsule('k', 'Krita'),
      capsule('p', 'Brannoc Paint'),
      capsule('z', 'Zed'),
      capsule('v', 'Brannoc Video'),
    ]);
    expect(shown.map((a) => [a.id, a.name, a.description, a.mark])).toEqual([
      ['v', 'Video', 'Editing on a timeline', 'Vi'],
      ['p', 'Paint', 'Digital painting', 'Pa'],
      ['k', 'Krita', 'Krita from the catalog', 'Kr'],
      ['z', 'Zed', 'Zed from the catalog', 'Ze'],
    ]);
    expect(shown[1].accent).toBe('#ef6f91');
  });
});

describe('which apps the rail shows', () => {
  const apps = shownCatalog([capsule('paint', 'Brannoc Paint'), capsule('audio', 'Brannoc Audio'), capsule('video', 'Brannoc Video'), capsule('doc', 'Brannoc Doc')]);
  const ids = (list: { id: string }[]) => list.map((a) => a.id);
  const statuses: Record<string, CapsuleStatus> = { paint: status('paint', { available: true, state: 'available' }) };

  it('shows every app when none is here or kept', () => {
    const { shown, folded } = railSections(apps, () => undefined, idleQueue(), [], 'recent');
    expect([ids(shown), ids(folded)]).toEqual([['video', 'audio', 'paint', 'doc'], []]);
  });

  it('with one app here, folds the others away', () => {
    const { shown, folded } = railSections(apps, (id) => statuses[id], idleQueue(), [], 'recent');
    expect([ids(shown), ids(folded)]).toEqual([['paint'], ['video', 'audio', 'doc']]);
  });

  it('keeps kept, queued, failed and downloading apps, apps with projects and the open page out of the fold', () => {
    const q = idleQueue({ kept: ['doc'], queue: ['audio'] });
    expect(ids(railSections(apps, (id) => statuses[id], q, ['video'], 'recent').folded)).toEqual([]);
    const failed = idleQueue({ failures: { audio: 'x.' }, running: { capsuleId: 'video', setup: false } });
    expect(ids(railSections(apps, () => undefined, failed, [], 'doc').shown)).toEqual(['video', 'audio', 'doc']);
  });
});

describe('rail notes', () => {
  const app = shownCatalog([capsule('paint', 'Brannoc Paint', { downloadSizeBytes: 300 * MB })])[0];
  const measured = () => {
    const m = new DownloadMeasure('paint', false, 0);
    m.update({ doneBytes: 75 * MB, totalBytes: 300 * MB }, 0);
    return m;
  };
  it.each([
    ['downloading', idleQueue({ running: { capsuleId: 'paint', setup: false } }), measured(), undefined, {}, 'Downloading, 25%'],
    ['before the size is known', idleQueue({ running: { capsuleId: 'paint', setup: false } }), new DownloadMeasure('paint', false, 0), undefined, {}, 'Preparing to download'],
    ['setting up for it', idleQueue({ running: { capsuleId: 'paint', setup: true }, queue: ['paint'] }), undefined, undefined, {}, 'Getting ready'],
    ['failed', idleQueue({ failures: { paint: 'No room.' } }), undefined, undefined, {}, 'Failed'],
    ['first in the queue', idleQueue({ queue: ['paint', 'x'], running: { capsuleId: 'y', setup: false } }), undefined, undefined, {}, 'Next'],
    ['second behind another', idleQueue({ queue: ['x', 'paint'] }), undefined, undefined, {}, 'Waiting'],
    ['queued while setup has a problem', idleQueue({ queue: ['paint'], problem: { text: 'No', needsPrerequisite: true } }), undefined, undefined, {}, 'Paused'],
    ['folded away', idleQueue(), undefined, status('paint', { state: 'missing' }), { folded: true }, '300 MB'],
    ['available', idleQueue(), undefined, status('paint', { available: true, state: 'available' }), {}, 'Ready'],
    ['missing', idleQueue(), undefined, status('paint', { state: 'missing' }), {}, 'Available on open'],
    ['unknown', idleQueue(), undefined, status('paint', { state: 'unknown' }), {}, 'Check on first open'],
    ['another state', idleQueue(), undefined, status('paint', { state: 'unavailable' }), {}, 'Will prepare on open'],
    ['no status yet', idleQueue(), undefined, undefined, {}, 'Checking availability'],
  ])('%s: %s', (_, q, measure, s, opts, text) => expect(railNote(app, s, q, measure, 0, opts).text).toBe(text));

  it('names the second app "Next" while the first one sets up', () => {
    const q = idleQueue({ queue: ['a', 'b', 'c'], running: { capsuleId: 'a', setup: true } });
    expect(['b', 'c'].map((id) => queueWord(id, q))).toEqual(['Next', 'Waiting']);
  });
});

describe('the app status line', () => {
  const app = shownCatalog([capsule('paint', 'Brannoc Paint', { downloadSizeBytes: 300 * MB })])[0];
  const withDiag = (d: Record<string, string>, s: Record<string, unknown> = {}) => status('paint', { state: 'available', available: true, diagnostics: d, ...s });
  it.each([
    ['no status yet', undefined, 'Checking', undefined],
    ['a package that does not match', withDiag({ packageMismatch: 'true' }), "Doesn't match the version Tavrel expects", 'Download again'],
    ['a rolled back update', withDiag({ rolledBack: 'true' }), "The update didn't start, so the installed version opens", 'Try the update again'],
    ['a revoked installed package', withDiag({ installedPackageRevoked: 'true' }), 'Security update required', undefined],
    ['a revoked catalog entry', withDiag({ catalogRevoked: 'true' }), 'Revoked', undefined],
    ['an update waiting to be checked', withDiag({ updatePendingValidation: 'true' }), 'Update ready', undefined],
    ['an update', withDiag({ updateAvailable: 'true' }), 'Update available', 'Update'],
    ['on this computer', withDiag({ sizeBytes: String(420 * MB) }), 'On this computer · 420 MB', undefined],
    ['on this computer without a size', withDiag({}), 'On this computer', undefined],
    ['missing', status('paint', { state: 'missing' }), 'Downloads when first opened · about 300 MB', 'Download'],
    ['unavailable', status('paint', { state: 'unavailable', userMessage: 'Not for this computer' }), 'Not for this computer', undefined],
  ])('%s', (_, s, label, action) => {
    const got = statusLabel(app, s, false);
    expect(got.label).toBe(label);
    expect(got.action?.label).toBe(action);
  });

  it('keeps Download again disabled while any download runs', () => {
    expect(statusLabel(app, withDiag({ packageMismatch: 'true' }), true).action).toMatchObject({ disabled: true, title: 'Available once nothing is downloading' });
  });

  it.each([
    ['failed', idleQueue({ failures: { paint: 'The disk is full' } }), { state: "Couldn't download", detail: 'The disk is full.' }],
    ['waiting for a prerequisite', idleQueue({ queue: ['paint'], problem: { text: 'Turn on WSL', needsPrerequisite: true } }), { state: 'Waiting for setup', detail: 'Turn on WSL.' }],
    ['paused by setup', idleQueue({ queue: ['paint'], problem: { text: 'No engine', needsPrerequisite: false } }), { state: 'Paused', detail: 'No engine.' }],
    ['behind another app', idleQueue({ queue: ['audio', 'paint'] }), { state: 'Downloads after Audio', detail: 'Up to 300 MB' }],
    ['behind the running download', idleQueue({ queue: ['paint'], running: { capsuleId: 'audio', setup: false } }), { state: 'Downloads after Audio', detail: 'Up to 300 MB' }],
    ['first', idleQueue({ queue: ['paint'] }), { state: 'Downloads next', detail: 'Up to 300 MB' }],
    ['not queued', idleQueue(), undefined],
  ])('in the queue: %s', (_, q, line) => expect(queueLine(app, q, (id) => (id === 'audio' ? 'Audio' : id))).toEqual(line));
});

describe('the catalog the page takes in', () => {
  it('shows every app by the display rules: names, lines and order wherever the state is read', () => {
    showState(
      askState(),
      new AppState({
        catalog: {
          capsules: [
            { id: 'krita-x', displayName: 'Krita', description: 'Krita from the catalog' },
            { id: 'paint-tavrel', displayName: 'Paint Tavrel', tavrelName: 'Paint Tavrel', description: 'Digital painting workspace' },
            { id: 'video', displayName: 'Brannoc Video', description: 'Cut films' },
          ],
        },
      }),
    );
    const capsules = appState.value!.catalog.capsules;
    expect(capsules.map((c) => [c.id, c.name, c.description])).toEqual([
      ['video', 'Video', 'Editing on a timeline'],
      ['paint-tavrel', 'Paint', 'Digital painting'],
      ['krita-x', 'Krita', 'Krita from the catalog'],
    ]);
    // The tab's app name and a new project's name use the same name.
    expect(sessionAppName({ capsuleId: 'paint-tavrel' })).toBe('Paint');
    expect(blankRequest(capsules[1], undefined).request.name).toBe('Paint project');
  });
});
