// A small element builder for the views: text always goes in as text.
type Child = Node | string | number | null | undefined | false;
export interface Props {
  class?: string;
  title?: string;
  style?: string;
  attrs?: Record<string, string>;
  on?: Record<string, (e: Event) => void>;
}

export function el(tag: string, props: Props | null = null, ...children: (Child | Child[])[]): HTMLElement {
  const e = document.createElement(tag);
  if (props?.class) e.className = props.class;
  if (props?.title) e.title = props.title;
  if (props?.style) e.setAttribute('style', props.style);
  for (const [k, v] of Object.entries(props?.attrs ?? {})) e.setAttribute(k, v);
  for (const [k, fn] of Object.entries(props?.on ?? {})) e.addEventListener(k, fn);
  for (const c of children.flat()) if (c !== null && c !== undefined && c !== false) e.append(typeof c === 'number' ? String(c) : c);
  return e;
}

const SVG = 'http://www.w3.org/2000/svg';
export function svg(tag: string, attrs: Record<string, string | number> = {}, ...children: (Node | string)[]): SVGElement {
  const e = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, String(v));
  e.append(...children);
  return e;
}
