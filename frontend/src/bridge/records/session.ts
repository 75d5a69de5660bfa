// Records of sessions: running apps and their workspace files.
import { Record_, count, flag, recordOf, text, texts } from './record';

export class Handle extends Record_ {
  sessionId: string;
  projectId: string;
  capsuleId: string;
  status: string;
  baseUrl: string;
  workspaceUrl: string;
  provider: string;
  startedAt: string;
  savesOnClose: boolean;
  // What the launch tells the user besides opening the app.
  notices: string[];
  constructor(source?: unknown) {
    super();
    const s = this.copy(source);
    this.sessionId = text(s.sessionId);
    this.projectId = text(s.projectId);
    this.capsuleId = text(s.capsuleId);
    this.status = text(s.status);
    this.baseUrl = text(s.baseUrl);
    this.workspaceUrl = text(s.workspaceUrl);
    this.provider = text(s.provider);
    this.startedAt = text(s.startedAt);
    this.savesOnClose = flag(s.savesOnClose);
    this.notices = texts(s.notices);
  }
}

export class NameTaken extends Record_ {
  name: string;
  keepBothName: string;
  constructor(source?: unknown) {
    super();
    const s = this.copy(source);
    this.name = text(s.name);
    this.keepBothName = text(s.keepBothName);
  }
}

export class FileTransfer extends Record_ {
  ok: boolean;
  path: string;
  size: number;
  pendingUpload: boolean;
  nameTaken?: NameTaken;
  constructor(source?: unknown) {
    super();
    const s = this.copy(source);
    this.ok = flag(s.ok);
    this.path = text(s.path);
    this.size = count(s.size);
    this.pendingUpload = flag(s.pendingUpload);
    this.nameTaken = recordOf(NameTaken, s.nameTaken);
  }
}

export class FileEntry extends Record_ {
  path: string;
  name: string;
  size: number;
  isDirectory: boolean;
  constructor(source?: unknown) {
    super();
    const s = this.copy(source);
    this.path = text(s.path);
    this.name = text(s.name);
    this.size = count(s.size);
    this.isDirectory = flag(s.isDirectory);
  }
}

export class SessionHealth extends Record_ {
  sessionId: string;
  appState: string;
  sinceMs: number;
  softOffer: boolean;
  sessionPhase: string;
  endReason: string;
  hostActions: string[];
  constructor(source?: unknown) {
    super();
    const s = this.copy(source);
    this.sessionId = text(s.sessionId);
    this.appState = text(s.appState);
    this.sinceMs = count(s.sinceMs);
    this.softOffer = flag(s.softOffer);
    this.sessionPhase = text(s.sessionPhase);
    this.endReason = text(s.endReason);
    this.hostActions = texts(s.hostActions);
  }
}
