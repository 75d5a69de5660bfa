// Small pictures of a project's files, drawn one file at a time per
// project and kept by what the file is (project, area, path, size and
// modification time). Choosing another project starts its own drawing at
// once; the previous project's run ends after the file it is on. The
// pictures kept are bounded: the oldest drawn go first.
import { signal } from '@preact/signals';
import type { ProjectFile } from '../state/words';

export const PICTURE_LIMIT = 400;

export type DrawPicture = (projectId: string, area: string, areaPath: string) => Promise<unknown>;

export const pictureKey = (projectId: string, f: ProjectFile) =>
  `${projectId}\u0000${f.area}\u0000${f.areaPath}\u0000${f.size}\u0000${f.modifiedAt}`;

export class PictureCache {
  // Key to a data address ("" when the file has no picture); in the order
  // they were drawn.
  readonly pictures = signal<ReadonlyMap<string, string>>(new Map());
  // The run drawing each project's files.
  private runs = new Map<string, Promise<void>>();
  // The files each project's run is to draw next.
  private wanted = new Map<string, ProjectFile[]>();

  constructor(private draw: DrawPicture, private limit = PICTURE_LIMIT) {}

  get(projectId: string, f: ProjectFile): string | undefined {
    return this.pictures.value.get(pictureKey(projectId, f));
  }

  // Draws the pictures of `files` not drawn yet; the latest list of a
  // project replaces one its run has not reached.
  request(projectId: string, files: ProjectFile[]): Promise<void> {
    this.wanted.set(projectId, files);
    const running = this.runs.get(projectId);
    if (running) return running;
    const run = this.run(projectId).finally(() => this.runs.delete(projectId));
    this.runs.set(projectId, run);
    return run;
  }

  private async run(projectId: string): Promise<void> {
    // Drawn in this run: a list longer than the bound draws each file once.
    const drawn = new Set<string>();
    for (;;) {
      const files = this.wanted.get(projectId) ?? [];
      const next = files.find((f) => !drawn.has(pictureKey(projectId, f)) && !this.pictures.value.has(pictureKey(projectId, f)));
      if (!next) {
        this.wanted.delete(projectId);
        return;
      }
      let src = '';
      try {
        const answer = await this.draw(projectId, next.area, next.areaPath);
        src = typeof answer === 'string' && answer.startsWith('data:image/') ? answer : '';
      } catch (e) {
        console.warn(`Tavrel could not draw ${next.path}`, e);
      }
      drawn.add(pictureKey(projectId, next));
      this.keep(pictureKey(projectId, next), src);
    }
  }

  private keep(key: string, src: string): void {
    const next = new Map(this.pictures.value);
    next.delete(key);
    next.set(key, src);
    while (next.size > this.limit) next.delete(next.keys().next().value as string);
    this.pictures.value = next;
  }
}
