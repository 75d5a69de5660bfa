// The assets a view needs before it first draws, by kind and presentation.
import type { Presentation } from '../../contract/previewManifest';

type Rec = Record<string, unknown>;
const isRec = (v: unknown): v is Rec => v !== null && typeof v === 'object' && !Array.isArray(v);
export const items = (c: unknown): Rec[] => (isRec(c) && Array.isArray(c.items) ? (c.items.filter(isRec) as Rec[]) : []);
export const canonicalId = (doc: Rec, key: string): string | undefined => {
  const e = isRec(doc.projection) && isRec(doc.projection.canonicalEntities) ? doc.projection.canonicalEntities[key] : undefined;
  return isRec(e) && typeof e.entityId === 'string' ? e.entityId : undefined;
};

// The first representation of one of `roles`: for the entity when one names
// it, else one without a subject.
export function representation(state: Rec, roles: string[], entityId?: string): Rec | undefined {
  const reps = items(state.representations);
  for (const role of roles) {
    const forEntity = entityId !== undefined ? reps.find((r) => r.role === role && isRec(r.subject) && r.subject.id === entityId) : undefined;
    const plain = reps.find((r) => r.role === role && !isRec(r.subject));
    const hit = forEntity ?? plain;
    if (hit) return hit;
  }
  return undefined;
}
const assetOf = (r: Rec | undefined) => (r && typeof r.assetId === 'string' ? r.assetId : undefined);
export const subjectRep = (state: Rec, role: string, id: string) =>
  items(state.representations).find((r) => r.role === role && isRec(r.subject) && r.subject.id === id);

// Clips on the timeline, by start frame then their track's native index.
export function timelineClips(state: Rec): { clip: Rec; track: Rec }[] {
  const out: { clip: Rec; track: Rec }[] = [];
  for (const track of items(state.tracks)) for (const clip of items(track.clips)) out.push({ clip, track });
  return out.sort((a, b) => Number(a.clip.startFrame) - Number(b.clip.startFrame) || Number(a.track.nativeIndex ?? 0) - Number(b.track.nativeIndex ?? 0));
}

export const firstOrCanonical = (doc: Rec, list: Rec[], key: string): Rec | undefined => {
  const id = canonicalId(doc, key);
  return list.find((x) => x.id === id) ?? list[0];
};

export function neededAssets(doc: Rec, presentation: Presentation): string[] {
  const state = isRec(doc.state) ? doc.state : {};
  const out: (string | undefined)[] = [];
  switch (state.kind) {
    case 'video': {
      const seq = canonicalId(doc, 'sequence');
      const program = assetOf(representation(state, ['program-frame'], seq));
      out.push(program ?? assetOf(items(state.frameSamples).find((f) => typeof f.assetId === 'string')));
      const clips = timelineClips(state).map((c) => c.clip);
      const chosen = presentation === 'overview' ? clips : [clips.find((c) => items(c.effects).length > 0) ?? clips[0]].filter(Boolean);
      for (const c of chosen) out.push(assetOf(subjectRep(state, 'clip-frame', String(c.id))));
      break;
    }
    case 'three-d': {
      const scene = canonicalId(doc, 'scene');
      const renders = ['canonical-render', 'capture-screenshot'];
      const order = presentation === 'compact' ? [...renders, 'interactive-scene'] : ['interactive-scene', ...renders];
      out.push(assetOf(representation(state, order, scene)));
      break;
    }
    case 'game': {
      const scene = firstOrCanonical(doc, items(state.scenes), 'scene');
      out.push(assetOf(representation(state, ['viewport', 'runtime-frame'], scene ? String(scene.id) : undefined)));
      break;
    }
    case 'image':
    case 'paint':
      out.push(assetOf(representation(state, ['composite'])));
      break;
    case 'vector':
    case 'diagram':
    case 'document': {
      const page = firstOrCanonical(doc, items(state.pages), 'page');
      const roles = state.kind === 'vector' ? ['canonical-page', 'page-render', 'sanitized-vector'] : state.kind === 'diagram' ? ['canonical-page', 'page-render'] : ['page-render'];
      out.push(assetOf(representation(state, roles, page ? String(page.id) : undefined)));
      break;
    }
    case 'deck': {
      const slides = items(state.slides);
      const slide = firstOrCanonical(doc, slides, 'slide');
      const renderOf = (s: Rec) => assetOf(subjectRep(state, 'canonical-slide', String(s.id)) ?? subjectRep(state, 'slide-render', String(s.id)));
      if (slide) {
        const r = renderOf(slide) ?? assetOf(representation(state, ['canonical-slide'], String(slide.id)));
        if (r) out.push(r);
        else for (const sh of items(slide.shapes)) out.push(typeof sh.imageAssetId === 'string' ? sh.imageAssetId : undefined);
      }
      if (presentation === 'overview') for (const s of slides) out.push(renderOf(s));
      break;
    }
  }
  return [...new Set(out.filter((x): x is string => typeof x === 'string'))];
}
