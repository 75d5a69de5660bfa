import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  DownloadMeasure, StageTimer, TIMINGS_KEY, downloadLine, downloadSize, downloadWaitLine, failedDownloadsLine, formatDuration,
  laterStagesMs, median, progressPayload, readTimings, setupPausedLine, waitLine, type TimingStorage,
} from '../../src/state/launch/progress';
import { stageLabel, stageStates } from '../../src/state/launch/stages';

class MemoryStorage implements TimingStorage {
  items = new Map<string, string>();
  failWrites = false;
  getItem(k: string) {
    return this.items.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    if (this.failWrites) throw new Error('quota');
    this.items.set(k, v);
  }
  timings() {
    return JSON.parse(this.items.get(TIMINGS_KEY) ?? '{}');
  }
}

beforeEach(() => vi.spyOn(console, 'warn').mockImplementation(() => {}));
afterEach(() => vi.restoreAllMocks());

const S = 1000;
const MIN = 60 * S;
const MB = 1_048_576;

describe('durations and sizes', () => {
  it.each([
    [0, '1 second'],
    [1400, '1 second'],
    [2 * S, '2 seconds'],
    [59.4 * S, '59 seconds'],
    [59.6 * S, '1 minute'],
    [60 * S, '1 minute'],
    [150 * S, '3 minutes'],
    [89 * MIN, '89 minutes'],
    [89.7 * MIN, '1.5 hours'],
    [90 * MIN, '1.5 hours'],
    [100 * MIN, '1.5 hours'],
    [120 * MIN, '2 hours'],
  ])('%d ms reads %s', (ms, text) => expect(formatDuration(ms)).toBe(text));

  it.each([
    [0, '0 MB'],
    [12.4 * MB, '12 MB'],
    [999 * MB, '999 MB'],
    [1000 * MB, '1.0 GB'],
    [2.26 * 1024 * MB, '2.3 GB'],
  ])('%d bytes read %s', (bytes, text) => expect(downloadSize(bytes)).toBe(text));
});

describe('the wait line', () => {
  it.each([
    // elapsed, typical, later stages, line
    [4999, 20 * S, undefined, ''],
    [5 * S, undefined, undefined, '5 seconds so far'],
    [12 * S, 40 * S, undefined, 'About 28 seconds left for this step.'],
    [12 * S, 40 * S, 2 * MIN, 'About 2 minutes left.'],
    [40 * S, 40 * S, undefined, 'About 1 second left for this step.'],
    [50 * S, 40 * S, undefined, 'About 1 second left for this step.'],
    [51 * S, 40 * S, undefined, 'Taking longer than usual here (usually 40 seconds). 51 seconds so far.'],
  ])('%d ms in, typically %s: %s', (elapsed, typical, later, line) => expect(waitLine(elapsed, typical, later)).toBe(line));

  it.each([
    [[5], 5],
    [[9, 1, 5], 5],
    [[1, 2, 4, 7], 3],
    [[1, 2], 2],
    [[], undefined],
  ])('the typical duration of %j is %s', (list, typical) => expect(median(list)).toBe(typical));

  it('adds the later stages only when every one has a history', () => {
    const t = { 'package:download:a': [10 * S], 'application:a': [20 * S], 'display:a': [5 * S], 'package:a': [1 * S] };
    expect(laterStagesMs(t, 0, 'a', true)).toBe(35 * S);
    expect(laterStagesMs(t, 0, 'a', false)).toBe(26 * S);
    expect(laterStagesMs(t, 1, 'a', true)).toBe(25 * S);
    expect(laterStagesMs({ 'application:a': [1] }, 1, 'a', false)).toBeUndefined();
    expect(laterStagesMs({}, 3, 'a', false)).toBe(0);
  });
});

describe('stage timings', () => {
  const run = (storage: MemoryStorage | undefined, phases: [string, number][], { ahead = false } = {}) => {
    const timer = new StageTimer(() => storage);
    timer.begin('paint');
    if (ahead) timer.markStartedAhead();
    for (const [phase, at] of phases) timer.phase(phase, at);
    return timer;
  };

  it('stores each finished stage under its key, the download stage apart', () => {
    const storage = new MemoryStorage();
    run(storage, [
      ['preparing-runtime', 0],
      ['checking-package', 4000],
      ['downloading-workspace', 5000],
      ['starting-workspace', 30_400.4],
      ['opening-workspace', 31_000],
      ['connecting-stream', 40_000],
      ['ready', 41_000],
    ]);
    expect(storage.timings()).toEqual({
      setup: [4000],
      'package:download:paint': [26_400],
      'application:paint': [9600],
      'display:paint': [1000],
    });
  });

  it('stores nothing for the stage a launch failed in, nor for a launch started ahead', () => {
    const failed = new MemoryStorage();
    const timer = run(failed, [['preparing-runtime', 0], ['checking-package', 1000]]);
    timer.phase('failed', 9000);
    timer.phase('ready', 9500);
    expect(failed.timings()).toEqual({ setup: [1000] });

    const ahead = new MemoryStorage();
    run(ahead, [['preparing-runtime', 0], ['checking-package', 1000], ['ready', 2000]], { ahead: true });
    expect(ahead.items.size).toBe(0);
  });

  it('keeps the last five of a key and drops entries that are not durations', () => {
    const storage = new MemoryStorage();
    storage.setItem(TIMINGS_KEY, JSON.stringify({ setup: [1, 2, -3, 'x', 4, null, 5, 6], other: 'nope' }));
    expect(readTimings(storage)).toEqual({ setup: [1, 2, 4, 5, 6] });
    run(storage, [['preparing-runtime', 0], ['checking-package', 7]]);
    expect(storage.timings().setup).toEqual([2, 4, 5, 6, 7]);
  });

  it('starts afresh from a corrupt history and survives storage that fails', () => {
    const storage = new MemoryStorage();
    storage.setItem(TIMINGS_KEY, '{not json');
    expect(readTimings(storage)).toEqual({});
    run(storage, [['preparing-runtime', 0], ['checking-package', 10]]);
    expect(storage.timings()).toEqual({ setup: [10] });

    storage.failWrites = true;
    expect(() => run(storage, [['preparing-runtime', 0], ['checking-package', 10]])).not.toThrow();
    expect(() => run(undefined, [['preparing-runtime', 0], ['checking-package', 10]])).not.toThrow();
    const throwing = { getItem: () => { throw new Error('denied'); }, setItem: () => {} };
    expect(readTimings(throwing)).toEqual({});
  });
});

describe('stage states', () => {
  it.each([
    ['preparing-runtime', '', ['working', 'waiting', 'waiting', 'waiting']],
    ['loading-workspace-ui', '', ['ready', 'ready', 'working', 'waiting']],
    ['ready', '', ['ready', 'ready', 'ready', 'ready']],
    ['failed', 'downloading-workspace', ['ready', 'stopped', 'waiting', 'waiting']],
  ])('%s (stopped in %s)', (phase, stoppedAt, states) => expect(stageStates(phase, stoppedAt)).toEqual(states));

  it.each([
    ['ready', {}, 'Done'],
    ['working', {}, ''],
    ['waiting', {}, 'Waiting'],
    ['waiting', { failed: true }, ''],
    ['stopped', {}, 'Stopped'],
    ['stopped', { needsHost: true }, 'Needs you'],
  ] as const)('%s %j reads %j', (state, opts, label) => expect(stageLabel(state, opts)).toBe(label));
});

describe('download measures on a fake clock', () => {
  const feed = (m: DownloadMeasure, points: [number, number, number][]) => {
    for (const [at, done, total] of points) m.update({ doneBytes: done, totalBytes: total }, at);
  };

  it('measures the rate over at least three seconds and words the time left', () => {
    const m = new DownloadMeasure('paint', false, 0);
    feed(m, [[0, 0, 400 * MB], [2000, 20 * MB, 400 * MB]]);
    expect(m.rate()).toBeUndefined();
    expect(downloadWaitLine(m, 2000, 2000, undefined)).toBe('20 MB of 400 MB.');
    expect(downloadLine(m, 2000).line).toBe('20 MB of 400 MB · working out the time left');
    feed(m, [[4000, 40 * MB, 400 * MB]]);
    // 10 MB a second: 36 seconds left.
    expect(downloadWaitLine(m, 4000, 4000, undefined)).toBe('40 MB of 400 MB. About 36 seconds left for this step.');
    expect(downloadWaitLine(m, 4000, 4000, 60 * S)).toBe('40 MB of 400 MB. About 2 minutes left.');
    expect(downloadLine(m, 4000)).toEqual({ doing: 'Downloading', line: '40 MB of 400 MB · about 36 seconds left' });
    expect(m.percent()).toBe(10);
  });

  it('restarts its samples when the byte count falls', () => {
    const m = new DownloadMeasure('paint', false, 0);
    feed(m, [[0, 0, 100 * MB], [4000, 40 * MB, 100 * MB], [5000, 5 * MB, 100 * MB]]);
    expect(m.samples).toEqual([{ at: 5000, bytes: 5 * MB }]);
    expect(m.rate()).toBeUndefined();
  });

  it('keeps only the last twenty seconds of samples', () => {
    const m = new DownloadMeasure('paint', false, 0);
    feed(m, [[0, 0, 0], [10_000, 1, 0], [25_000, 2, 0]]);
    expect(m.samples.map((s) => s.at)).toEqual([10_000, 25_000]);
  });

  it('is finishing near the end and stays so until the count falls or the total changes', () => {
    const m = new DownloadMeasure('paint', false, 0);
    feed(m, [[0, 0, 100 * MB], [1000, 60 * MB, 100 * MB], [2000, 90 * MB, 100 * MB]]);
    // 45 MB a second over two seconds: the last 10 MB take under 2.5 s.
    expect(m.finishing).toBe(true);
    expect(downloadWaitLine(m, 2000, 2000, undefined)).toBe('90 MB of 100 MB. Finishing up.');
    feed(m, [[30_000, 90 * MB, 100 * MB]]);
    expect(m.finishing).toBe(true);
    feed(m, [[31_000, 90 * MB, 200 * MB]]);
    expect(m.finishing).toBe(false);
    const full = new DownloadMeasure('paint', false, 0);
    feed(full, [[0, 999, 1000]]);
    expect(full.finishing).toBe(true);
  });

  it('is waiting when the count has not grown for six seconds', () => {
    const m = new DownloadMeasure('paint', false, 0);
    feed(m, [[0, 10 * MB, 500 * MB], [5000, 10 * MB, 500 * MB]]);
    expect(m.waiting(5999)).toBe(false);
    expect(m.waiting(6000)).toBe(true);
    expect(downloadWaitLine(m, 6000, 6000, undefined)).toBe('10 MB of 500 MB. Waiting for the connection.');
    expect(downloadLine(m, 6000).line).toBe('10 MB of 500 MB · waiting for the connection');
  });

  it('words a download without a total', () => {
    const m = new DownloadMeasure('paint', false, 0);
    feed(m, [[0, 3 * MB, 0]]);
    expect(downloadWaitLine(m, 1000, 1000, undefined)).toBe('3 MB downloaded.');
    expect(downloadWaitLine(m, 1000, 7000, undefined)).toBe('3 MB downloaded, 7 seconds so far.');
    expect(downloadLine(m, 1000).line).toBe('3 MB so far · working out the time left');
    expect(m.fill()).toBe(0);
  });

  it.each([
    ['stopping', () => Object.assign(new DownloadMeasure('a', false, 0), { stopping: true }), {}, { doing: 'Stopping', line: '' }],
    ['no measure yet', () => undefined, {}, { doing: 'Preparing', line: '' }],
    ['no bytes yet', () => new DownloadMeasure('a', false, 0), { declaredBytes: 300 * MB }, { doing: 'Preparing to download', line: 'Up to 300 MB' }],
    [
      'the engine',
      () => {
        const m = new DownloadMeasure('a', true, 0);
        m.update({ doneBytes: 100 * MB, totalBytes: 900 * MB }, 0);
        return m;
      },
      { app: 'Paint' },
      { doing: 'Getting ready', line: '100 MB of 900 MB · This happens once. Paint is next.' },
    ],
  ])('the download list for %s', (_, make, opts, line) => expect(downloadLine(make(), 1000, opts)).toEqual(line));

  it('fills the rail to at most 99%', () => {
    const m = new DownloadMeasure('a', false, 0);
    m.update({ doneBytes: 100, totalBytes: 100 }, 0);
    expect(m.fill()).toBe(0.99);
  });

  it.each([
    [{ capsuleId: 'a', doneBytes: 1, totalBytes: 2 }, { capsuleId: 'a', setup: false, doneBytes: 1, totalBytes: 2 }],
    [{ capsuleId: 'a', setup: true }, { capsuleId: 'a', setup: true, doneBytes: 0, totalBytes: 0 }],
    [{ capsuleId: '', doneBytes: 1 }, undefined],
    [{ capsuleId: 'a', doneBytes: -1 }, undefined],
    [{ capsuleId: 'a', totalBytes: Infinity }, undefined],
    [{ capsuleId: 'a', doneBytes: '5' }, undefined],
    ['text', undefined],
  ])('the progress payload %j', (payload, taken) => expect(progressPayload(payload)).toEqual(taken));
});

describe('download failure lines', () => {
  it.each([
    [[{ name: 'Paint', reason: 'The disk is full' }], "Paint couldn't download. The disk is full."],
    [[{ name: 'Paint', reason: 'Gone?' }], "Paint couldn't download. Gone?"],
    [
      [{ name: 'Paint', reason: 'a' }, { name: 'Audio', reason: 'b' }, { name: 'Video', reason: 'c' }],
      "Paint, Audio and Video couldn't download. Each one says why on its page.",
    ],
  ])('%j', (failures, line) => expect(failedDownloadsLine(failures)).toBe(line));

  it('pauses downloads with the setup problem', () => {
    expect(setupPausedLine('No engine here')).toBe("Tavrel couldn't get ready, so downloads are paused. No engine here.");
  });
});
