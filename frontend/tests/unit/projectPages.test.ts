import { beforeEach, describe, expect, it, vi } from 'vitest';

// Each project's files; `held` projects answer only when released.
const files: Record<string, unknown[]> = {};
const held = new Map<string, () => void>();
vi.mock('../../src/bridge/transport', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../../src/bridge/transport')>()),
  call: vi.fn(async (op: string, id: string) => {
    if (op === 'ListProjectHandoffs') {
      if (id === 'broken') throw new Error('open proj_broken/session-traces/handoffs: Not a directory');
      return [];
    }
    if (op !== 'ListProjectFiles') return {};
    if (held.has(id)) await new Promise<void>((r) => held.set(id, r));
    return files[id] ?? [];
  }),
}));

import { HANDOFFS_UNREAD, loadProjectPages, projectFiles, projectHandoffs, selectProject } from '../../src/state/projects';

const file = (path: string) => ({ area: 'working', path, areaPath: path, name: path, size: 1, isDirectory: false, modifiedAt: '' });

describe("the project page's lists", () => {
  beforeEach(() => {
    held.clear();
    vi.spyOn(console, 'warn').mockImplementation(() => {});
  });

  it("drop the project before's files at once on a switch", async () => {
    files.a = [file('a.txt')];
    files.b = [file('b.txt')];
    selectProject('a');
    await vi.waitFor(() => expect(projectFiles.value.map((f) => f.path)).toEqual(['a.txt']));
    held.set('b', () => {});
    selectProject('b');
    expect(projectFiles.value).toEqual([]);
    held.get('b')?.();
    await vi.waitFor(() => expect(projectFiles.value.map((f) => f.path)).toEqual(['b.txt']));
    // Reading the same project again keeps its list meanwhile.
    void loadProjectPages('b');
    expect(projectFiles.value.map((f) => f.path)).toEqual(['b.txt']);
  });

  it('say in a sentence that the handoffs could not be read, not the system error', async () => {
    selectProject('broken');
    await vi.waitFor(() => expect(projectHandoffs.value.error).toBe(HANDOFFS_UNREAD));
    expect(projectHandoffs.value.error).not.toMatch(/Not a directory|proj_/);
  });
});
