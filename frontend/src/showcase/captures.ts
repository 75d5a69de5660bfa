// The captured-state timeline drawn from a project's session document:
// which entries show, their order, numbers, titles and states.
type Rec = Record<string, unknown>;
const isRec = (v: unknown): v is Rec => v !== null && typeof v === 'object' && !Array.isArray(v);
const text = (v: unknown) => (typeof v === 'string' ? v : '');

export interface CaptureFile {
  path: string;
  blob: string;
}

export interface CaptureEntry {
  key: string;
  id: string;
  snapshotId: string;
  number: number;
  title: string;
  summary: string;
  notes: string;
  status: string;
  restorable: boolean;
  visible: boolean;
  order: number;
  when: string;
  thumbnail: string;
  files: CaptureFile[];
}

export function automaticSummary(c: Rec): string {
  if (c.auto === true) {
    if (c.trigger === 'agent-turn-complete') return 'Saved after Tavrel AI changed the project.';
    if (c.trigger === 'session-end') return 'Saved when the app closed.';
    return '';
  }
  return text(c.deltaSummary);
}

const relation = (c: Rec) => (isRec(c.snapshotRelation) ? text(c.snapshotRelation.screenshot) : '');
const screenshotBlob = (c: Rec) => (isRec(c.screenshot) ? text(c.screenshot.blob) : '');

function shown(c: Rec): boolean {
  if (c.promotionStatus === 'promoted' && relation(c) === 'aligned' && screenshotBlob(c)) return true;
  const named = !!text(c.id) || !!text(c.snapshotId);
  return named && (!!text(c.promotionStatus) || !!text(c.screenshotUnavailableReason) || !!text(c.previewError) || relation(c) === 'unavailable');
}

export function statusText(c: Rec): string {
  if (text(c.screenshotUnavailableReason) || relation(c) === 'unavailable') return 'Screenshot unavailable';
  if (text(c.previewError)) return 'Preview unavailable';
  if (c.promotionStatus === 'pending-screenshot') return 'Screenshot pending';
  if (c.promotionStatus && c.promotionStatus !== 'promoted') return text(c.promotionStatus);
  return '';
}

const keyOf = (c: Rec) => text(c.id) || text(c.snapshotId) || 'capture';
const natural = new Intl.Collator('en', { numeric: true });

export function captureEntries(doc: unknown): CaptureEntry[] {
  if (!isRec(doc)) return [];
  const seen = new Set<string>();
  const raw: Rec[] = [];
  for (const list of [doc.captures, doc.activeCaptureBuffer]) {
    for (const c of Array.isArray(list) ? list : []) {
      if (!isRec(c) || !shown(c)) continue;
      const key = keyOf(c);
      if (seen.has(key)) continue;
      seen.add(key);
      raw.push(c);
    }
  }
  const when = (c: Rec) => text(c.snapshotCreatedAt) || text(c.createdAt);
  raw.sort((a, b) => (when(a) === when(b) ? natural.compare(keyOf(b), keyOf(a)) : when(a) < when(b) ? 1 : -1));
  return raw.map((c, i) => {
    const number = raw.length - i;
    const summary = automaticSummary(c);
    return {
      key: keyOf(c),
      id: text(c.id),
      snapshotId: text(c.snapshotId),
      number,
      title: text(c.title) || summary || `Captured state ${number}`,
      summary,
      notes: text(c.notes),
      status: statusText(c),
      restorable: !!text(c.snapshotId) && c.promotionStatus === 'promoted' && relation(c) === 'aligned' && !!screenshotBlob(c),
      visible: c.visible !== false,
      order: typeof c.order === 'number' ? c.order : 0,
      when: when(c),
      thumbnail: text(c.previewDataUrl).startsWith('data:image/') ? text(c.previewDataUrl) : '',
      files: (Array.isArray(c.outputFiles) ? c.outputFiles : []).filter(isRec).map((f) => ({ path: text(f.path), blob: text(f.blob) })).filter((f) => f.path),
    };
  });
}

// What decides whether the timeline is drawn again.
export function documentSignature(doc: unknown): string {
  if (!isRec(doc)) return '';
  const entries = [doc.captures, doc.activeCaptureBuffer].flatMap((l) => (Array.isArray(l) ? l.filter(isRec) : [])).map((c) => [
    c.id, c.metadataUpdatedAt, c.latestCaptureEventId, c.promotionStatus, c.title, c.notes, c.summary, c.visible, c.order,
    screenshotBlob(c), Array.isArray(c.outputFiles) ? c.outputFiles.length : 0,
  ]);
  return JSON.stringify([doc.updatedAt, doc.error, entries]);
}
