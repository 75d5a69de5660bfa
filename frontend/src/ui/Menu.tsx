// A trigger button and a pop-over list of items, separators and headings.
import type { ComponentChildren } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { placeMenu, type Placement } from './menuPlacement';
import { openOverlays } from '../state/store';

export type MenuEntry =
  | { kind: 'item'; label: string; onSelect: () => void; disabled?: boolean; title?: string; icon?: ComponentChildren; danger?: boolean }
  | { kind: 'separator' }
  | { kind: 'heading'; label: string };

export interface MenuProps {
  label: string; // the trigger's accessible name
  trigger: ComponentChildren;
  entries: MenuEntry[];
  triggerClass?: string;
}

export function Menu({ label, trigger, entries, triggerClass = 'icon-button' }: MenuProps) {
  const [open, setOpen] = useState(false);
  const [place, setPlace] = useState<Placement | undefined>();
  const button = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLDivElement>(null);

  const items = () => [...(list.current?.querySelectorAll<HTMLButtonElement>('.menu-item:not(:disabled)') ?? [])];
  const close = (refocus: boolean) => {
    setOpen(false);
    setPlace(undefined);
    if (refocus) button.current?.focus();
  };

  // Placed once its width is known; hidden until then, and a hidden item
  // cannot take the focus, so the first item takes it once placed.
  useLayoutEffect(() => {
    if (!open || !button.current || !list.current) return;
    const r = button.current.getBoundingClientRect();
    setPlace(placeMenu(r, list.current.offsetWidth, window.innerWidth, window.innerHeight));
  }, [open]);
  useLayoutEffect(() => {
    if (open && place) items()[0]?.focus();
  }, [open, place]);

  useEffect(() => {
    if (!open) return;
    openOverlays.value++;
    const outside = (e: PointerEvent) => {
      if (!list.current?.contains(e.target as Node) && !button.current?.contains(e.target as Node)) close(false);
    };
    document.addEventListener('pointerdown', outside, true);
    return () => {
      openOverlays.value--;
      document.removeEventListener('pointerdown', outside, true);
    };
  }, [open]);

  const onKeyDown = (e: KeyboardEvent) => {
    const all = items();
    const at = all.indexOf(document.activeElement as HTMLButtonElement);
    const move = (i: number) => {
      e.preventDefault();
      all[(i + all.length) % all.length]?.focus();
    };
    if (e.key === 'ArrowDown') move(at + 1);
    else if (e.key === 'ArrowUp') move(at < 0 ? all.length - 1 : at - 1);
    else if (e.key === 'Home') move(0);
    else if (e.key === 'End') move(all.length - 1);
    else if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      close(true);
    } else if (e.key === 'Tab') close(false);
  };

  const style = place
    ? {
        left: `${place.left}px`,
        maxHeight: `${place.maxHeight}px`,
        ...(place.side === 'below' ? { top: `${place.top}px` } : { bottom: `${place.bottom}px` }),
      }
    : { visibility: 'hidden', left: '0px', top: '0px' };

  return (
    <>
      <button
        ref={button}
        type="button"
        class={triggerClass}
        aria-label={label}
        title={label}
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => (open ? close(false) : setOpen(true))}
      >
        {trigger}
      </button>
      {open && (
        <div ref={list} class="menu-popover" role="menu" aria-label={label} style={style} onKeyDown={onKeyDown}>
          {entries.map((entry, i) =>
            entry.kind === 'separator' ? (
              <div key={i} class="menu-separator" role="separator" />
            ) : entry.kind === 'heading' ? (
              <div key={i} class="menu-heading" role="presentation">
                {entry.label}
              </div>
            ) : (
              <button
                key={i}
                type="button"
                role="menuitem"
                class={entry.danger ? 'menu-item danger' : 'menu-item'}
                disabled={entry.disabled}
                title={entry.title}
                onClick={() => {
                  close(true);
                  entry.onSelect();
                }}
              >
                {entry.icon}
                {entry.label}
              </button>
            ),
          )}
        </div>
      )}
    </>
  );
}
