// The prerequisite panel's actions and the failed launch: a fixed runtime
// retries it, a restart keeps it, a refused restart drops it again.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/preact';

const answers: Record<string, () => unknown> = {};
vi.mock('../../src/bridge/transport', () => ({
  call: vi.fn(async (op: string) => (answers[op] ? answers[op]() : {})),
}));

import { PrerequisitePanel } from '../../src/ui/PrerequisitePanel';
import { prerequisite } from '../../src/state/prerequisites';
import { setLaunchHooks } from '../../src/state/prerequisiteActions';
import { busy } from '../../src/state/store';

afterEach(() => {
  cleanup();
  for (const k of Object.keys(answers)) delete answers[k];
});

function panelWith(requirement: string) {
  const hooks = { keepForRestart: vi.fn(), forgetForRestart: vi.fn(), retryFailed: vi.fn() };
  setLaunchHooks(hooks);
  busy.value = 'idle';
  prerequisite.value = { requirement: requirement as never, userMessage: 'Windows needs something first.' };
  render(<PrerequisitePanel />);
  return hooks;
}

describe('the prerequisite panel and the failed launch', () => {
  it.each([
    ['Turn on WSL', 'wsl-disabled', 'EnableRuntimePrerequisite'],
    ['Continue without Rosetta', 'rosetta-missing', 'DeclineRuntimePrerequisite'],
  ])('%s that succeeds retries the failed launch', async (label, requirement, op) => {
    answers[op] = () => ({ success: true });
    const hooks = panelWith(requirement);
    fireEvent.click(screen.getByRole('button', { name: label }));
    await vi.waitFor(() => expect(hooks.retryFailed).toHaveBeenCalledTimes(1));
  });

  it('does not retry when the runtime still needs something', async () => {
    answers.EnableRuntimePrerequisite = () => ({ success: false, requirement: 'restart-pending', userMessage: 'Restart first.' });
    const hooks = panelWith('wsl-disabled');
    fireEvent.click(screen.getByRole('button', { name: 'Turn on WSL' }));
    await vi.waitFor(() => expect(prerequisite.value?.requirement).toBe('restart-pending'));
    expect(hooks.retryFailed).not.toHaveBeenCalled();
  });

  it.each([
    ['keeps the launch across a restart', () => ({}), false],
    ['drops it again when the restart is refused', () => Promise.reject(new Error('Windows refused')), true],
  ])('Restart now %s', async (_, answer, dropped) => {
    answers.RestartForRuntimePrerequisite = answer;
    const hooks = panelWith('restart-pending');
    fireEvent.click(screen.getByRole('button', { name: 'Restart now' }));
    await vi.waitFor(() => expect(busy.value).toBe('idle'));
    await vi.waitFor(() => expect(hooks.keepForRestart).toHaveBeenCalledTimes(1));
    expect(hooks.forgetForRestart).toHaveBeenCalledTimes(dropped ? 1 : 0);
  });
});
