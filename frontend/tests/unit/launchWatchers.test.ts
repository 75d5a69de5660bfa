import { describe, expect, it } from 'vitest';
import { Project } from '../../src/bridge/records/project';
import { RESUME_WITHIN_MS, checkKeptLaunch, rememberedLabel, startAheadProject } from '../../src/state/launch/watchers';

describe('the start ahead picks the project opened last', () => {
  const project = (id: string, capsuleId: string, starts: string[]) =>
    new Project({ id, capsuleId, sessions: starts.map((startedAt, i) => ({ sessionId: `${id}-${i}`, startedAt })) });

  it.each([
    ['the latest start wins', [project('a', 'x', ['2026-01-01T10:00:00Z']), project('b', 'x', ['2026-01-02T10:00:00Z'])], 'b'],
    ['a tie keeps the first found', [project('a', 'x', ['2026-01-02T10:00:00Z']), project('b', 'x', ['2026-01-02T10:00:00Z'])], 'a'],
    ['an app outside the catalog never starts', [project('a', 'gone', ['2026-01-05T10:00:00Z']), project('b', 'x', ['2026-01-01T10:00:00Z'])], 'b'],
    ['no session, no start ahead', [project('a', 'x', [])], undefined],
  ])('%s', (_, projects, picked) => expect(startAheadProject(projects, ['x'])?.id).toBe(picked));
});

describe('a launch kept over a restart', () => {
  const now = Date.parse('2026-06-01T12:00:00Z');
  it.each([
    ['fresh', { projectId: 'p', savedAt: now - 1000, startingFiles: ['a.txt', '', 3] }, { projectId: 'p', startingFiles: ['a.txt'], restoreLabel: '' }],
    ['two hours old', { projectId: 'p', savedAt: now - RESUME_WITHIN_MS }, { projectId: 'p' }],
    ['older than two hours', { projectId: 'p', savedAt: now - RESUME_WITHIN_MS - 1 }, undefined],
    ['from the future', { projectId: 'p', savedAt: now + 1 }, undefined],
    ['without a project', { savedAt: now }, undefined],
    ['not a record', ['p'], undefined],
  ])('%s', (_, stored, kept) => {
    const got = checkKeptLaunch(stored, now);
    if (kept === undefined) expect(got).toBeUndefined();
    else expect(got).toMatchObject(kept);
  });
});

describe('the remembered-version offer', () => {
  const capsule = { id: 'paint', image: 'reg/paint:2', digest: 'sha256:bb', version: '2.0.0+7', name: 'Paint' };
  it.each([
    ['the current package', { capsuleId: 'paint', image: 'reg/paint:2', digest: 'sha256:bb', catalogVersion: '2.0.0+7' }, undefined, undefined],
    ['an older version', { capsuleId: 'paint', image: 'reg/paint:1', digest: 'sha256:aa', catalogVersion: '1.4.0+3' }, undefined, 'Open with Paint 1.4.0'],
    ['another build of this version', { capsuleId: 'paint', image: 'reg/paint:2', digest: 'sha256:aa', catalogVersion: '2.0.0+6' }, undefined, 'Open with the version it last used'],
    ['a digest the catalog does not give', { capsuleId: 'paint', image: 'reg/paint:2', digest: 'sha256:bb', catalogVersion: '2.0.0+7' }, undefined, undefined, { digest: '' }],
    ['a catalog tag of another build without digests', { capsuleId: 'paint', image: 'reg/paint:2-old', digest: '', catalogVersion: '2.0.0' }, undefined, undefined, { digest: '' }],
    ['the same digest in other letters', { capsuleId: 'paint', image: 'reg/paint:2', digest: 'SHA256:BB', catalogVersion: '2.0.0+6' }, undefined, undefined],
    ['the installed pending update', { capsuleId: 'paint', image: 'reg/paint:1', digest: 'sha256:aa', catalogVersion: '1.4.0' }, { digest: 'sha256:aa', version: '' }, undefined],
    ['another app', { capsuleId: 'audio', image: 'x', digest: '', catalogVersion: '1' }, undefined, undefined],
  ])('%s', (_, record, pending, label, change: Partial<typeof capsule> = {}) => expect(rememberedLabel(record, { ...capsule, ...change }, pending)).toBe(label));
});
