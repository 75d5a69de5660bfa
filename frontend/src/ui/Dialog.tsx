// The generic modal dialog. Escape and a press on the scrim are the user's
// cancel; closing it from the program is not.
import type { ComponentChildren } from 'preact';
import { useId, useLayoutEffect, useRef } from 'preact/hooks';
import { openOverlays } from '../state/store';
import { returnFocusToApp } from '../state/navigation';

export interface DialogProps {
  title: string;
  description?: string;
  // Shown above the title (the welcome's logo).
  heading?: ComponentChildren;
  children?: ComponentChildren;
  actions: ComponentChildren;
  onCancel: () => void;
  testId?: string;
  // Extra classes for the box (a wider dialog, for one).
  boxClass?: string;
}

const FOCUSABLE = 'button, [href], input, select, textarea, [tabindex]:not([tabindex="-1"])';

// The controls of a dialog that can take the focus, in order.
function focusableIn(box: HTMLElement | null): HTMLElement[] {
  if (!box) return [];
  return [...box.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => !el.hasAttribute('disabled') && el.getClientRects().length > 0);
}

// Whether a dialog's box is the last one open (a dialog opened from
// another keeps the focus to itself).
function isTopmost(box: HTMLElement): boolean {
  const all = document.querySelectorAll('.tavrel-dialog');
  return all[all.length - 1] === box;
}

export function Dialog({ title, description, heading, children, actions, onCancel, testId, boxClass }: DialogProps) {
  const box = useRef<HTMLDivElement>(null);
  const titleId = useId();
  const descId = useId();
  // Before the first paint, so that no key meant for the dialog lands
  // behind it.
  useLayoutEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    openOverlays.value++;
    // The marked control when it can take the focus, else the first one
    // that can, else the box itself: the focus never stays behind the scrim.
    const marked = box.current?.querySelector<HTMLElement>('[data-autofocus]');
    const first = marked && !marked.hasAttribute('disabled') ? marked : focusableIn(box.current)[0];
    (first ?? box.current)?.focus();
    // A focus that leaves the box (a control that went away, a click on
    // the scrim) comes back to it while this is the topmost dialog.
    const keepInside = (e: FocusEvent) => {
      const b = box.current;
      if (!b || b.contains(e.target as Node) || !isTopmost(b)) return;
      (focusableIn(b)[0] ?? b).focus();
    };
    document.addEventListener('focusin', keepInside);
    return () => {
      document.removeEventListener('focusin', keepInside);
      openOverlays.value--;
      if (before && before !== document.body && document.contains(before)) before.focus();
      queueMicrotask(returnFocusToApp);
    };
  }, []);

  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      onCancel();
      return;
    }
    if (e.key !== 'Tab' || !box.current) return;
    const focusable = focusableIn(box.current);
    e.preventDefault();
    if (focusable.length === 0) return box.current.focus();
    const at = focusable.indexOf(document.activeElement as HTMLElement);
    const next = e.shiftKey ? (at <= 0 ? focusable.length - 1 : at - 1) : at < 0 || at === focusable.length - 1 ? 0 : at + 1;
    focusable[next].focus();
  };

  return (
    <div class="dialog-scrim" onMouseDown={(e) => e.target === e.currentTarget && onCancel()}>
      <div
        ref={box}
        class={boxClass ? `tavrel-dialog ${boxClass}` : 'tavrel-dialog'}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={description ? descId : undefined}
        tabIndex={-1}
        data-testid={testId}
        onKeyDown={onKeyDown}
      >
        {heading}
        <h2 id={titleId}>{title}</h2>
        {description && (
          <p id={descId} class="dialog-description">
            {description}
          </p>
        )}
        {children && <div class="dialog-body">{children}</div>}
        <div class="dialog-actions">{actions}</div>
      </div>
    </div>
  );
}
