// A section that folds: a heading button with a chevron, title and summary.
// Its open state is remembered under its key.
import type { ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';
import { ChevronRight } from 'lucide-preact';
import { readFolds, rememberFold } from '../state/prefs';

export interface FoldProps {
  title: string;
  summary?: string;
  foldKey?: string;
  defaultOpen?: boolean;
  children: ComponentChildren;
}

export function Fold({ title, summary, foldKey, defaultOpen = false, children }: FoldProps) {
  const [open, setOpen] = useState(() => (foldKey ? (readFolds()[foldKey] ?? defaultOpen) : defaultOpen));
  const toggle = () => {
    const next = !open;
    setOpen(next);
    if (foldKey) rememberFold(foldKey, next);
  };
  return (
    <section class="fold">
      <button type="button" class="fold-heading" aria-expanded={open} onClick={toggle}>
        <ChevronRight size={16} aria-hidden="true" />
        <span class="fold-title">{title}</span>
        {summary && <span class="fold-summary">{summary}</span>}
      </button>
      {open && <div class="fold-body">{children}</div>}
    </section>
  );
}
