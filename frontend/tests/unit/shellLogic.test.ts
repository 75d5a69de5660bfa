import { describe, expect, it, vi } from 'vitest';
import { formatSize } from '../../src/state/format';
import { ErrorReporter, describeError, type ErrorReport } from '../../src/ui/errors';
import { shortcutFor, tabIndexFor, type KeyLike } from '../../src/state/shortcuts';
import { isStrayKey, strayKeyMessage } from '../../src/shell/strayKeys';
import { resolveAppearance, capsuleTheme } from '../../src/state/appearance';
import { checkFolds } from '../../src/state/prefs';
import { placeMenu } from '../../src/ui/menuPlacement';
import { failureText } from '../../src/state/messages';
import { largerThanScreen } from '../../src/shell/fitWindow';

describe('formatSize', () => {
  it.each([
    [0, '0 B'],
    [1, '1 B'],
    [999, '999 B'],
    [1000, '1 KB'],
    [1536, '2 KB'],
    [1023 * 1024, '1.0 MB'],
    [999 * 1024, '999 KB'],
    [5.25 * 1024 * 1024, '5.3 MB'],
    [3 * 1024 ** 3, '3.0 GB'],
    [2 * 1024 ** 4, '2.0 TB'],
    [5000 * 1024 ** 4, '5000.0 TB'],
  ])('%d bytes read %s', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });
});

describe('error reports', () => {
  const key = (k: Partial<KeyLike>): KeyLike => ({ key: 'a', ctrlKey: false, shiftKey: false, altKey: false, metaKey: false, ...k });

  it('lets ten through in a sliding minute and never drops a drawing failure', async () => {
    let now = 0;
    const sent: ErrorReport[] = [];
    const r = new ErrorReporter(async (x) => void sent.push(x), () => now);
    const passed = Array.from({ length: 11 }, (_, i) => r.report('script', new Error(`boom ${i}`)));
    expect(passed.filter(Boolean)).toHaveLength(10);
    expect(r.report('render', new Error('draw'))).toBe(true);
    now = 59_999;
    expect(r.report('promise', 'late')).toBe(false);
    now = 60_000; // the first report has left the window
    expect(r.report('promise', 'later')).toBe(true);
    expect(sent.map((s) => s.kind)).toEqual([...Array(10).fill('script'), 'render', 'promise']);
  });

  it('describes errors and other values, cut to 8,000 characters', () => {
    const e = new TypeError('x is undefined');
    const d = describeError('script', e, 'in the tab bar');
    expect(d.message).toBe('TypeError: x is undefined');
    expect(d.detail.endsWith('\nin the tab bar')).toBe(true);
    expect(describeError('promise', { code: 7 }).message).toBe('{"code":7}');
    expect(describeError('promise', 'plain').detail).toBe('');
    expect(describeError('script', 'y'.repeat(9000)).message).toHaveLength(8000);
  });

  it('writes a failed send to the console only', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const r = new ErrorReporter(() => Promise.reject(new Error('bridge down')));
    expect(r.report('script', new Error('x'))).toBe(true);
    await new Promise((res) => setTimeout(res, 0));
    expect(warn).toHaveBeenCalledWith('Tavrel could not record a window error', expect.any(Error));
    warn.mockRestore();
  });

  it('names stray keys with their modifiers and place', () => {
    expect(strayKeyMessage(key({ key: 'a', shiftKey: true }), 'page')).toBe(
      "Shift+a character key reached Tavrel's page while an app was on screen; the keyboard was on Tavrel's page itself",
    );
    expect(strayKeyMessage(key({ key: 'Escape', altKey: true, shiftKey: true }), 'frame')).toBe(
      "Option+Shift+Escape reached Tavrel's page while an app was on screen; the keyboard was on the app's frame, which didn't take the key",
    );
    expect(isStrayKey(key({ key: 'Shift' }))).toBe(false);
    expect(isStrayKey(key({ key: 'Tab' }))).toBe(false);
    expect(isStrayKey(key({ key: 'Escape' }))).toBe(false);
    expect(isStrayKey(key({ key: 'c', ctrlKey: true }))).toBe(false);
    expect(isStrayKey(key({ key: 'F5' }))).toBe(true);
  });

  it('shows a failure by its message, a text as it is, anything else as unexpected', () => {
    expect(failureText(new Error('disk full'))).toBe('disk full');
    expect(failureText('no project')).toBe('no project');
    expect(failureText({ nope: 1 })).toBe('Tavrel hit an unexpected error.');
  });
});

describe('shortcuts', () => {
  const ctrl = (key: string, more: Partial<KeyLike> = {}): KeyLike => ({ key, ctrlKey: true, shiftKey: false, altKey: false, metaKey: false, ...more });
  it.each([
    [ctrl('Tab'), { command: 'next-tab' }],
    [ctrl('Tab', { shiftKey: true }), { command: 'previous-tab' }],
    [ctrl('t'), { command: 'open-project' }],
    [ctrl('T'), { command: 'open-project' }],
    [ctrl('w'), { command: 'close-tab' }],
    [ctrl('1'), { command: 'tab', position: 1 }],
    [ctrl('9'), { command: 'tab', position: 9 }],
    [ctrl('T', { shiftKey: true }), undefined],
    [ctrl('0'), undefined],
    [ctrl('t', { altKey: true }), undefined],
    [ctrl('t', { metaKey: true }), undefined],
    [{ ...ctrl('t'), ctrlKey: false }, undefined],
  ])('%o gives %o', (e, cmd) => {
    expect(shortcutFor(e, false)).toEqual(cmd);
  });

  it('is off on macOS', () => {
    expect(shortcutFor(ctrl('t'), true)).toBeUndefined();
  });

  it('moves between tabs, wrapping, and ignores positions past the last', () => {
    expect(tabIndexFor({ command: 'next-tab' }, 2, 3)).toBe(0);
    expect(tabIndexFor({ command: 'previous-tab' }, 0, 3)).toBe(2);
    expect(tabIndexFor({ command: 'tab', position: 3 }, 0, 3)).toBe(2);
    expect(tabIndexFor({ command: 'tab', position: 5 }, 0, 3)).toBeUndefined();
  });
});

describe('appearance', () => {
  it.each([
    ['brannoc-light', false, 'brannoc-light'],
    ['brannoc-light', true, 'brannoc-light'],
    ['brannoc-dark', false, 'brannoc-dark'],
    ['system', true, 'brannoc-dark'],
    ['system', false, 'brannoc-light'],
    ['purple', false, 'brannoc-dark'],
    ['', false, 'brannoc-dark'],
  ])('%s with dark preferred %s is %s', (setting, dark, resolved) => {
    expect(resolveAppearance(setting, dark)).toBe(resolved);
  });
  it('pairs each with its capsule theme', () => {
    expect(capsuleTheme('brannoc-dark')).toBe('one-terminal');
    expect(capsuleTheme('brannoc-light')).toBe('one-newspaper');
  });
});

describe('stored folds', () => {
  it.each([
    [{ projects: true, apps: false }, { projects: true, apps: false }],
    [{ projects: true, apps: 'yes' }, { projects: true }],
    [{}, {}],
    [{ apps: 1 }, undefined],
    [[true], undefined],
    ['open', undefined],
    [null, undefined],
  ])('%o is read as %o', (stored, folds) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    expect(checkFolds(stored)).toEqual(folds);
    warn.mockRestore();
  });
});

describe('menu placement', () => {
  const trigger = (top: number) => ({ top, bottom: top + 30, left: 900, right: 930 });
  it('opens below with room, above when the room below is short and more is above', () => {
    expect(placeMenu(trigger(100), 200, 1000, 800)).toMatchObject({ side: 'below', top: 136 });
    expect(placeMenu(trigger(600), 200, 1000, 800)).toMatchObject({ side: 'above', bottom: 206 });
  });
  it('keeps 12 pixels from the window edges', () => {
    expect(placeMenu(trigger(100), 200, 1000, 800).left).toBe(788);
    expect(placeMenu({ top: 100, bottom: 130, left: 2, right: 30 }, 200, 1000, 800).left).toBe(12);
  });
});

describe('largerThanScreen', () => {
  it.each([
    [{ outerWidth: 1440, outerHeight: 900, availWidth: 1280, availHeight: 1000 }, true],
    [{ outerWidth: 1200, outerHeight: 900, availWidth: 1280, availHeight: 800 }, true],
    [{ outerWidth: 1280, outerHeight: 800, availWidth: 1280, availHeight: 800 }, false],
    [{ outerWidth: 1440, outerHeight: 900 }, false],
    [{ outerWidth: 1440, outerHeight: 900, availWidth: 0, availHeight: 0 }, false],
  ])('%o gives %s', (size, want) => {
    expect(largerThanScreen(size)).toBe(want);
  });
});
