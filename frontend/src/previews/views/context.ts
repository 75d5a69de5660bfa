// What a view draws with: the preview's document and state, its assets,
// and the hooks back to the surface.
import type { Presentation } from '../../contract/previewManifest';
import type { VerifiedAsset } from '../assets';

export type Rec = Record<string, unknown>;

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
