// The views of ten state kinds (the 3D one has its own module).
import { el } from './dom';
import {
  boundsDrawing, colourStyle, counted, frameTime, image, inspectorPanel, isRec, legible, markerStrip, masthead, metricCount, num, panel,
  pickList, ruler, str, tableExcerpt, waveform, connectorLine, type Box, type DrawnShape, type Rec,
} from './common';
import { barChart, tableGrid } from './slideShapes';
import { firstOrCanonical, items, representation, subjectRep, timelineClips } from './needs';
import type { View, ViewContext } from './context';

const byNative = (a: Rec, b: Rec) => num(a.nativeIndex, 1e9) - num(b.nativeIndex, 1e9);
const sorted = (c: unknown) => [...items(c)].sort(byNative);
const pct = (x: number) => `${Math.max(0, Math.min(100, x * 100)).toFixed(2)}%`;
const gain = (db: unknown, floor: unknown) => (floor === true ? '−∞ dB' : typeof db === 'number' ? `${db >= 0 ? '+' : '−'}${Math.abs(db).toFixed(1)} dB` : '');
const panText = (p: unknown) => (typeof p !== 'number' ? '' : Math.abs(p) < 1e-6 ? 'C' : `${Math.round(Math.abs(p) * 100)}% ${p < 0 ? 'L' : 'R'}`);
const paintText = (p: unknown) => (isRec(p) ? str(p.color, str(p.kind)) : '');
const unavailableNote = (c: unknown, what: string) => (isRec(c) && c.status === 'unavailable' ? el('span', { class: 'sub' }, `${what} not shown`) : null);

// A region's waveform peaks, else its MIDI notes placed by pitch.
function regionBody(r: Rec): SVGElement | null {
  if (Array.isArray(r.waveformPeaks) && r.waveformPeaks.length) return waveform(r.waveformPeaks.map((p) => num(p)));
  const notes = Array.isArray(r.notes) ? (r.notes.filter(isRec) as Rec[]).slice(0, 256) : [];
  if (!notes.length) return null;
  const length = Math.max(num(r.durationSamples), 1);
  const ns = 'http://www.w3.org/2000/svg';
  const root = document.createElementNS(ns, 'svg');
  root.setAttribute('viewBox', '0 0 1000 128');
  root.setAttribute('preserveAspectRatio', 'none');
  root.setAttribute('class', 'wave');
  for (const n of notes) {
    const rect = document.createElementNS(ns, 'rect');
    rect.setAttribute('x', String((num(n.startSamples) / length) * 1000));
    rect.setAttribute('y', String(127 - num(n.pitch)));
    rect.setAttribute('width', String(Math.max((num(n.durationSamples) / length) * 1000, 2)));
    rect.setAttribute('height', '3');
    rect.setAttribute('opacity', String(0.35 + (0.65 * num(n.velocity, 96)) / 127));
    root.append(rect);
  }
  return root;
}

// The track's first automation lane as a line over its lane.
function automationLine(t: Rec, span: number): SVGElement | null {
  const lane = items(t.automation)[0];
  const points = Array.isArray(lane?.points) ? (lane!.points.filter(isRec) as Rec[]) : [];
  if (points.length < 2) return null;
  const target = isRec(lane!.target) ? lane!.target : {};
  const lo = num(target.minimum, 0);
  const hi = num(target.maximum, 1);
  const ns = 'http://www.w3.org/2000/svg';
  const root = document.createElementNS(ns, 'svg');
  root.setAttribute('viewBox', '0 0 1000 100');
  root.setAttribute('preserveAspectRatio', 'none');
  root.setAttribute('class', 'automation');
  const line = document.createElementNS(ns, 'polyline');
  line.setAttribute('points', points.map((p) => `${(num(p.sample) / span) * 1000},${100 - ((num(p.value) - lo) / Math.max(hi - lo, 1e-9)) * 100}`).join(' '));
  root.append(line);
  return root;
}

// A display property's value with its unit.
function propertyValue(p: Rec): string {
  const v = p.value;
  const text = typeof v === 'boolean' ? (v ? 'On' : 'Off') : Array.isArray(v) ? v.map((x) => str(x)).join(', ') : typeof v === 'number' ? String(Math.round(v * 100) / 100) : str(v);
  return [text, str(p.unit)].filter(Boolean).join(' ');
}

// One processor of a route's chain: its name, its first parameter and
// whether it is bypassed.
export function processorLine(p: Rec): string {
  const first = items(p.parameters)[0];
  const parameter = first ? `${str(first.name, str(first.id))} ${propertyValue(first)}`.trim() : '';
  return [str(p.name, str(p.type, str(p.id))), parameter, p.bypassed === true ? 'Bypassed' : 'Active'].filter(Boolean).join(' · ');
}

// A send: where it goes and at what level, marked when off or pre-fader.
export function sendLine(x: Rec): string {
  const target = isRec(x.target) ? x.target : {};
  const flags = [x.preFader === true ? 'pre-fader' : '', x.enabled === false ? 'off' : ''].filter(Boolean).join(', ');
  return [str(target.label, str(target.id, str(x.id))), typeof x.gainDb === 'number' ? gain(x.gainDb, false) : '', flags ? `(${flags})` : ''].filter(Boolean).join(' ');
}

// A route's place in the session: its processor count, sends and other
// route relationships.
function topologyLine(t: Rec): string {
  const related = items(t.routeRelationships).map((r) => `${str(r.type)} ${sendLine(r)}`);
  return [counted(items(t.processors).length, 'processor'), ...items(t.sends).map((x) => `send to ${sendLine(x)}`), ...related].join(' · ');
}

function audio(ctx: ViewContext): View {
  const s = ctx.state;
  const rate = num(s.sampleRate, 48000);
  const duration = typeof s.durationSamples === 'number' ? s.durationSamples / rate : undefined;
  const tracks = sorted(s.tracks);
  const regionCollections = tracks.map((t) => t.regions);
  const regionsShown = regionCollections.length > 0 && regionCollections.every((r) => isRec(r) && r.status !== 'unavailable');
  const regionCount = regionCollections.reduce((n: number, r) => n + items(r).length, 0);
  const head = masthead(ctx, 'Audio', [
    ['duration', duration !== undefined ? `${duration.toFixed(1)} s` : 'Not shown'],
    ['sample rate', `${(rate / 1000).toFixed(1)} kHz`],
    ['routes', metricCount(s.tracks, 'route')],
    ['regions', regionsShown ? counted(regionCount, 'region') : 'Not shown'],
  ]);
  const inspector = inspectorPanel('Route detail');
  const show = (id: string) => {
    const t = tracks.find((x) => x.id === id);
    if (!t) return;
    inspector.show([
      ['Track', str(t.name, str(t.id))],
      ['Gain', gain(t.gainDb, t.gainAtFloor)],
      ['Pan', panText(t.pan)],
      ['Channels', str(t.channels)],
      ['State', [t.muted ? 'Muted' : '', t.soloed ? 'Solo' : ''].filter(Boolean).join(', ') || 'Playing'],
      ['Processing', sorted(t.processors).map(processorLine)],
      ['Sends', items(t.sends).map(sendLine)],
    ]);
    ctx.inspect('track', id);
  };
  const span = duration ? duration * rate : 1;
  const lanes = tracks.map((t) =>
    el(
      'div',
      { class: 'lane', attrs: { 'data-track': str(t.id) }, on: { click: () => show(str(t.id)) } },
      el('div', { class: 'label' }, `${str(t.name, str(t.id))} ${gain(t.gainDb, t.gainAtFloor)} ${t.muted ? 'MUTED' : ''} ${t.soloed ? 'SOLO' : ''}`),
      el(
        'div',
        { class: 'track' },
        unavailableNote(t.regions, 'Regions'),
        items(t.regions).map((r) =>
          el('div', { class: 'block', style: `left:${pct(num(r.startSamples) / span)};width:max(1.6%,${pct(num(r.durationSamples) / span)})` }, str(r.name), regionBody(r)),
        ),
        automationLine(t, span),
      ),
    ),
  );
  const first = tracks[0] ? str(tracks[0].id) : '';
  if (first) show(first);
  const markers = markerStrip(items(s.markers).map((m) => ({ at: num(m.sample) / span, label: str(m.name, str(m.id)) })), 850);
  return {
    head,
    panels: [
      panel('Arrangement map', tracks.length ? [ruler(duration, 7), ...(markers ? [el('div', { class: 'marker-lane' }, markers)] : []), ...lanes] : null, true),
      tracks.length ? inspector.panel : null,
      panel('Session topology', tracks.length ? pickList(tracks.map((t) => ({ id: str(t.id), label: str(t.name, str(t.id)), sub: topologyLine(t) })), show, first) : null),
    ],
  };
}

function video(ctx: ViewContext): View {
  const s = ctx.state;
  const rate = isRec(s.frameRate) ? num(s.frameRate.numerator, 25) / Math.max(num(s.frameRate.denominator, 1), 1) : num(s.frameRate, 25);
  const fps = Math.round(rate * 1000) / 1000;
  const total = num(s.durationFrames);
  const clips = timelineClips(s);
  const head = masthead(ctx, 'Video', [
    ['duration', frameTime(total, fps)],
    ['frame rate', `${fps} fps`],
    ['tracks', metricCount(s.tracks, 'track')],
    ['clips', counted(clips.length, 'clip')],
  ]);
  const seq = firstOrCanonical(ctx.doc, items(s.sequences), 'sequence');
  const program = ctx.asset(representation(s, ['program-frame'], seq ? str(seq.id) : undefined)?.assetId as string | undefined) ?? ctx.asset(items(s.frameSamples).find((f) => typeof f.assetId === 'string')?.assetId as string | undefined);
  const programPanel = el('div', { class: 'stage' }, program ? image(program.url, 'Representative frame') : el('p', { class: 'notice' }, 'No representative frame attached'));
  const inspector = inspectorPanel('Sequence detail');
  const frame = el('div');
  const show = async (id: string) => {
    const hit = clips.find((c) => c.clip.id === id);
    if (!hit) return;
    const c = hit.clip;
    inspector.show([
      ['Clip', str(c.name, str(c.id))],
      ['In', frameTime(num(c.startFrame), fps)],
      ['Duration', frameTime(num(c.durationFrames), fps)],
      ['Source in', frameTime(num(c.sourceStartFrame), fps)],
      ['Effects', items(c.effects).map((e) => str(e.name, str(e.id))).join(', ') || 'None'],
      ['Tracks', `${items(s.tracks).filter((t) => t.type === 'video').length} video, ${items(s.tracks).filter((t) => t.type === 'audio').length} audio`],
      ['Transitions', String(items(s.transitions).length)],
    ]);
    ctx.inspect('clip', id);
    const rep = subjectRep(s, 'clip-frame', id);
    if (rep && typeof rep.assetId === 'string') {
      const a = ctx.asset(rep.assetId) ?? (await ctx.later(rep.assetId));
      if (a) frame.replaceChildren(image(a.url, `Frame of ${str(c.name, id)}`));
    }
  };
  const span = total || 1;
  const lanes = sorted(s.tracks).map((t) =>
    el('div', { class: 'lane' }, el('div', { class: 'label' }, str(t.name, str(t.id))), el('div', { class: 'track' }, items(t.clips).map((c) =>
      el('div', { class: 'block', style: `left:${pct(num(c.startFrame) / span)};width:max(1.5%,${pct(num(c.durationFrames) / span)})`, on: { click: () => void show(str(c.id)) } }, str(c.name),
        Array.isArray(c.waveformPeaks) && c.waveformPeaks.length ? waveform(c.waveformPeaks.map((p) => num(p))) : null),
    ))),
  );
  const transitions = items(s.transitions);
  if (transitions.length)
    lanes.push(el('div', { class: 'lane' }, el('div', { class: 'label' }, 'Transitions'), el('div', { class: 'track' }, transitions.map((x) =>
      el('div', { class: 'block transition', style: `left:${pct(num(x.startFrame) / span)};width:max(1.5%,${pct(num(x.durationFrames) / span)})` }, str(x.name, str(x.type)))))));
  const markers = markerStrip(items(s.markers).map((m) => ({ at: num(m.frame) / span, label: str(m.name, str(m.id)) })), 980);
  if (markers) lanes.unshift(el('div', { class: 'marker-lane' }, markers));
  const firstClip = (clips.find((c) => items(c.clip.effects).length > 0) ?? clips[0])?.clip;
  if (firstClip) void show(str(firstClip.id));
  return {
    head,
    panels: [
      panel('Program view', programPanel),
      clips.length ? (inspector.panel.append(frame), inspector.panel) : null,
      panel('Sequence timeline', lanes.length ? [ruler(total / fps, 9), ...lanes] : null, true),
      panel('Sequence inventory', clips.length ? pickList(clips.slice(0, 12).map(({ clip }) => ({ id: str(clip.id), label: str(clip.name, str(clip.id)), sub: frameTime(num(clip.startFrame), fps) })), (id) => void show(id), str(firstClip?.id)) : null),
    ],
  };
}

function game(ctx: ViewContext): View {
  const s = ctx.state;
  const nodes = sorted(s.nodes);
  const head = masthead(ctx, 'Game', [
    ['scene nodes', metricCount(s.nodes, 'node')],
    ['signals', metricCount(s.signals, 'signal')],
    ['scripts', metricCount(s.scripts, 'script')],
    ['dimension', str(s.dimension, 'Not shown')],
  ]);
  const scene = firstOrCanonical(ctx.doc, items(s.scenes), 'scene');
  const render = ctx.asset(representation(s, ['viewport', 'runtime-frame'], scene ? str(scene.id) : undefined)?.assetId as string | undefined);
  const inspector = inspectorPanel('Node');
  const show = (id: string) => {
    const n = nodes.find((x) => x.id === id);
    if (!n) return;
    const t = isRec(n.transform) ? n.transform : {};
    const script = items(s.scripts).find((x) => Array.isArray(x.nodeIds) && x.nodeIds.includes(id));
    inspector.show([
      ['Type', str(n.type)],
      ['Name', str(n.name, id)],
      ['Position', Array.isArray(t.position) ? t.position.join(', ') : ''],
      ['Visible', n.visible === false ? 'Hidden' : 'Visible'],
      ['Signals', String(items(s.signals).filter((x) => x.fromId === id).length)],
      ['Script', str(n.scriptPath, script ? str(script.path) : '')],
      ['Instance of', str(n.instanceSourcePath)],
      ['Groups', Array.isArray(n.groups) ? n.groups.join(', ') : ''],
    ]);
    ctx.inspect('node', id);
  };
  if (nodes[0]) show(str(nodes[0].id));
  const depth = (n: Rec): number => {
    let d = 0;
    for (let p = n.parentId; typeof p === 'string' && d < 32; p = nodes.find((x) => x.id === p)?.parentId) d++;
    return d;
  };
  return {
    head,
    panels: [
      panel('Scene render', render ? image(render.url, 'Scene render') : boundsDrawing(nodes.map((n) => ({ id: str(n.id), bounds: n.bounds as Rec, label: str(n.name) })))),
      panel('Scene composition', nodes.length ? pickList(nodes.slice(0, 18).map((n) => ({ id: str(n.id), label: `${'\u00a0\u00a0'.repeat(depth(n))}${str(n.name, str(n.id))}`, sub: str(n.type) })), show, str(nodes[0]?.id)) : null),
      nodes.length ? inspector.panel : null,
      panel('Signal flow', items(s.signals).length ? el('div', { class: 'list' }, items(s.signals).map((x) => el('div', null, `${str(x.fromId)} · ${str(x.signal)} → ${str(x.toId)}${x.method ? `.${str(x.method)}` : ''}`))) : null),
      panel('Script index', items(s.scripts).length ? el('div', { class: 'list' }, items(s.scripts).map((x) => el('div', null, str(x.path)))) : null),
    ],
  };
}

function raster(ctx: ViewContext, paint: boolean): View {
  const s = ctx.state;
  const layers = sorted(s.layers);
  const masks = layers.reduce((n, l) => n + (Array.isArray(l.maskIds) ? l.maskIds.length : 0), 0);
  const head = masthead(ctx, paint ? 'Paint' : 'Image', [
    ['canvas', `${num(s.width)} x ${num(s.height)}`],
    ['layers', metricCount(s.layers, 'layer')],
    paint ? ['visible layers', counted(layers.filter((l) => l.visible !== false).length, 'layer')] : ['masks', counted(masks, 'mask')],
    paint ? ['masks', counted(masks, 'mask')] : ['colour', str(s.colorSpace, str(s.colorModel, 'Not shown'))],
  ]);
  const composite = ctx.asset(representation(s, ['composite'])?.assetId as string | undefined);
  const inspector = inspectorPanel(paint ? 'Node' : 'Layer');
  const show = (id: string) => {
    const l = layers.find((x) => x.id === id);
    if (!l) return;
    const b = isRec(l.bounds) ? l.bounds : undefined;
    inspector.show([
      ['Layer', str(l.name, id)],
      ['Opacity', typeof l.opacity === 'number' ? `${Math.round(l.opacity * 100)}%` : ''],
      ['Visible', l.visible === false ? 'Hidden' : 'Visible'],
      ['Blend', str(l.blendMode)],
      ['Bounds', b ? `${num(b.x)}, ${num(b.y)} · ${num(b.width)} x ${num(b.height)}` : ''],
      ['Masks', Array.isArray(l.maskIds) ? l.maskIds.join(', ') : ''],
      ['Source layer', str(l.sourceLayerId)],
    ]);
    ctx.inspect('layer', id);
  };
  if (layers[0]) show(str(layers[0].id));
  const drawing = composite ? image(composite.url, 'Composite') : boundsDrawing(layers.slice(0, 18).map((l) => ({ id: str(l.id), bounds: l.bounds as Rec, label: str(l.name) })), { width: num(s.width), height: num(s.height) });
  return {
    head,
    panels: [
      panel(paint ? 'Canvas projection' : 'Composite render', drawing),
      panel(paint ? 'Node structure' : 'Layer stack', layers.length ? pickList(layers.map((l) => ({ id: str(l.id), label: str(l.name, str(l.id)), sub: `${l.visible === false ? 'hidden · ' : ''}${typeof l.opacity === 'number' ? `${Math.round(l.opacity * 100)}%` : ''}` })), show, str(layers[0]?.id)) : null),
      layers.length ? inspector.panel : null,
      panel('Document resources', items(s.channels).length + items(s.paths).length ? el('div', { class: 'list' }, [...items(s.channels).slice(0, 8), ...items(s.paths).slice(0, 8)].map((x) => el('div', null, str(x.name, str(x.id))))) : null),
    ],
  };
}

function vector(ctx: ViewContext): View {
  const s = ctx.state;
  const objects = sorted(s.objects);
  const head = masthead(ctx, 'Vector', [
    ['pages', metricCount(s.pages, 'page')],
    ['layers', metricCount(s.layers, 'layer')],
    ['objects', metricCount(s.objects, 'object')],
    ['resources', metricCount(s.resources, 'resource')],
  ]);
  const page = firstOrCanonical(ctx.doc, items(s.pages), 'page');
  const render = ctx.asset(representation(s, ['canonical-page', 'page-render', 'sanitized-vector'], page ? str(page.id) : undefined)?.assetId as string | undefined);
  const inspector = inspectorPanel('Object detail');
  const show = (id: string) => {
    const o = objects.find((x) => x.id === id);
    if (!o) return;
    const b = isRec(o.bounds) ? o.bounds : undefined;
    inspector.show([
      ['Object', str(o.name, str(o.title, id))],
      ['Layer', str(o.layerId)],
      ['Fill', paintText(o.fill)],
      ['Stroke', paintText(o.stroke)],
      ['Bounds', b ? `${num(b.x)}, ${num(b.y)} · ${num(b.width)} x ${num(b.height)}` : ''],
      ['Z order', str(o.zOrder)],
      ['Text', str(o.textExcerpt)],
    ]);
    ctx.inspect('vector-object', id);
  };
  if (objects[0]) show(str(objects[0].id));
  const size = page ? { width: num(page.width, num(s.width)), height: num(page.height, num(s.height)) } : undefined;
  return {
    head,
    panels: [
      panel('Canonical page', render ? image(render.url, 'Page render') : boundsDrawing(objects.slice(0, 40).map((o) => ({ id: str(o.id), bounds: o.bounds as Rec, label: str(o.name), fill: isRec(o.fill) ? str(o.fill.color) || undefined : undefined })), size, show)),
      panel('Pages', items(s.pages).length ? el('div', { class: 'list' }, items(s.pages).map((p) => el('div', null, str(p.name, str(p.title, str(p.id)))))) : null),
      panel('Document layers', items(s.layers).length ? el('div', { class: 'list' }, items(s.layers).map((l) => el('div', null, str(l.name, str(l.id))))) : null),
      objects.length ? inspector.panel : null,
      panel('Document objects', objects.length ? pickList(objects.slice(0, 14).map((o) => ({ id: str(o.id), label: str(o.name, str(o.id)), sub: str(o.type) })), show, str(objects[0]?.id)) : null),
      panel('SVG resources', items(s.resources).length ? el('div', { class: 'list' }, items(s.resources).slice(0, 12).map((r) => el('div', null, str(r.name, str(r.id))))) : null),
    ],
  };
}

function documentView(ctx: ViewContext): View {
  const s = ctx.state;
  const blocks = sorted(s.flowBlocks);
  const review = isRec(s.review) ? s.review : {};
  const head = masthead(ctx, 'Document', [
    ['pages', metricCount(s.pages, 'page')],
    ['words', typeof s.wordCount === 'number' ? counted(s.wordCount, 'word') : 'Not shown'],
    ['headings', counted(blocks.filter((b) => b.type === 'heading').length, 'heading')],
    ['flow blocks', metricCount(s.flowBlocks, 'flow block')],
  ]);
  const page = firstOrCanonical(ctx.doc, items(s.pages), 'page');
  const render = ctx.asset(representation(s, ['page-render'], page ? str(page.id) : undefined)?.assetId as string | undefined);
  const tables = items(s.tables);
  const laid = el(
    'div',
    { class: 'page' },
    blocks.slice(0, 14).map((b) => {
      const text = str(b.textExcerpt);
      if (b.type === 'heading') return el(`h${Math.min(3, Math.max(1, num(b.headingLevel, 1)))}`, null, text);
      if (b.type === 'list-item') return el('div', { style: `padding-left:${num(b.listLevel, 1) * 16}px` }, `• ${text}`);
      if (b.type === 'table') {
        const t = tables.find((x) => x.id === b.tableId);
        return el('table', { class: 'grid' }, tableExcerpt(t?.sampleRows).map((r) => el('tr', null, r.map((c) => el('td', null, c)))));
      }
      if (b.type === 'image') return el('div', { class: 'sub' }, `[${str(items(s.images).find((x) => x.id === b.imageId)?.altText, 'Image')}]`);
      if (b.type === 'page-break') return el('hr');
      return el('p', null, text);
    }),
  );
  const outline = items(s.outline).length ? items(s.outline) : blocks.filter((b) => str(b.textExcerpt)).slice(0, 18).map((b) => ({ id: b.id, text: b.textExcerpt, level: b.headingLevel ?? 1 }));
  return {
    head,
    panels: [
      panel('Document opening', render ? image(render.url, 'Page render') : blocks.length ? laid : null, true),
      panel('Outline', outline.length ? el('div', { class: 'list' }, outline.map((o) => el('div', { style: `padding-left:${(num(o.level, 1) - 1) * 12}px` }, str(o.text)))) : null),
      panel('Document contents', tables.length + items(s.images).length ? el('div', { class: 'list' }, [...tables.slice(0, 12).map((t) => `${str(t.name, str(t.id))} · ${num(t.rowCount)} x ${num(t.columnCount)}`), ...items(s.images).slice(0, 12).map((i) => str(i.name, str(i.id)))].map((x) => el('div', null, x))) : null),
      panel('Review activity', isRec(s.review) ? el('div', null, `${counted(items(review.comments).length, 'comment')}, ${counted(items(review.trackedChanges).length, 'tracked change')}`) : null),
    ],
  };
}

const colKey = (address: string) => /^[A-Z]+/.exec(address)?.[0] ?? '';
const rowKey = (address: string) => Number(/\d+$/.exec(address)?.[0] ?? 0);

function sheet(ctx: ViewContext): View {
  const s = ctx.state;
  const sheets = items(s.sheets);
  const current = firstOrCanonical(ctx.doc, sheets, 'sheet');
  const region = items(s.regions).find((r) => r.sheetId === current?.id);
  const cells = items(region?.cells);
  const formulas = cells.filter((c) => typeof c.formula === 'string');
  const head = masthead(ctx, 'Sheet', [
    ['sheets', metricCount(s.sheets, 'sheet')],
    ['used range', str(current?.usedRange, str(region?.range, 'Not shown'))],
    ['sampled cells', counted(cells.length, 'cell')],
    ['formula groups', isRec(s.formulaGroups) ? metricCount(s.formulaGroups, 'formula group') : counted(formulas.length, 'formula')],
  ]);
  const cols = [...new Set(cells.map((c) => colKey(str(c.address))))].sort((a, b) => a.length - b.length || (a < b ? -1 : a > b ? 1 : 0));
  const rows = [...new Set(cells.map((c) => rowKey(str(c.address))))].sort((a, b) => a - b);
  const at = new Map(cells.map((c) => [str(c.address), c]));
  const inspector = inspectorPanel('Cell');
  const show = (address: string) => {
    const c = at.get(address);
    if (!c) return;
    inspector.show([['Cell', address], ['Shows', str(c.display)], ['Type', str(c.valueType)], ['Formula', str(c.formula)], ['Format', str(c.numberFormat)]]);
    ctx.inspect('cell', address);
  };
  const grid = el(
    'table',
    { class: 'grid' },
    el('tr', null, el('th'), cols.map((c) => el('th', null, c))),
    rows.map((r) =>
      el('tr', null, el('th', null, String(r)), cols.map((c) => {
        const cell = at.get(`${c}${r}`);
        if (!cell) return el('td');
        const style = colourStyle(legible(str(cell.backgroundColor) || undefined, str(cell.textColor) || undefined));
        return el('td', { style, attrs: { 'data-address': `${c}${r}` }, on: { click: () => show(`${c}${r}`) } }, str(cell.display));
      })),
    ),
  );
  if (cells[0]) show(str(cells[0].address));
  const groups = items(s.formulaGroups).filter((g) => g.sheetId === current?.id);
  const formulaRows = (groups.length ? groups.map((g) => `${str(g.representativeAddress)} ${str(g.formula)}`) : formulas.slice(0, 10).map((c) => `${str(c.address)} ${str(c.formula)}`)).slice(0, 12);
  return {
    head,
    panels: [
      panel('Spreadsheet viewport', cells.length ? grid : null, true),
      cells.length ? inspector.panel : null,
      panel('Workbook sheets', sheets.length ? el('div', { class: 'list' }, sheets.map((x) => el('div', null, str(x.name, str(x.id))))) : null),
      panel('Formula inventory', formulaRows.length ? el('div', { class: 'list' }, formulaRows.map((x) => el('div', null, x))) : null),
      panel('Charts and ranges', items(s.charts).length ? el('div', { class: 'list' }, items(s.charts).slice(0, 10).map((x) => el('div', null, str(x.name, str(x.id))))) : null),
    ],
  };
}

function diagram(ctx: ViewContext): View {
  const s = ctx.state;
  const objects = sorted(s.objects);
  const head = masthead(ctx, 'Diagram', [
    ['pages', metricCount(s.pages, 'page')],
    ['objects', metricCount(s.objects, 'object')],
    ['declared connections', metricCount(s.connectors, 'connection')],
    ['document layers', metricCount(s.layers, 'layer')],
  ]);
  const page = firstOrCanonical(ctx.doc, items(s.pages), 'page');
  const render = ctx.asset(representation(s, ['canonical-page', 'page-render'], page ? str(page.id) : undefined)?.assetId as string | undefined);
  const inspector = inspectorPanel('Shape');
  const show = (id: string) => {
    const o = objects.find((x) => x.id === id);
    if (!o) return;
    const b = isRec(o.bounds) ? o.bounds : undefined;
    inspector.show([['Shape', str(o.name, id)], ['Layer', str(o.layerId)], ['Z order', str(o.zOrder)], ['Rotation', str(o.rotationDegrees)], ['Bounds', b ? `${num(b.x)}, ${num(b.y)} · ${num(b.width)} x ${num(b.height)}` : ''], ['Text', str(o.text)]]);
    ctx.inspect('shape', id);
  };
  if (objects[0]) show(str(objects[0].id));
  const drawing = render
    ? image(render.url, 'Page render')
    : boundsDrawing(
        objects.filter((o) => isRec(o.bounds)).slice(0, 60).map((o) => ({ id: str(o.id), bounds: o.bounds as Rec, label: str(o.text, str(o.name)), ...legibleShape(o) })),
        page ? { width: num(page.width), height: num(page.height) } : undefined,
        show,
        items(s.connectors).map((c) => connectorLine(c, objects)),
      );
  return {
    head,
    panels: [
      panel('Canonical page', drawing, true),
      panel('Page objects', objects.length ? pickList(objects.slice(0, 18).map((o) => ({ id: str(o.id), label: str(o.name, str(o.id)), sub: str(o.type) })), show, str(objects[0]?.id)) : null),
      objects.length ? inspector.panel : null,
      panel('Document layers', items(s.layers).length ? el('div', { class: 'list' }, items(s.layers).slice(0, 8).map((l) => el('div', null, str(l.name, str(l.id))))) : null),
      panel('Declared connections', items(s.connectors).length ? el('div', { class: 'list' }, items(s.connectors).slice(0, 12).map((c) => el('div', null, `${str(c.fromId)} → ${str(c.toId)}`))) : null),
    ],
  };
}

// A shape's fill and text colour made legible.
function legibleShape(sh: Rec): { fill?: string; color?: string } {
  const style = isRec(sh.style) ? sh.style : {};
  const c = legible(str(style.fillColor) || undefined, str(style.textColor) || undefined);
  return { fill: c.background, color: c.color };
}

// A slide shape as drawn on the stage: a table as a grid, a chart as bars,
// else a box with its text.
function slideShape(sh: Rec, labelled: boolean): DrawnShape {
  const look = legibleShape(sh);
  const inner = !labelled
    ? undefined
    : isRec(sh.table)
      ? (box: Box, unit: number) => tableGrid(sh.table as Rec, box, unit, look.color)
      : isRec(sh.chart)
        ? (box: Box, unit: number) => barChart(sh.chart as Rec, box, unit, look.color)
        : undefined;
  return { id: str(sh.id), bounds: sh.bounds as Rec, label: labelled ? str(sh.text, str(sh.name)) : undefined, inner, ...look };
}

// A slide drawn from its shapes on its page: at most `cap` bounded shapes
// as boxes and 24 connectors (shapes given by their points) as lines.
function slideDrawing(slide: Rec, cap: number, labelled: boolean): SVGElement | null {
  const shapes = items(slide.shapes);
  const connector = (sh: Rec) => Array.isArray(sh.points) && sh.points.length >= 2;
  const boxes = shapes.filter((sh) => isRec(sh.bounds) && !connector(sh)).slice(0, cap);
  return boundsDrawing(
    boxes.map((sh) => slideShape(sh, labelled)),
    { width: num(slide.width), height: num(slide.height) },
    undefined,
    shapes.filter(connector).slice(0, 24).map((sh) => connectorLine(sh, [])),
  );
}

function deck(ctx: ViewContext): View {
  const s = ctx.state;
  const slides = sorted(s.slides);
  const current = firstOrCanonical(ctx.doc, slides, 'slide');
  const head = masthead(ctx, 'Slides', [
    ['slides', metricCount(s.slides, 'slide')],
    ['canonical slide', current ? String(num(current.nativeIndex) + 1) : 'Not shown'],
    ['objects', current ? metricCount(current.shapes, 'object') : 'Not shown'],
    ['slides with notes', counted(slides.filter((x) => isRec(x.speakerNotes) && str(x.speakerNotes.textExcerpt)).length, 'slide')],
  ]);
  const stage = el('div', { class: 'stage', attrs: { 'data-slide': str(current?.id) } });
  const context = inspectorPanel('Slide context');
  // The chosen slide's objects; the panel hides for a slide without any.
  const objectList = el('div', { class: 'list' });
  const objects = slides.some((x) => items(x.shapes).length) ? panel('Slide objects', objectList) : null;
  const renderId = (slide: Rec) => (subjectRep(s, 'canonical-slide', str(slide.id)) ?? subjectRep(s, 'slide-render', str(slide.id)))?.assetId as string | undefined;
  const draw = (slide: Rec, url?: string) => {
    const drawing = url ? image(url, `Slide ${num(slide.nativeIndex) + 1}`) : slideDrawing(slide, 80, true);
    stage.replaceChildren(drawing ?? el('div', { class: 'notice' }, `${num(slide.nativeIndex) + 1} · ${str(slide.title, `Slide ${num(slide.nativeIndex) + 1}`)} · ${counted(items(slide.shapes).length, 'object')}`));
    stage.dataset.slide = str(slide.id);
    const shapes = items(slide.shapes);
    objectList.replaceChildren(...shapes.slice(0, 16).map((sh) => el('div', null, `${str(sh.name, str(sh.id))} · ${str(sh.type)}`)));
    if (objects) objects.hidden = shapes.length === 0;
    context.show([
      ['Master', str(slide.masterId)],
      ['Layout', str(slide.layoutId)],
      ['Visibility', slide.hidden ? 'Hidden' : 'Shown'],
      ['Transition', isRec(slide.transition) ? str(slide.transition.type) : str(slide.transition)],
      ['Notes', isRec(slide.speakerNotes) ? str(slide.speakerNotes.textExcerpt, 'No speaker notes were declared for this slide.') : 'No speaker notes were declared for this slide.'],
    ]);
  };
  // Only the latest choice draws: a render that arrives after another slide
  // was chosen is dropped.
  let chosen = str(current?.id);
  const choose = async (id: string) => {
    const slide = slides.find((x) => x.id === id);
    if (!slide) return;
    chosen = id;
    const rid = renderId(slide);
    if (rid) {
      const a = ctx.asset(rid) ?? (await ctx.later(rid));
      if (!a || chosen !== id) return;
      draw(slide, a.url);
    } else draw(slide);
    ctx.inspect('slide', id);
  };
  // A filmstrip thumbnail: the slide's render when it is already here (the
  // others load only when chosen), else its first 24 shapes.
  const thumbnail = (slide: Rec) => {
    const rendered = ctx.asset(renderId(slide));
    return rendered ? image(rendered.url, '') : slideDrawing(slide, 24, false);
  };
  if (current) {
    const rid = renderId(current);
    draw(current, rid ? ctx.asset(rid)?.url : undefined);
  }
  return {
    head,
    panels: [
      panel('Slide stage', current ? stage : null, true),
      objects,
      current ? context.panel : null,
      panel('Presentation order', slides.length ? el('div', { class: 'filmstrip' }, pickList(slides.map((x) => ({ id: str(x.id), label: `${num(x.nativeIndex) + 1}. ${str(x.title, `Slide ${num(x.nativeIndex) + 1}`)}`, thumb: thumbnail(x) })), (id) => void choose(id), str(current?.id))) : null, true),
    ],
  };
}

export const KIND_VIEWS: Record<string, (ctx: ViewContext) => View> = {
  audio,
  video,
  game,
  image: (ctx) => raster(ctx, false),
  paint: (ctx) => raster(ctx, true),
  vector,
  document: documentView,
  sheet,
  diagram,
  deck,
};
