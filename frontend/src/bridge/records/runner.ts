// Records of the runners: readiness, setup and app packages.
import { Record_, flag, text } from './record';

// What every runner answer carries: which runner, its state and what to
// tell the user.
abstract class RunnerAnswer extends Record_ {
  provider = '';
  state = '';
  message = '';
  userMessage = '';
  protected copyAnswer(source: unknown) {
    const s = this.copy(source);
    this.provider = text(s.provider);
    this.state = text(s.state);
    this.message = text(s.message);
    this.userMessage = text(s.userMessage);
    return s;
  }
}

export class RuntimeStatus extends RunnerAnswer {
  ready: boolean;
  constructor(source?: unknown) {
    super();
    this.ready = flag(this.copyAnswer(source).ready);
  }
}

export class RuntimeSetupResult extends RunnerAnswer {
  success: boolean;
  constructor(source?: unknown) {
    super();
    this.success = flag(this.copyAnswer(source).success);
  }
}

export class CapsuleStatus extends RunnerAnswer {
  capsuleId: string;
  image: string;
  available: boolean;
  constructor(source?: unknown) {
    super();
    const s = this.copyAnswer(source);
    this.capsuleId = text(s.capsuleId);
    this.image = text(s.image);
    this.available = flag(s.available);
  }
}
