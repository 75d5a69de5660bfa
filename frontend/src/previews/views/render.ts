// Picks the view of the preview's state kind and draws it into the root.
import { el } from './dom';
import { masthead } from './common';
import type { View, ViewContext } from './context';
import { KIND_VIEWS } from './kinds';
import { threeDView } from './threeD';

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
