import path from 'node:path';
import { describe, expect, it } from 'vitest';
import { checkImports, describe as describeImports } from '../../scripts/imports.mjs';

const FIXTURE = path.join(import.meta.dirname, '../fixtures/imports');

describe('the import check', () => {
  const result = checkImports(FIXTURE);

  it('finds a circle between two stores and nothing else as a circle', () => {
    expect(result.circles).toEqual([['state/launch.ts', 'state/sessions.ts']]);
  });

  it('names each import that breaks the layering and lets the allowed ones pass', () => {
    expect(result.broken.map((b) => `${b.rule} ${b.from} -> ${b.to}`).sort()).toEqual([
      'kit-upward ui/Menu.tsx -> home/index.ts',
      'kit-upward ui/Menu.tsx -> shell/TabBar.tsx',
      'shell-into-view shell/Shell.tsx -> home/words.ts',
      'upward bridge/events.ts -> state/sessions.ts',
      'view-into-shell launch/steps.ts -> shell/TabBar.tsx',
      'view-to-view home/HomeView.tsx -> launch/steps.ts',
    ]);
    expect(describeImports(result)).toContain('import circle: state/launch.ts, state/sessions.ts');
  });
});

describe("the page's own sources", () => {
  it('have no import circle and no import across the layers', () => {
    const result = checkImports(path.join(import.meta.dirname, '../../src'));
    expect(result.files.length).toBeGreaterThan(0);
    expect(describeImports(result)).toEqual([]);
  });
});
