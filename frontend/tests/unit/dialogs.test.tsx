import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { askConfirm, askNameTaken, confirmRequest, nameTakenRequest, nameTakenText, withNameChoice } from '../../src/state/dialogs';
import { ConfirmDialog, NameTakenDialog } from '../../src/shell/Questions';

afterEach(() => {
  cleanup();
  confirmRequest.value?.answer(false);
  nameTakenRequest.value?.answer(undefined);
});

describe('askConfirm', () => {
  it('answers with the button pressed; Escape and a second question count as Cancel', async () => {
    render(<ConfirmDialog />);
    const first = askConfirm('Delete Poster?', 'It goes for good.', 'Delete', true);
    await screen.findByText('Delete Poster?');
    const second = askConfirm('Stop the app?', 'Unsaved work is kept.');
    expect(await first).toBe(false);
    fireEvent.click(await screen.findByRole('button', { name: 'OK' }));
    expect(await second).toBe(true);

    const third = askConfirm('Remove?', 'x', 'Remove', true);
    const remove = await screen.findByRole('button', { name: 'Remove' });
    expect(remove.className).toContain('danger');
    fireEvent.keyDown(screen.getByRole('dialog'), { key: 'Escape' });
    expect(await third).toBe(false);
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});

describe('name taken', () => {
  it.each([
    [
      { name: 'a.png', keepBothName: 'a (2).png' },
      'Replace a.png?',
      'Poster already has a file named a.png. Replace it with this one, or keep both: this one is saved as a (2).png.',
      true,
    ],
    [
      { name: 'a.png', keepBothName: '  ' },
      'Replace a.png?',
      "Poster already has a file named a.png, and there's no free name left beside it. Replace it with this one?",
      false,
    ],
  ])('%o', (taken, title, message, keepBoth) => {
    expect(nameTakenText(taken, 'Poster')).toEqual({ title, message, keepBoth });
  });

  it('offers Keep both only when there is a free name', async () => {
    render(<NameTakenDialog />);
    const choice = askNameTaken({ name: 'a.png', keepBothName: '' }, 'Poster');
    await screen.findByText('Replace a.png?');
    expect(screen.queryByRole('button', { name: 'Keep both' })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Replace' }));
    expect(await choice).toBe('replace');
  });

  it('runs again with the answer, or gives nothing when cancelled', async () => {
    type Transfer = { ok: boolean; nameTaken?: { name: string; keepBothName?: string } };
    const taken: Transfer = { ok: false, nameTaken: { name: 'a.png', keepBothName: 'a (2).png' } };
    const done: Transfer = { ok: true };
    const op = vi.fn(async (choice: string): Promise<Transfer> => (choice === '' ? taken : done));
    expect(await withNameChoice('Poster', op, async () => 'keep-both')).toBe(done);
    expect(op.mock.calls.map((c) => c[0])).toEqual(['', 'keep-both']);

    op.mockClear();
    expect(await withNameChoice('Poster', op, async () => undefined)).toBeUndefined();
    expect(op).toHaveBeenCalledTimes(1);

    const free = vi.fn(async (): Promise<Transfer> => done);
    const ask = vi.fn();
    expect(await withNameChoice('Poster', free, ask)).toBe(done);
    expect(ask).not.toHaveBeenCalled();
  });
});
