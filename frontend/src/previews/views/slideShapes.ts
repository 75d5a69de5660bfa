// A slide's tables and charts drawn inside their shapes' boxes: a table as
// a grid of its first 4 rows of up to 5 cells, a chart as up to 10 bars.
import { svg } from './dom';
import { hexColour, isRec, num, str, tableExcerpt, type Box, type Rec } from './common';

const ACCENT = '#65bdad';

// Text clipped to its box (an inner svg clips what leaves it).
function clipped(box: Box, text: string, size: number, colour: string | undefined, anchor: 'start' | 'middle' = 'start'): SVGElement {
  const pad = Math.min(size * 0.3, box.width / 4);
  return svg(
    'svg',
    { x: box.x, y: box.y, width: box.width, height: box.height },
    svg(
      'text',
      { x: anchor === 'middle' ? box.width / 2 : pad, y: box.height / 2, 'font-size': size, 'dominant-baseline': 'central', 'text-anchor': anchor, fill: colour ?? 'currentColor' },
      text,
    ),
  );
}

// Sizes laid over a length in proportion to their declared sizes (the
// same for each when any is missing or none is positive).
function spans(length: number, count: number, declared: unknown): number[] {
  const sizes = Array.isArray(declared) ? declared.slice(0, count).map((v) => num(v)) : [];
  const total = sizes.reduce((a, b) => a + Math.max(b, 0), 0);
  const own = sizes.length === count && total > 0;
  return Array.from({ length: count }, (_, i) => (own ? (Math.max(sizes[i], 0) / total) * length : length / count));
}

export function tableGrid(table: Rec, box: Box, unit: number, colour?: string): SVGElement | null {
  const rows = tableExcerpt(table.cells);
  const cols = Math.max(0, ...rows.map((r) => r.length));
  if (!rows.length || !cols) return null;
  const heights = spans(box.height, rows.length, table.rowSizes);
  const widths = spans(box.width, cols, table.columnSizes);
  const g = svg('g', { class: 'table' });
  let y = box.y;
  rows.forEach((row, r) => {
    let x = box.x;
    const size = Math.min(unit / 45, heights[r] * 0.6);
    for (let c = 0; c < cols; c++) {
      const cell = { x, y, width: widths[c], height: heights[r] };
      g.append(svg('rect', { ...cell, class: 'cell', fill: 'none', stroke: colour ?? ACCENT, 'stroke-width': unit / 600 }));
      if (row[c]) g.append(clipped(cell, row[c], size, colour));
      x += widths[c];
    }
    y += heights[r];
  });
  return g;
}

export interface Bar {
  value: number;
  share: number;
  label: string;
  colour: string;
}

// The chart's first 10 values, series by series, each with its category and
// its series' colour, and its height as a share of the largest value (at
// least 5%; every bar 5% when no value is above zero).
export function chartBars(chart: Rec): Bar[] {
  const data = Array.isArray(chart.data) ? chart.data : [];
  const series = Array.isArray(chart.series) ? chart.series : [];
  const categories = Array.isArray(chart.categories) ? chart.categories : [];
  const bars: Omit<Bar, 'share'>[] = [];
  data.forEach((values, s) => {
    if (!Array.isArray(values)) return;
    const look = isRec(series[s]) ? series[s] : {};
    values.forEach((v, c) => {
      if (typeof v !== 'number' || !Number.isFinite(v) || bars.length >= 10) return;
      bars.push({ value: v, label: str(categories[c]), colour: hexColour(look.color) ?? ACCENT });
    });
  });
  const top = Math.max(0, ...bars.map((b) => b.value));
  return bars.map((b) => ({ ...b, share: top > 0 ? Math.min(1, Math.max(0.05, b.value / top)) : 0.05 }));
}

export function barChart(chart: Rec, box: Box, unit: number, colour?: string): SVGElement | null {
  const bars = chartBars(chart);
  if (!bars.length) return null;
  const size = Math.min(unit / 50, box.height / 6);
  const title = str(chart.title);
  const labelled = bars.some((b) => b.label);
  const top = box.y + (title ? size * 1.6 : size * 0.4);
  const bottom = box.y + box.height - (labelled ? size * 1.6 : size * 0.4);
  const g = svg('g', { class: 'chart' });
  if (title) g.append(clipped({ x: box.x, y: box.y, width: box.width, height: size * 1.6 }, title, size, colour));
  // The plot stretches a box of one unit per bar by 100 high over its area,
  // so a bar's height reads as its share in percent.
  const plot = svg('svg', { x: box.x, y: top, width: box.width, height: Math.max(bottom - top, 1), viewBox: `0 0 ${bars.length} 100`, preserveAspectRatio: 'none' });
  bars.forEach((b, i) => {
    const height = b.share * 100;
    plot.append(svg('rect', { class: 'bar', x: i + 0.15, y: 100 - height, width: 0.7, height, fill: b.colour }, svg('title', {}, `${b.label ? `${b.label}: ` : ''}${b.value}`)));
  });
  g.append(plot);
  const slot = box.width / bars.length;
  if (labelled)
    bars.forEach((b, i) => b.label && g.append(clipped({ x: box.x + i * slot, y: bottom, width: slot, height: size * 1.6 }, b.label, size * 0.85, colour, 'middle')));
  return g;
}
