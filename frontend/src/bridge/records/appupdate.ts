// Records of the update check.
import { Record_, flag, text } from './record';

export class Status extends Record_ {
  currentVersion: string;
  latestVersion: string;
  checked: boolean;
  available: boolean;
  installable: boolean;
  constructor(source?: unknown) {
    super();
    const s = this.copy(source);
    this.currentVersion = text(s.currentVersion);
    this.latestVersion = text(s.latestVersion);
    this.checked = flag(s.checked);
    this.available = flag(s.available);
    this.installable = flag(s.installable);
  }
}
