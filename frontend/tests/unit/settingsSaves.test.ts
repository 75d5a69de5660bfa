// Settings saved field by field: a second field saved while the first save
// runs keeps the first change.
import { describe, expect, it, vi } from 'vitest';

const saved: Record<string, unknown>[] = [];
let holdFirst: (() => void) | undefined;
const ops: string[] = [];
vi.mock('../../src/bridge/transport', () => ({
  call: vi.fn(async (op: string, ...args: unknown[]) => {
    ops.push(op);
    if (op === 'SaveSettings') {
      saved.push({ ...(args[0] as Record<string, unknown>) });
      if (saved.length === 1) await new Promise<void>((r) => (holdFirst = r));
      return args[0];
    }
    if (op === 'GetAppState') return { settings: saved.at(-1) ?? {}, catalog: { capsules: [] }, projects: [] };
    return [];
  }),
}));

import { AppState } from '../../src/bridge/records/service';
import { appState } from '../../src/state/store';
import { saveSetting } from '../../src/settings/saveQueue';

describe('saving settings', () => {
  it('saves each field onto the record the previous save wrote, and reloads once at the end', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    appState.value = new AppState({ settings: { appearance: 'brannoc-dark', usageReportsOff: false, capsuleRegistry: '' } });
    const first = saveSetting('appearance', 'brannoc-light');
    const second = saveSetting('usageReportsOff', true);
    await new Promise((r) => setTimeout(r, 0));
    holdFirst!();
    await Promise.all([first, second]);
    expect(saved).toHaveLength(2);
    expect(saved[1]).toMatchObject({ appearance: 'brannoc-light', usageReportsOff: true });
    expect(ops.filter((o) => o === 'GetAppState')).toHaveLength(1);
  });
});
