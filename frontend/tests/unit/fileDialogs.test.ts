import { describe, expect, it } from 'vitest';
import { dialogRequest } from '../../src/bridge/files';
import { emitAndWait, subscribe } from '../../src/bridge/events';
import { addDialogRequest, chooseLabel, dialogRequests, matchesPattern, removeDialogRequest, shownEntries } from '../../src/state/fileDialogs';

const entry = (name: string, kind: 'folder' | 'file' | 'other' = 'file') => ({ name, kind, size: 1, modified: '', link: false });

describe('the page file chooser rules', () => {
  it('matches filter patterns without regard to case', () => {
    const cases: [string, string, boolean][] = [
      ['Poster.ZIP', '*.zip', true],
      ['poster.zip.txt', '*.zip', false],
      ['catalog.json', '*.json;*.txt', true],
      ['notes.txt', '*.json; *.txt', true],
      ['report-07.pdf', 'report-??.pdf', true],
      ['report-7.pdf', 'report-??.pdf', false],
      ['a+b(1).zip', '*.zip', true],
    ];
    for (const [name, pattern, want] of cases) expect(matchesPattern(name, pattern), `${name} ~ ${pattern}`).toBe(want);
  });

  it('lists folders first, then the files the filter lets through, by name', () => {
    const entries = [entry('b.zip'), entry('Zeta', 'folder'), entry('a.txt'), entry('alpha', 'folder'), entry('file10.zip'), entry('file9.zip')];
    expect(shownEntries(entries, { foldersOnly: false, filter: { name: 'Archives', pattern: '*.zip' } }).map((e) => e.name)).toEqual([
      'alpha', 'Zeta', 'b.zip', 'file9.zip', 'file10.zip',
    ]);
    expect(shownEntries(entries, { foldersOnly: true }).map((e) => e.name)).toEqual(['alpha', 'Zeta']);
    expect(shownEntries(entries, { foldersOnly: false })).toHaveLength(6);
  });

  it('names the primary button for the dialog', () => {
    expect(chooseLabel({ kind: 'saveFile', title: 'Export Tavrel project' })).toBe('Save');
    expect(chooseLabel({ kind: 'chooseFolder', title: 'Import Tavrel session folder' })).toBe('Choose folder');
    expect(chooseLabel({ kind: 'openFiles', title: 'Import a file into this project' })).toBe('Add');
    expect(chooseLabel({ kind: 'openFile', title: 'Import Tavrel project' })).toBe('Import');
    expect(chooseLabel({ kind: 'openFile', title: 'Open a file in Tavrel' })).toBe('Open');
  });

  it('reads dialog requests from events and drops what is not one', () => {
    expect(dialogRequest({ id: 3, kind: 'saveFile', title: 'Export', defaultName: 'P.zip', filters: [{ name: 'Z', pattern: '*.zip' }, {}] })).toEqual({
      id: 3, kind: 'saveFile', title: 'Export', defaultName: 'P.zip', filters: [{ name: 'Z', pattern: '*.zip' }],
    });
    expect(dialogRequest({ kind: 'openFile' })).toBeUndefined();
    expect(dialogRequest('x')).toBeUndefined();
    addDialogRequest({ id: 1, kind: 'openFile' });
    addDialogRequest({ id: 1, kind: 'openFile' }); // a page that reconnects hears it again
    addDialogRequest({ id: 2, kind: 'chooseFolder' });
    expect(dialogRequests.value.map((d) => d.id)).toEqual([1, 2]);
    removeDialogRequest(1);
    expect(dialogRequests.value.map((d) => d.id)).toEqual([2]);
    removeDialogRequest(2);
  });
});

describe('emitAndWait', () => {
  it('waits for every listener, also when one fails', async () => {
    const done: string[] = [];
    const stopA = subscribe('test:wait', async () => {
      await new Promise((r) => setTimeout(r, 20));
      done.push('slow');
    });
    const stopB = subscribe('test:wait', () => {
      throw new Error('broken');
    });
    await emitAndWait('test:wait', {});
    expect(done).toEqual(['slow']);
    stopA();
    stopB();
  });
});
