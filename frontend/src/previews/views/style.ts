// The surface's style sheet, themed by the host's mode and accent.

export interface Theme {
  mode?: 'dark' | 'light';
  accent?: string;
}

const TOKENS = {
  dark: { bg: '#101516', panel: '#171e20', raised: '#1c2527', line: '#2c393c', text: '#edf2ef', muted: '#95a3a3', accent: '#65bdad' },
  light: { bg: '#f1f3f0', panel: '#fff', raised: '#f7f8f6', line: '#d2d8d5', text: '#172021', muted: '#606d6e', accent: '#34786c' },
};

const validColour = (c: string) => typeof CSS !== 'undefined' && typeof CSS.supports === 'function' && CSS.supports('color', c);

export function surfaceStyle(theme?: Theme): string {
  const t = { ...TOKENS[theme?.mode === 'light' ? 'light' : 'dark'] };
  if (theme?.accent && validColour(theme.accent)) t.accent = theme.accent;
  return `
:host { display: block; }
.sdk-root {
  --bg: ${t.bg}; --panel: ${t.panel}; --raised: ${t.raised}; --line: ${t.line}; --text: ${t.text}; --muted: ${t.muted}; --accent: ${t.accent};
  background: var(--bg); color: var(--text); padding: 24px; box-sizing: border-box;
  font: 14px/1.4 Inter, system-ui, -apple-system, "Segoe UI", Roboto, sans-serif; min-height: 100%;
}
.sdk-root * { box-sizing: border-box; }
.sdk-error strong { display: block; margin-bottom: 6px; }
.masthead { display: grid; grid-template-columns: 1fr auto; gap: 6px 16px; margin-bottom: 16px; }
.masthead .kind { color: var(--accent); text-transform: uppercase; font-size: 11px; letter-spacing: .08em; }
.masthead h2 { margin: 0; font-size: 20px; }
.masthead .path { color: var(--muted); font-size: 12px; }
.masthead button, .sdk-root button.item { font: inherit; color: inherit; }
.masthead button.open { align-self: start; background: var(--accent); color: var(--bg); border: 0; border-radius: 6px; padding: 6px 12px; cursor: pointer; }
.metrics { grid-column: 1 / -1; display: grid; grid-template-columns: repeat(4, minmax(0, 1fr)); gap: 8px; }
.metric { background: var(--panel); border: 1px solid var(--line); border-radius: 8px; padding: 8px 10px; }
.metric .v { font-size: 16px; font-weight: 600; }
.metric .k { color: var(--muted); font-size: 11px; }
.coverage { grid-column: 1 / -1; color: var(--muted); font-size: 12px; }
.panels { display: grid; grid-template-columns: repeat(auto-fit, minmax(280px, 1fr)); gap: 12px; }
.panel { background: var(--panel); border: 1px solid var(--line); border-radius: 10px; padding: 12px; min-width: 0; }
.panel.wide { grid-column: 1 / -1; }
.panel h3 { margin: 0 0 8px; font-size: 13px; color: var(--muted); font-weight: 600; }
.panel img { max-width: 100%; display: block; border-radius: 6px; background: var(--raised); }
.list { display: flex; flex-direction: column; gap: 2px; }
button.item { display: flex; justify-content: space-between; gap: 8px; width: 100%; text-align: left; background: transparent; border: 0; border-radius: 6px; padding: 4px 6px; cursor: pointer; }
button.item:hover, button.item[aria-pressed="true"] { background: var(--raised); }
.sub { color: var(--muted); font-size: 12px; }
.notice { color: var(--muted); }
.lane { position: relative; height: 34px; border-bottom: 1px solid var(--line); }
.lane .label { position: absolute; left: 0; top: 2px; font-size: 11px; color: var(--muted); width: 110px; overflow: hidden; white-space: nowrap; text-overflow: ellipsis; }
.lane .track { position: absolute; left: 116px; right: 0; top: 4px; bottom: 4px; }
.block { position: absolute; top: 0; bottom: 0; border-radius: 4px; background: color-mix(in srgb, var(--accent) 55%, transparent); border: 1px solid var(--accent); overflow: hidden; font-size: 10px; padding: 1px 3px; }
.block svg.wave { position: absolute; left: 0; right: 0; bottom: 0; height: 60%; width: 100%; fill: color-mix(in srgb, var(--text) 55%, transparent); }
.block.transition { background: color-mix(in srgb, var(--muted) 40%, transparent); border-color: var(--muted); }
.lane svg.automation { position: absolute; inset: 0; width: 100%; height: 100%; fill: none; stroke: #e0b050; stroke-width: 2; vector-effect: non-scaling-stroke; pointer-events: none; }
.marker-lane { position: relative; margin-left: 116px; }
.markers { position: relative; }
.marker { position: absolute; font-size: 10px; color: var(--accent); white-space: nowrap; border-left: 1px solid var(--accent); padding-left: 3px; }
.marker.left { transform: translateX(-100%); border-left: 0; border-right: 1px solid var(--accent); padding: 0 3px 0 0; }
.ruler { position: relative; height: 18px; margin-left: 116px; font-size: 10px; color: var(--muted); }
.ruler span { position: absolute; transform: translateX(-50%); }
.grid { border-collapse: collapse; font-size: 12px; }
.grid td, .grid th { border: 1px solid var(--line); padding: 3px 6px; }
.grid th { color: var(--muted); font-weight: 500; }
.stage { position: relative; width: 100%; background: var(--raised); border-radius: 8px; overflow: hidden; }
.stage svg { display: block; width: 100%; height: auto; }
.scene { position: relative; width: 100%; height: 360px; border-radius: 8px; overflow: hidden; background: #090d0f; }
.scene canvas { display: block; width: 100%; height: 100%; }
.scene .hint { position: absolute; left: 10px; bottom: 8px; font-size: 11px; color: #95a3a3; }
.scene button.reset { position: absolute; right: 10px; top: 10px; }
.swatch { display: inline-block; width: 12px; height: 12px; border-radius: 3px; vertical-align: middle; margin-right: 6px; border: 1px solid var(--line); }
.filmstrip, .filmstrip .list { display: flex; flex-direction: row; gap: 6px; overflow-x: auto; }
.filmstrip button { flex: 0 0 auto; width: 120px; flex-direction: column; justify-content: flex-start; }
.filmstrip .thumb { display: block; width: 100%; aspect-ratio: 16 / 9; background: var(--raised); border: 1px solid var(--line); border-radius: 4px; overflow: hidden; }
.filmstrip .thumb svg, .filmstrip .thumb img { display: block; width: 100%; height: 100%; object-fit: contain; }
svg .connector { pointer-events: none; }
.page { background: #fff; color: #172021; padding: 24px; border-radius: 4px; min-height: 220px; }
.page h1, .page h2, .page h3 { margin: 0 0 8px; }
dl.inspector { display: grid; grid-template-columns: auto 1fr; gap: 2px 10px; margin: 0; font-size: 12px; }
dl.inspector dt { color: var(--muted); }
dl.inspector dd { margin: 0; }
`;
}
