import { CircleAlert, CircleCheck, X } from 'lucide-preact';
import { errorLine, noticeLine } from '../state/store';
import { dismissError } from '../state/messages';
import { ReopenOfferLine } from '../tabs';

// The top of the alert stack under the tab bar: the error line, then the
// offer to reopen an app that closed on its own.
export function MessageLines() {
  const error = errorLine.value;
  return (
    <>
      {error && (
        <div class="message-line error" role="alert" data-testid="error-line">
          <span class="message-icon" aria-hidden="true">
            <CircleAlert size={18} />
          </span>
          <span class="message-text">{error}</span>
          <button type="button" class="icon-button" aria-label="Dismiss" title="Dismiss" onClick={dismissError}>
            <X size={16} />
          </button>
        </div>
      )}
      <ReopenOfferLine />
    </>
  );
}

// The notice line floats over the page: it comes and goes on its own, so
// it takes no room that would move what the user aims at.
export function NoticeLine() {
  const notice = noticeLine.value;
  if (!notice) return null;
  return (
    <div class="message-line notice floating" role="status" data-testid="notice-line">
      <span class="message-icon" aria-hidden="true">
        <CircleCheck size={18} />
      </span>
      <span class="message-text">{notice}</span>
    </div>
  );
}
