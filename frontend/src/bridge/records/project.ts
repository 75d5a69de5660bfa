// Records of the project store.
import { Record_, count, flag, listOf, recordOf, text, texts } from './record';

export class CapsuleRouting extends Record_ {
  reason: string;
  candidateCapsuleIds: string[];
  constructor(source?: unknown) {
    super();
    const s = this.copy(source);
    this.reason = text(s.reason);
    this.candidateCapsuleIds = texts(s.candidateCapsuleIds);
  }
}

export class CapsulePackage extends Record_ {
  available: boolean;
  recordedAt: string;
  constructor(source?: unknown) {
    super();
    const s = this.copy(source);
    this.available = flag(s.available);
    this.recordedAt = text(s.recordedAt);
  }
}

export class SessionSummary extends Record_ {
  sessionId: string;
  capsuleId: string;
  capsulePackage?: CapsulePackage;
  startedAt: string;
  endedAt: string;
  status: string;
  constructor(source?: unknown) {
    super();
    const s = this.copy(source);
    this.sessionId = text(s.sessionId);
    this.capsuleId = text(s.capsuleId);
    this.capsulePackage = recordOf(CapsulePackage, s.capsulePackage);
    this.startedAt = text(s.startedAt);
    this.endedAt = text(s.endedAt);
    this.status = text(s.status);
  }
}

export class Snapshot extends Record_ {
  id: string;
  name: string;
  createdAt: string;
  size: number;
  constructor(source?: unknown) {
    super();
    const s = this.copy(source);
    this.id = text(s.id);
    this.name = text(s.name);
    this.createdAt = text(s.createdAt);
    this.size = count(s.size);
  }
}

export class Project extends Record_ {
  id: string;
  name: string;
  origin: string;
  capsuleId: string;
  capsuleRouting?: CapsuleRouting;
  capsulePackage?: CapsulePackage;
  createdAt: string;
  updatedAt: string;
  rootDir: string;
  creationIntent: string;
  prompt: string;
  sessions: SessionSummary[];
  snapshots: Snapshot[];
  constructor(source?: unknown) {
    super();
    const s = this.copy(source);
    this.id = text(s.id);
    this.name = text(s.name);
    this.origin = text(s.origin);
    this.capsuleId = text(s.capsuleId);
    this.capsuleRouting = recordOf(CapsuleRouting, s.capsuleRouting);
    this.capsulePackage = recordOf(CapsulePackage, s.capsulePackage);
    this.createdAt = text(s.createdAt);
    this.updatedAt = text(s.updatedAt);
    this.rootDir = text(s.rootDir);
    this.creationIntent = text(s.creationIntent);
    this.prompt = text(s.prompt);
    this.sessions = listOf(SessionSummary, s.sessions);
    this.snapshots = listOf(Snapshot, s.snapshots);
  }
}

export class CreateRequest extends Record_ {
  name: string;
  origin: string;
  capsuleId: string;
  sourceFilePath: string;
  capsuleRouting?: CapsuleRouting;
  constructor(source?: unknown) {
    super();
    const s = this.copy(source);
    this.name = text(s.name);
    this.origin = text(s.origin);
    this.capsuleId = text(s.capsuleId);
    this.sourceFilePath = text(s.sourceFilePath);
    this.capsuleRouting = recordOf(CapsuleRouting, s.capsuleRouting);
  }
}

export class FileEntry extends Record_ {
  area: string;
  // The area's name, "/" and the path inside the area.
  path: string;
  // The path inside the area: what the file calls take with the area.
  areaPath: string;
  name: string;
  size: number;
  isDirectory: boolean;
  modifiedAt: string;
  constructor(source?: unknown) {
    super();
    const s = this.copy(source);
    this.area = text(s.area);
    this.path = text(s.path);
    this.areaPath = text(s.areaPath);
    this.name = text(s.name);
    this.size = count(s.size);
    this.isDirectory = flag(s.isDirectory);
    this.modifiedAt = text(s.modifiedAt);
  }
}

export class FileSelection extends Record_ {
  area: string;
  areaPath: string;
  constructor(source?: unknown) {
    super();
    const s = this.copy(source);
    this.area = text(s.area);
    this.areaPath = text(s.areaPath);
  }
}

export class LaunchEvent extends Record_ {
  projectId: string;
  launchId: string;
  stage: string;
  message: string;
  diagnostics: Record<string, unknown>;
  constructor(source?: unknown) {
    super();
    const s = this.copy(source);
    this.projectId = text(s.projectId);
    this.launchId = text(s.launchId);
    this.stage = text(s.stage);
    this.message = text(s.message);
    this.diagnostics = s.diagnostics && typeof s.diagnostics === 'object' ? (s.diagnostics as Record<string, unknown>) : {};
  }
}
