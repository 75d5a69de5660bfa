// Sizes as the page writes them: "0 B", "512 B", "12 KB", "3.4 MB".
const UNITS = ['KB', 'MB', 'GB', 'TB'] as const;

export function formatSize(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes <= 0) return '0 B';
  if (bytes < 1000) return `${Math.round(bytes)} B`;
  let value = bytes;
  for (let i = 0; i < UNITS.length; i++) {
    value /= 1024;
    const digits = i === 0 ? 0 : 1;
    const shown = value.toFixed(digits);
    if (Number(shown) < 1000 || i === UNITS.length - 1) return `${shown} ${UNITS[i]}`;
  }
  return `${value.toFixed(1)} TB`;
}
