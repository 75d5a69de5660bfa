// Picks the view of the preview's state kind and draws it into the root.
import type { Presentation } from '../manifest';
import type { VerifiedAsset } from '../assets';
import { el } from './dom';
import { masthead, type Rec } from './common';
import { KIND_VIEWS } from './kinds';
import { threeDView } from './threeD';

export interface Pausable {
  pause(): void;
  resume(): void;
  dispose?(): void;
}

export interface ViewContext {
  doc: Rec;
  state: Rec;
  presentation: Presentation;
  root: HTMLElement;
  asset(id: string | undefined): VerifiedAsset | undefined;
  // An asset asked for after drawing; nothing when it fails (the failure
  // goes out as an error event).
  later(id: string): Promise<VerifiedAsset | undefined>;
  inspect(kind: string, id: string): void;
  openProject(): void;
  onCleanup(fn: () => void): void;
  addPausable(p: Pausable): void;
  signal: AbortSignal;
}

export interface View {
  head: HTMLElement;
  panels: (HTMLElement | null)[];
}

export async function renderView(ctx: ViewContext): Promise<void> {
  const kind = String(ctx.state.kind);
  let view: View;
  if (kind === 'three-d') view = await threeDView(ctx);
  else if (KIND_VIEWS[kind]) view = KIND_VIEWS[kind](ctx);
  else view = { head: masthead(ctx, 'Project', [['represented entities', '0']]), panels: [] };
  const panels = view.panels.filter((p): p is HTMLElement => p !== null);
  ctx.root.replaceChildren(
    view.head,
    panels.length ? el('div', { class: 'panels' }, panels) : el('p', { class: 'notice' }, 'This captured state declares nothing to show.'),
  );
  ctx.root.dataset.kind = kind;
}
