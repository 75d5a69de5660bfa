// What every view shares: the masthead, panels, inspector, counts, times
// and legible colours.
import { el } from './dom';
import type { Rec, ViewContext } from './context';

export type { Rec };
export const isRec = (v: unknown): v is Rec => v !== null && typeof v === 'object' && !Array.isArray(v);
export const str = (v: unknown, fallback = '') => (typeof v === 'string' && v !== '' ? v : typeof v === 'number' ? String(v) : fallback);
export const num = (v: unknown, fallback = 0) => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);

// A count with its noun, singular or plural.
export function counted(n: number, noun: string, plural = `${noun}s`): string {
  return `${n} ${n === 1 ? noun : plural}`;
}

// A collection's item count, or "Not shown" when it is missing or unavailable.
export function metricCount(c: unknown, noun: string, plural?: string): string {
  if (!isRec(c) || c.status === 'unavailable' || !Array.isArray(c.items)) return 'Not shown';
  const n = typeof c.totalCount === 'number' ? c.totalCount : c.items.length;
  return counted(n, noun, plural);
}

export function allComplete(state: unknown): boolean {
  let complete = true;
  const walk = (v: unknown) => {
    if (Array.isArray(v)) return v.forEach(walk);
    if (!isRec(v)) return;
    if (Array.isArray(v.items) && 'status' in v && v.status !== 'complete') complete = false;
    Object.values(v).forEach(walk);
  };
  walk(state);
  return complete;
}

export function masthead(ctx: ViewContext, label: string, metrics: [string, string][]): HTMLElement {
  const project = isRec(ctx.doc.project) ? ctx.doc.project : {};
  return el(
    'header',
    { class: 'masthead' },
    el('div', null, el('div', { class: 'kind' }, `${label} project`), el('h2', null, str(project.title, 'Untitled')), el('div', { class: 'path' }, str(project.primaryFilePath, 'Project path unavailable'))),
    el('button', { class: 'open', attrs: { type: 'button' }, on: { click: () => ctx.openProject() } }, 'Open project'),
    el('div', { class: 'metrics' }, metrics.map(([k, v]) => el('div', { class: 'metric' }, el('div', { class: 'v' }, v), el('div', { class: 'k' }, k)))),
    el('div', { class: 'coverage' }, allComplete(ctx.state) ? 'Complete project structure' : 'Partial project structure'),
  );
}

export function panel(title: string, body: Node | Node[] | null, wide = false): HTMLElement | null {
  if (!body || (Array.isArray(body) && body.length === 0)) return null;
  return el('section', { class: wide ? 'panel wide' : 'panel' }, el('h3', null, title), body);
}

// Rows of label and value; a value of several lines shows one line each,
// and an empty value leaves its row out.
export type InspectorRow = [string, string | string[]];
export function inspectorPanel(title: string): { panel: HTMLElement; show: (rows: InspectorRow[]) => void } {
  const dl = el('dl', { class: 'inspector' });
  const value = (v: string | string[]) => (Array.isArray(v) ? el('dd', null, v.map((line) => el('div', null, line))) : el('dd', null, v));
  const show = (rows: InspectorRow[]) =>
    dl.replaceChildren(...rows.filter(([, v]) => v.length > 0).flatMap(([k, v]) => [el('dt', null, k), value(v)]));
  return { panel: el('section', { class: 'panel' }, el('h3', null, title), dl), show };
}

// A list of buttons; choosing one marks it and calls `choose`.
export function pickList(rows: { label: string; sub?: string; id: string; thumb?: Node | null }[], choose: (id: string) => void, first?: string): HTMLElement {
  const list = el('div', { class: 'list' });
  const buttons = rows.map((r) =>
    el('button', { class: 'item', attrs: { type: 'button', 'aria-pressed': String(r.id === first), 'data-id': r.id }, on: { click: () => pick(r.id) } },
      r.thumb ? el('span', { class: 'thumb' }, r.thumb) : null, el('span', null, r.label), r.sub ? el('span', { class: 'sub' }, r.sub) : null),
  );
  const pick = (id: string) => {
    buttons.forEach((b) => b.setAttribute('aria-pressed', String(b.dataset.id === id)));
    choose(id);
  };
  list.append(...buttons);
  return list;
}

export function image(url: string, alt: string): HTMLElement {
  return el('img', { attrs: { src: url, alt } });
}

// Ticks of a timeline: steps of 0.1 s to an hour, at most count-1 intervals.
const STEPS = [0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600];
export function tickStep(duration: number, count: number): number {
  const step = STEPS.find((s) => duration / s <= count - 1);
  return step ?? Math.ceil(duration / 3600 / (count - 1)) * 3600;
}
export function clockTime(seconds: number, step: number): string {
  const m = Math.floor(seconds / 60);
  const s = seconds - m * 60;
  return step >= 1 ? `${m}:${String(Math.floor(s + 1e-9)).padStart(2, '0')}` : `${m}:${s.toFixed(1).padStart(4, '0')}`;
}
export function ticks(duration: number | undefined, count: number): { at: number; label: string }[] {
  if (!duration || duration <= 0) return [];
  const step = tickStep(duration, count);
  const out: { at: number; label: string }[] = [];
  for (let t = 0; t < duration - duration * 0.06 + 1e-9; t += step) out.push({ at: t / duration, label: clockTime(t, step) });
  const end = Math.abs(duration - Math.round(duration)) <= 0.05 + 1e-9 ? Math.round(duration) : duration;
  out.push({ at: 1, label: clockTime(end, step) });
  return out;
}
export function frameTime(frames: number, fps: number): string {
  const rate = fps > 0 ? fps : 25;
  const whole = Math.round(rate);
  const total = Math.max(0, Math.floor(frames));
  const ff = total % whole;
  const secs = Math.floor(total / whole);
  return `${String(Math.floor(secs / 60)).padStart(2, '0')}:${String(secs % 60).padStart(2, '0')}:${String(ff).padStart(2, '0')}`;
}

export function ruler(duration: number | undefined, count: number): HTMLElement {
  return el('div', { class: 'ruler' }, ticks(duration, count).map((t) => el('span', { style: `left:${(t.at * 100).toFixed(2)}%` }, t.label)));
}

// Colours: relative luminance, contrast and legible pairs.
const HEX_COLOUR = /^#([0-9a-f]{6})([0-9a-f]{2})?$/i;

// The value when it is a colour "#rrggbb" or "#rrggbbaa", else undefined.
export function hexColour(v: unknown): string | undefined {
  return HEX_COLOUR.test(str(v)) ? str(v) : undefined;
}

function parse(c: string): [number, number, number, number] | undefined {
  const m = HEX_COLOUR.exec(c.trim());
  if (!m) return undefined;
  const v = parseInt(m[1], 16);
  return [(v >> 16) & 255, (v >> 8) & 255, v & 255, m[2] ? parseInt(m[2], 16) / 255 : 1];
}
const BASE: [number, number, number] = [0x10, 0x15, 0x16];
function luminance(c: string): number {
  const p = parse(c) ?? [0, 0, 0, 1];
  const rgb = [0, 1, 2].map((i) => p[i] * p[3] + BASE[i] * (1 - p[3]));
  const lin = rgb.map((x) => {
    const s = x / 255;
    return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * lin[0] + 0.7152 * lin[1] + 0.0722 * lin[2];
}
export function contrast(a: string, b: string): number {
  const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
}
export function legible(background?: string, text?: string): { background?: string; color?: string } {
  const bg = background && parse(background) ? background : undefined;
  const fg = text && parse(text) ? text : undefined;
  if (bg && fg) return { background: bg, color: fg };
  if (bg) return { background: bg, color: contrast(bg, '#000000') >= contrast(bg, '#ffffff') ? '#000000' : '#ffffff' };
  if (fg) return contrast(fg, '#101516') >= 4.5 ? { color: fg } : { background: '#ffffff', color: fg };
  return {};
}
export const colourStyle = (c: { background?: string; color?: string }) =>
  [c.background ? `background:${c.background}` : '', c.color ? `color:${c.color}` : ''].filter(Boolean).join(';');

// A polyline over a drawing, in its style's line colour and width.
export interface Line {
  points: { x: number; y: number }[];
  color?: string;
  width?: number;
}

// The first `rows` rows of up to `cols` cells of a table, as text.
export function tableExcerpt(cells: unknown, rows = 4, cols = 5): string[][] {
  return (Array.isArray(cells) ? cells.slice(0, rows) : []).map((row) => (Array.isArray(row) ? row.slice(0, cols).map((c) => str(c)) : []));
}

// A shape of a drawing. `inner` draws the shape's content inside its box
// (in place of its label); `unit` is the drawing's larger side.
export interface DrawnShape {
  id: string;
  bounds: Rec;
  label?: string;
  fill?: string;
  color?: string;
  inner?: (box: Box, unit: number) => SVGElement | null;
}
export interface Box {
  x: number;
  y: number;
  width: number;
  height: number;
}

// Boxes drawn from bounds and lines drawn from points, scaled into a view box.
export function boundsDrawing(
  shapes: DrawnShape[],
  size?: { width: number; height: number },
  onPick?: (id: string) => void,
  lines: Line[] = [],
): SVGElement | null {
  const bounded = shapes.filter((s) => isRec(s.bounds));
  const drawn = lines.filter((l) => l.points.length >= 2);
  if (bounded.length === 0 && drawn.length === 0) return null;
  const corners = drawn.flatMap((l) => l.points);
  const w = size?.width || Math.max(...bounded.map((s) => num(s.bounds.x) + num(s.bounds.width)), ...corners.map((p) => p.x), 1);
  const h = size?.height || Math.max(...bounded.map((s) => num(s.bounds.y) + num(s.bounds.height)), ...corners.map((p) => p.y), 1);
  const ns = 'http://www.w3.org/2000/svg';
  const root = document.createElementNS(ns, 'svg');
  root.setAttribute('viewBox', `0 0 ${w} ${h}`);
  for (const s of bounded) {
    const g = document.createElementNS(ns, 'g');
    const r = document.createElementNS(ns, 'rect');
    r.setAttribute('x', String(num(s.bounds.x)));
    r.setAttribute('y', String(num(s.bounds.y)));
    r.setAttribute('width', String(Math.max(num(s.bounds.width), 1)));
    r.setAttribute('height', String(Math.max(num(s.bounds.height), 1)));
    r.setAttribute('fill', s.fill ?? 'rgba(101,189,173,0.25)');
    r.setAttribute('stroke', '#65bdad');
    r.setAttribute('stroke-width', String(Math.max(w, h) / 400));
    g.append(r);
    const inner = s.inner?.({ x: num(s.bounds.x), y: num(s.bounds.y), width: Math.max(num(s.bounds.width), 1), height: Math.max(num(s.bounds.height), 1) }, Math.max(w, h));
    if (inner) g.append(inner);
    else if (s.label) {
      const t = document.createElementNS(ns, 'text');
      t.setAttribute('x', String(num(s.bounds.x) + 4));
      t.setAttribute('y', String(num(s.bounds.y) + Math.max(w, h) / 40));
      t.setAttribute('font-size', String(Math.max(w, h) / 45));
      t.setAttribute('fill', s.color ?? 'currentColor');
      t.textContent = s.label;
      g.append(t);
    }
    if (onPick) g.addEventListener('click', () => onPick(s.id));
    root.append(g);
  }
  for (const line of drawn) {
    const l = document.createElementNS(ns, 'polyline');
    l.setAttribute('points', line.points.map((p) => `${p.x},${p.y}`).join(' '));
    l.setAttribute('fill', 'none');
    l.setAttribute('stroke', line.color ?? '#e0b050');
    l.setAttribute('stroke-width', String(Math.max(line.width ?? 0, Math.max(w, h) / 300)));
    l.setAttribute('class', 'connector');
    root.append(l);
  }
  return root;
}

// Markers laid out in rows so that their labels do not overlap on a lane
// of `lanePx` pixels; a marker past 85% hangs its label to the left.
export function markerRows(markers: { at: number; label: string }[], lanePx: number): { at: number; label: string; row: number; left: boolean }[] {
  const ends: number[] = [];
  return [...markers]
    .sort((a, b) => a.at - b.at)
    .map((m) => {
      const width = Math.min(180, m.label.length * 4.3 + 8);
      const x = m.at * lanePx;
      const left = m.at > 0.85;
      const [from, to] = left ? [x - width, x] : [x, x + width];
      let row = ends.findIndex((end) => end <= from);
      if (row < 0) row = ends.length;
      ends[row] = to;
      return { ...m, row, left };
    });
}

export function markerStrip(markers: { at: number; label: string }[], lanePx: number): HTMLElement | null {
  if (markers.length === 0) return null;
  const laid = markerRows(markers, lanePx);
  const rows = Math.max(...laid.map((m) => m.row)) + 1;
  return el(
    'div',
    { class: 'markers', style: `height:${rows * 16}px` },
    laid.map((m) => el('span', { class: m.left ? 'marker left' : 'marker', style: `left:${(m.at * 100).toFixed(2)}%;top:${m.row * 16}px` }, m.label)),
  );
}

// Peaks (0 to 1) as a mirrored waveform filling its box.
export function waveform(peaks: number[]): SVGElement {
  const ns = 'http://www.w3.org/2000/svg';
  const root = document.createElementNS(ns, 'svg');
  root.setAttribute('viewBox', `0 0 ${Math.max(peaks.length, 1)} 2`);
  root.setAttribute('preserveAspectRatio', 'none');
  root.setAttribute('class', 'wave');
  const top = peaks.map((p, i) => `${i},${1 - p}`).join(' ');
  const bottom = [...peaks].reverse().map((p, i) => `${peaks.length - 1 - i},${1 + p}`).join(' ');
  const poly = document.createElementNS(ns, 'polygon');
  poly.setAttribute('points', `${top} ${bottom}`);
  root.append(poly);
  return root;
}

// A connector drawn from its points, else as the line between the centres
// of the shapes it joins; in its own line colour and width when it has them.
export function connectorLine(c: Rec, shapes: Rec[]): Line {
  const style = isRec(c.style) ? c.style : {};
  const colour = hexColour(style.lineColor);
  const look = { ...(colour ? { color: colour } : {}), ...(typeof style.lineWidth === 'number' ? { width: style.lineWidth } : {}) };
  if (Array.isArray(c.points) && c.points.length >= 2) return { points: (c.points.filter(isRec) as Rec[]).map((p) => ({ x: num(p.x), y: num(p.y) })), ...look };
  const centre = (id: unknown) => {
    const b = shapes.find((s) => s.id === id)?.bounds;
    return isRec(b) ? { x: num(b.x) + num(b.width) / 2, y: num(b.y) + num(b.height) / 2 } : undefined;
  };
  const a = centre(c.fromId);
  const b = centre(c.toId);
  return { points: a && b ? [a, b] : [], ...look };
}
