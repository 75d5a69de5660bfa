// The window's appearance: light, dark, or the computer's colour scheme.
export type ResolvedAppearance = 'brannoc-light' | 'brannoc-dark';

export function resolveAppearance(setting: string, prefersDark: boolean): ResolvedAppearance {
  if (setting === 'brannoc-light') return 'brannoc-light';
  if (setting === 'system') return prefersDark ? 'brannoc-dark' : 'brannoc-light';
  return 'brannoc-dark';
}

export const capsuleTheme = (a: ResolvedAppearance): 'one-terminal' | 'one-newspaper' =>
  a === 'brannoc-dark' ? 'one-terminal' : 'one-newspaper';

export const DARK_QUERY = '(prefers-color-scheme: dark)';
