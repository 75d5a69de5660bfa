// The 3D view: an orbitable scene from the glTF binary when one is
// attached, else the app's render, else a structural projection of the
// objects' positions and bounds.
import { el, svg } from './dom';
import { counted, image, inspectorPanel, isRec, masthead, metricCount, num, panel, pickList, str, type Rec } from './common';
import { canonicalId, items, representation } from './needs';
import type { View, ViewContext } from './context';

function structural(objects: Rec[], materials: Rec[]): SVGElement | HTMLElement {
  const placed = objects
    .filter((o) => o.visible !== false)
    .map((o) => {
      const b = isRec(o.bounds) ? o.bounds : undefined;
      const t = isRec(o.transform) && Array.isArray(o.transform.position) ? (o.transform.position as number[]) : undefined;
      const min = b && Array.isArray(b.minimum) ? (b.minimum as number[]) : undefined;
      const max = b && Array.isArray(b.maximum) ? (b.maximum as number[]) : undefined;
      if (!(min && max) && !t) return undefined;
      const c = min && max ? [0, 1, 2].map((i) => (min[i] + max[i]) / 2) : t!;
      const size = min && max ? [0, 1, 2].map((i) => Math.max(max[i] - min[i], 0.08)) : [0.5, 0.5, 0.5];
      return { o, px: c[0] - c[1], py: c[2] + 0.28 * (c[0] + c[1]), w: size[0] + size[1], h: size[2] };
    })
    .filter((x): x is NonNullable<typeof x> => x !== undefined);
  if (placed.length === 0) return el('p', { class: 'notice' }, `No visual representation attached · ${counted(objects.length, 'object')} declared`);
  const xs = placed.map((p) => p.px);
  const ys = placed.map((p) => p.py);
  const scale = Math.min(600 / Math.max(Math.max(...xs) - Math.min(...xs), 1), 300 / Math.max(Math.max(...ys) - Math.min(...ys), 1));
  const cx = (Math.max(...xs) + Math.min(...xs)) / 2;
  const cy = (Math.max(...ys) + Math.min(...ys)) / 2;
  const root = svg('svg', { viewBox: '0 0 800 480' });
  placed.forEach((p, i) => {
    const w = Math.min(84, Math.max(10, 0.35 * p.w * scale));
    const h = Math.min(76, Math.max(10, 0.5 * p.h * scale));
    const x = 400 + (p.px - cx) * scale;
    const y = 352 - (p.py - cy) * scale;
    const matId = Array.isArray(p.o.materialIds) ? p.o.materialIds[0] : undefined;
    const colour = str(materials.find((m) => m.id === matId)?.baseColor, '#6b8a91').slice(0, 7);
    const camera = p.o.type === 'camera';
    root.append(camera ? svg('polygon', { points: `${x - 10},${y - 7} ${x + 10},${y} ${x - 10},${y + 7}`, fill: '#95a3a3' }) : svg('rect', { x: x - w / 2, y: y - h, width: w, height: h, fill: colour, stroke: '#edf2ef', 'stroke-opacity': 0.3 }));
    if (i < 10) root.append(svg('text', { x: x - w / 2, y: y + 14, 'font-size': 12, fill: '#95a3a3' }, str(p.o.name, str(p.o.id))));
  });
  return root;
}

// The material node graph in columns by the longest path from its inputs.
function materialGraph(graph: Rec): SVGElement | null {
  const nodes = items(graph.nodes);
  if (nodes.length === 0) return null;
  const links = items(graph.links);
  const column = new Map<string, number>();
  const depth = (id: string, seen: Set<string>): number => {
    if (column.has(id)) return column.get(id)!;
    if (seen.has(id)) return 0;
    seen.add(id);
    const from = links.filter((l) => l.toNodeId === id).map((l) => depth(str(l.fromNodeId), seen) + 1);
    const d = from.length ? Math.max(...from) : 0;
    column.set(id, d);
    return d;
  };
  nodes.forEach((n) => depth(str(n.id), new Set()));
  const rows = new Map<number, number>();
  const place = new Map<string, { x: number; y: number }>();
  for (const n of nodes) {
    const c = column.get(str(n.id)) ?? 0;
    const r = rows.get(c) ?? 0;
    rows.set(c, r + 1);
    place.set(str(n.id), { x: 12 + c * 190, y: 12 + r * 142 });
  }
  const width = Math.max(420, ...[...place.values()].map((p) => p.x + 170));
  const height = Math.max(226, ...[...place.values()].map((p) => p.y + 120));
  const root = svg('svg', { viewBox: `0 0 ${width} ${height}`, class: 'graph' });
  for (const l of links) {
    const a = place.get(str(l.fromNodeId));
    const b = place.get(str(l.toNodeId));
    if (a && b) root.append(svg('line', { x1: a.x + 160, y1: a.y + 30, x2: b.x, y2: b.y + 30, stroke: '#65bdad', 'stroke-width': 2 }));
  }
  for (const n of nodes) {
    const p = place.get(str(n.id))!;
    const values = items(n.inputs).filter((i) => i.value !== undefined).slice(0, 2).map((i) => `${str(i.name, str(i.id))}: ${typeof i.value === 'object' ? JSON.stringify(i.value) : String(i.value)}`);
    root.append(
      svg('rect', { x: p.x, y: p.y, width: 160, height: 60 + values.length * 16, rx: 8, fill: '#1c2527', stroke: '#2c393c' }),
      svg('text', { x: p.x + 10, y: p.y + 22, 'font-size': 13, fill: '#edf2ef' }, str(n.name, str(n.type))),
      svg('text', { x: p.x + 10, y: p.y + 40, 'font-size': 11, fill: '#95a3a3' }, str(n.type)),
      ...values.map((v, i) => svg('text', { x: p.x + 10, y: p.y + 58 + i * 16, 'font-size': 11, fill: '#95a3a3' }, v.slice(0, 28))),
    );
  }
  return root;
}

export async function threeDView(ctx: ViewContext): Promise<View> {
  const s = ctx.state;
  const objects = [...items(s.objects)].sort((a, b) => num(a.nativeIndex, 1e9) - num(b.nativeIndex, 1e9));
  const materials = items(s.materials);
  const head = masthead(ctx, '3D', [
    ['objects', metricCount(s.objects, 'object')],
    ['materials', metricCount(s.materials, 'material')],
    ['lights', metricCount(s.lights, 'light')],
    ['scenes', metricCount(s.scenes, 'scene')],
  ]);
  const scene = canonicalId(ctx.doc, 'scene');
  const sceneAsset = ctx.asset(representation(s, ['interactive-scene'], scene)?.assetId as string | undefined);
  const renderAsset = ctx.asset(representation(s, ['canonical-render', 'capture-screenshot'], scene)?.assetId as string | undefined);
  let viewport: HTMLElement | SVGElement;
  if (sceneAsset) {
    const box = el('div', { class: 'scene', attrs: { 'data-scene': 'interactive' } });
    const { mountScene } = await import('./scene3d');
    const handle = await mountScene(box, sceneAsset.bytes, ctx.signal);
    ctx.addPausable(handle);
    viewport = box;
  } else if (renderAsset) {
    viewport = el('figure', { attrs: { 'data-scene': 'render' } }, image(renderAsset.url, 'Canonical render'), el('figcaption', { class: 'sub' }, representation(s, ['interactive-scene'], scene) ? 'Canonical render' : 'Interactive scene unavailable'));
  } else viewport = el('div', { attrs: { 'data-scene': 'structure' } }, structural(objects, materials));
  const camera = items(s.cameras).find((c) => c.id === s.renderCameraId || c.objectId === s.renderCameraId);
  const inspector = inspectorPanel('Selection');
  const pick = (kind: 'object' | 'material', id: string) => {
    if (kind === 'object') {
      const o = objects.find((x) => x.id === id);
      inspector.show([['Object', str(o?.name, id)], ['Type', str(o?.type)], ['Materials', Array.isArray(o?.materialIds) ? o!.materialIds.join(', ') : ''], ['Visible', o?.visible === false ? 'Hidden' : 'Visible']]);
    } else {
      const m = materials.find((x) => x.id === id);
      inspector.show([['Material', str(m?.name, id)], ['Type', str(m?.type)], ['Base colour', str(m?.baseColor)]]);
    }
    ctx.inspect(kind, id);
  };
  const depth = (o: Rec): number => {
    let d = 0;
    for (let p = o.parentId; typeof p === 'string' && d < 32; p = objects.find((x) => x.id === p)?.parentId) d++;
    return d;
  };
  const prop = (m: Rec, name: string) => {
    const p = items(m.properties).find((x) => x.name === name || x.id === name);
    return p && typeof p.value === 'number' ? p.value.toFixed(2) : '';
  };
  return {
    head,
    panels: [
      panel('Scene viewport', [viewport, ...(camera ? [el('div', { class: 'sub' }, `Render camera: ${str(camera.name, str(camera.id))}`)] : [])], true),
      panel('Scene structure', objects.length ? pickList(objects.map((o) => ({ id: str(o.id), label: `${'· '.repeat(depth(o))}${str(o.name, str(o.id))}${o.visible === false ? ' (hidden)' : ''}`, sub: str(o.type) })), (id) => pick('object', id)) : null),
      objects.length || materials.length ? inspector.panel : null,
      panel('Material graph', isRec(s.projectGraph) ? materialGraph(s.projectGraph) : objects.some((o) => isRec(o.modifiers)) ? el('p', null, counted(objects.reduce((n, o) => n + items(o.modifiers).length, 0), 'modifier')) : null, true),
      panel('Material system', materials.length ? el('div', { class: 'list' }, materials.map((m) =>
        el('button', { class: 'item', attrs: { type: 'button' }, on: { click: () => pick('material', str(m.id)) } }, el('span', null, el('span', { class: 'swatch', style: `background:${str(m.baseColor, '#6b8a91').slice(0, 7)}` }), str(m.name, str(m.id))), el('span', { class: 'sub' }, `metallic ${prop(m, 'metallic') || '–'} · roughness ${prop(m, 'roughness') || '–'}`)),
      )) : null),
    ],
  };
}
