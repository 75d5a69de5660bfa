// Records of the runners: readiness, setup and app packages.
import { Record_, flag, text } from './record';

export class RuntimeStatus extends Record_ {
  provider: string;
  state: string;
  ready: boolean;
  message: string;
  userMessage: string;
  constructor(source?: unknown) {
    super();
    const s = this.copy(source);
    this.provider = text(s.provider);
    this.state = text(s.state);
    this.ready = flag(s.ready);
    this.message = text(s.message);
    this.userMessage = text(s.userMessage);
  }
}

export class RuntimeSetupResult extends Record_ {
  provider: string;
  success: boolean;
  state: string;
  message: string;
  userMessage: string;
  constructor(source?: unknown) {
    super();
    const s = this.copy(source);
    this.provider = text(s.provider);
    this.success = flag(s.success);
    this.state = text(s.state);
    this.message = text(s.message);
    this.userMessage = text(s.userMessage);
  }
}

export class CapsuleStatus extends Record_ {
  provider: string;
  capsuleId: string;
  image: string;
  state: string;
  available: boolean;
  message: string;
  userMessage: string;
  constructor(source?: unknown) {
    super();
    const s = this.copy(source);
    this.provider = text(s.provider);
    this.capsuleId = text(s.capsuleId);
    this.image = text(s.image);
    this.state = text(s.state);
    this.available = flag(s.available);
    this.message = text(s.message);
    this.userMessage = text(s.userMessage);
  }
}
