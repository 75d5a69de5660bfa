// Records of the App itself: the tabs the page reports and the files opened
// from the desktop.
import { Record_, flag, recordOf, text } from './record';
import { Project } from './project';

export class OpenTab extends Record_ {
  key: string;
  title: string;
  app: boolean;
  current: boolean;
  constructor(source?: unknown) {
    super();
    const s = this.copy(source);
    this.key = text(s.key);
    this.title = text(s.title);
    this.app = flag(s.app);
    this.current = flag(s.current);
  }
}

export class DesktopOpen extends Record_ {
  project: Project;
  document: string;
  constructor(source?: unknown) {
    super();
    const s = this.copy(source);
    this.project = new Project(s.project);
    this.document = text(s.document);
  }
}

export class DesktopOpenResult extends Record_ {
  name: string;
  open?: DesktopOpen;
  error: string;
  unsupported: boolean;
  constructor(source?: unknown) {
    super();
    const s = this.copy(source);
    this.name = text(s.name);
    this.open = recordOf(DesktopOpen, s.open);
    this.error = text(s.error);
    this.unsupported = flag(s.unsupported);
  }
}
