import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { Fold } from '../../src/ui/Fold';
import { ErrorBoundary } from '../../src/shell/ErrorBoundary';
import { reporter } from '../../src/ui/errors';
import { STORAGE_KEY } from '../../src/state/prefs';

afterEach(() => {
  cleanup();
  localStorage.clear();
  vi.restoreAllMocks();
});

describe('fold sections', () => {
  it('remember their open state under their key', () => {
    render(
      <Fold title="Files" summary="3 files" foldKey="home.files">
        <p>inside</p>
      </Fold>,
    );
    const heading = screen.getByRole('button', { name: /Files/ });
    expect(heading.getAttribute('aria-expanded')).toBe('false');
    fireEvent.click(heading);
    expect(screen.getByText('inside')).toBeTruthy();
    expect(JSON.parse(localStorage.getItem(STORAGE_KEY.FOLDS)!)).toEqual({ 'home.files': true });
    cleanup();
    render(<Fold title="Files" foldKey="home.files">x</Fold>);
    expect(screen.getByRole('button', { name: /Files/ }).getAttribute('aria-expanded')).toBe('true');
  });

  it('start as their default says when the stored value is malformed', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    localStorage.setItem(STORAGE_KEY.FOLDS, '["home.files"]');
    render(<Fold title="Files" foldKey="home.files" defaultOpen>x</Fold>);
    expect(screen.getByRole('button', { name: /Files/ }).getAttribute('aria-expanded')).toBe('true');
    expect(warn).toHaveBeenCalled();
  });
});

describe('the error boundary', () => {
  it('replaces the window with the reload screen and reports a drawing failure', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const report = vi.spyOn(reporter, 'report').mockReturnValue(true);
    const Broken = () => {
      throw new Error('no such project');
    };
    render(
      <ErrorBoundary>
        <Broken />
      </ErrorBoundary>,
    );
    expect(screen.getByText("Something went wrong in Tavrel's window")).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Reload' })).toBeTruthy();
    expect(report).toHaveBeenCalledWith('render', expect.objectContaining({ message: 'no such project' }), expect.any(String));
  });
});

import { Menu } from '../../src/ui/Menu';
import { openOverlays } from '../../src/state/store';

describe('menus', () => {
  it('move between enabled items with the arrows, Home and End, and Escape returns to the trigger', async () => {
    const chosen: string[] = [];
    render(
      <Menu
        label="Project actions"
        trigger="⋯"
        entries={[
          { kind: 'heading', label: 'Project' },
          { kind: 'item', label: 'Rename', onSelect: () => chosen.push('rename') },
          { kind: 'item', label: 'Export', onSelect: () => chosen.push('export'), disabled: true },
          { kind: 'separator' },
          { kind: 'item', label: 'Delete', onSelect: () => chosen.push('delete') },
        ]}
      />,
    );
    const trigger = screen.getByRole('button', { name: 'Project actions' });
    fireEvent.click(trigger);
    const menu = await screen.findByRole('menu');
    expect(openOverlays.value).toBe(1);
    expect(document.activeElement?.textContent).toBe('Rename');
    fireEvent.keyDown(menu, { key: 'ArrowDown' });
    expect(document.activeElement?.textContent).toBe('Delete');
    fireEvent.keyDown(menu, { key: 'ArrowDown' });
    expect(document.activeElement?.textContent).toBe('Rename');
    fireEvent.keyDown(menu, { key: 'End' });
    expect(document.activeElement?.textContent).toBe('Delete');
    fireEvent.keyDown(menu, { key: 'Escape' });
    expect(screen.queryByRole('menu')).toBeNull();
    expect(document.activeElement).toBe(trigger);
    expect(openOverlays.value).toBe(0);

    fireEvent.click(trigger);
    fireEvent.click(await screen.findByRole('menuitem', { name: 'Delete' }));
    expect(chosen).toEqual(['delete']);
    fireEvent.click(trigger);
    await screen.findByRole('menu');
    fireEvent.pointerDown(document.body);
    expect(screen.queryByRole('menu')).toBeNull();
  });
});

describe('the logo on the covering screens', () => {
  it('is the page\'s own logo on the blocking notice and the required-update screen, and the second check waits for the first', async () => {
    const { notices } = await import('../../src/state/notices');
    const { BlockingNotice, RequiredUpdateScreen } = await import('../../src/banners/Banners');
    const { requiredUpdate } = await import('../../src/state/banners');
    notices.value = [{ id: 'n', level: 'blocking', title: 'Tavrel is paused', message: 'Back soon.' } as never];
    render(<BlockingNotice />);
    expect(screen.getByTestId('blocking-notice').querySelector('img')?.getAttribute('src')).toBe('./logo.svg');
    cleanup();
    const { updates } = await import('../../src/state/updates');
    // A download address is known, so the screen starts no check of its own.
    updates.state.value = { ...updates.state.value, status: { downloadUrl: 'https://example.com/tavrel' } as never };
    requiredUpdate.value = { minimumVersion: '2.0.0' };
    render(<RequiredUpdateScreen checkingAgain />);
    expect(screen.getByTestId('required-update').querySelector('img')?.getAttribute('src')).toBe('./logo.svg');
    expect((screen.getByRole('button', { name: 'Check again' }) as HTMLButtonElement).disabled).toBe(true);
    requiredUpdate.value = undefined;
    notices.value = [];
  });
});

describe("an app page's status line", () => {
  it('keeps the dot beside its words, and the office apps have icons of their own', async () => {
    const { Capsule } = await import('../../src/bridge/records/catalog');
    const { AppStatusLine } = await import('../../src/rail');
    const { railIcon } = await import('../../src/rail/AppRail');
    const { shownCatalog } = await import('../../src/rail/catalogView');
    const office = ['libre-writer', 'libre-calc', 'libre-impress'].map(
      (appId, i) => new Capsule({ id: `app-${i}`, appId, displayName: ['Document Tavrel', 'Data Tavrel', 'Deck Tavrel'][i] }),
    );
    expect(new Set(shownCatalog(office).map(railIcon)).size).toBe(3);
    render(<AppStatusLine capsule={office[0]} />);
    const dot = screen.getByTestId('app-status').querySelector('.status-dot')!;
    expect(dot.parentElement!.textContent).toBe('Checking');
  });
});

describe('the alert stack', () => {
  it('has the error line, and the notice line floats apart from it', async () => {
    const { MessageLines, NoticeLine } = await import('../../src/shell/MessageLines');
    const { errorLine, noticeLine } = await import('../../src/state/store');
    errorLine.value = 'Tavrel could not save the project.';
    noticeLine.value = 'Project renamed.';
    const { container } = render(<MessageLines />);
    expect([...container.querySelectorAll('[data-testid]')].map((e) => e.getAttribute('data-testid'))).toEqual(['error-line']);
    expect(render(<NoticeLine />).getByTestId('notice-line').textContent).toBe('Project renamed.');
    errorLine.value = '';
    noticeLine.value = '';
  });
});
