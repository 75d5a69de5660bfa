// The generic modal dialog. Escape and a press on the scrim are the user's
// cancel; closing it from the program is not.
import type { ComponentChildren } from 'preact';
import { useEffect, useId, useRef } from 'preact/hooks';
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

export function Dialog({ title, description, heading, children, actions, onCancel, testId, boxClass }: DialogProps) {
  const box = useRef<HTMLDivElement>(null);
  const titleId = useId();
  const descId = useId();
  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    openOverlays.value++;
    const first = box.current?.querySelector<HTMLElement>('[data-autofocus]') ?? box.current?.querySelector<HTMLElement>('button');
    first?.focus();
    return () => {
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
    const focusable = [...box.current.querySelectorAll<HTMLElement>('button, [href], input, select, textarea, [tabindex]:not([tabindex="-1"])')].filter(
      (el) => !el.hasAttribute('disabled'),
    );
    if (focusable.length === 0) return;
    const first = focusable[0];
    const last = focusable[focusable.length - 1];
    if (e.shiftKey && document.activeElement === first) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && document.activeElement === last) {
      e.preventDefault();
      first.focus();
    }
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
