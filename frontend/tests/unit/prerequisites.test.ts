// What the prerequisite panel offers for each requirement a setup reports.
import { describe, expect, it } from 'vitest';
import { actionsFor, prerequisiteOf, setupNotice } from '../../src/state/prerequisites';

describe('runtime prerequisites', () => {
  it.each([
    ['wsl-disabled', ['Turn on WSL']],
    ['wsl-outdated', ['Update WSL']],
    ['restart-pending', ['Restart now']],
    ['rosetta-missing', ['Install Rosetta', 'Continue without Rosetta']],
    ['windows-on-arm', ['Download for Windows on ARM']],
    ['virtualization-disabled', []],
    ['windows-update', []],
  ])('%s offers %o', (requirement, labels) => {
    const p = prerequisiteOf({ requirement, userMessage: 'Windows needs something first.' });
    expect(p).toEqual({ requirement, userMessage: 'Windows needs something first.' });
    expect(actionsFor(p!).actions.map((a) => a.label)).toEqual(labels);
  });
  it('is no prerequisite for another or no requirement', () => {
    expect(prerequisiteOf({ requirement: 'disk-space' })).toBeUndefined();
    expect(prerequisiteOf({ success: true })).toBeUndefined();
  });
  it.each([
    [{ success: true, advice: 'Restart Tavrel once.', userMessage: 'Ready.' }, 'Restart Tavrel once.'],
    [{ success: true }, 'Local runtime is ready.'],
    [{ success: false, userMessage: 'The download stopped.' }, 'The download stopped.'],
    [{ success: false }, 'Local runtime setup could not finish.'],
  ])('setup %# reads %s', (result, want) => expect(setupNotice(result)).toBe(want));
});
