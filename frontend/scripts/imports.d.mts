export interface ImportCheck {
  files: string[];
  circles: string[][];
  broken: { from: string; to: string; rule: 'upward' | 'shell-into-view' | 'view-to-view' }[];
}
export function checkImports(srcDir: string): ImportCheck;
export function describe(result: ImportCheck): string[];
