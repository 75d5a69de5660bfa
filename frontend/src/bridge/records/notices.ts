// Records of the server's notices.
import { Record_, recordOf, text } from './record';

export class NoticeAction extends Record_ {
  label: string;
  url: string;
  constructor(source?: unknown) {
    super();
    const s = this.copy(source);
    this.label = text(s.label);
    this.url = text(s.url);
  }
}

export class Notice extends Record_ {
  id: string;
  level: string;
  title: string;
  message: string;
  action?: NoticeAction;
  constructor(source?: unknown) {
    super();
    const s = this.copy(source);
    this.id = text(s.id);
    this.level = text(s.level);
    this.title = text(s.title);
    this.message = text(s.message);
    this.action = recordOf(NoticeAction, s.action);
  }
}
