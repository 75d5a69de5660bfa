// The send-a-file dialog and the reopen offer after an app closed on its own.
import { useEffect, useState } from 'preact/hooks';
import { Dialog } from '../ui/Dialog';
import { launch } from '../state/launch/sequence';
import { launchStarting } from '../state/launch/state';
import { clearReopenOffer, findSession, reopenOffer, runningSessions, sessionAppName, sessionProjectName } from '../state/sessions';
import { sendFile, sendFileTo } from '../state/tabs';

export function SendFileDialog() {
  const state = sendFile.value;
  const [path, setPath] = useState('');
  const [target, setTarget] = useState('');
  const source = state ? findSession(state.sourceId) : undefined;
  const targets = state ? runningSessions.value.filter((h) => h.sessionId !== state.sourceId) : [];
  useEffect(() => {
    setPath(state?.files[0]?.path ?? '');
    setTarget(targets[0]?.sessionId ?? '');
  }, [state?.sourceId, state?.listing]);
  if (!state || !source) return null;
  const name = sessionProjectName(source);
  const cancel = () => (sendFile.value = undefined);
  const canSend = path !== '' && targets.some((h) => h.sessionId === target);
  return (
    <Dialog
      title="Send a file to another app"
      description={`Copies a file from ${name} into another open app's project, in the same folder.`}
      onCancel={cancel}
      testId="send-file-dialog"
      actions={
        <>
          <button type="button" class="button" onClick={cancel}>
            Cancel
          </button>
          <button type="button" class="button primary" disabled={!canSend} onClick={() => void sendFileTo(state.sourceId, path, target)}>
            Send
          </button>
        </>
      }
    >
      {state.listing ? (
        <p class="muted">Listing {name}'s files…</p>
      ) : state.files.length === 0 ? (
        <p class="muted">{name} has no files to send yet.</p>
      ) : (
        <div class="dialog-fields">
          <label class="field">
            <span class="field-label">File</span>
            <select value={path} onChange={(e) => setPath((e.target as HTMLSelectElement).value)}>
              {state.files.map((f) => (
                <option key={f.path} value={f.path}>
                  {f.path}
                </option>
              ))}
            </select>
          </label>
          <label class="field">
            <span class="field-label">Send to</span>
            <select value={target} onChange={(e) => setTarget((e.target as HTMLSelectElement).value)}>
              {targets.map((h) => (
                <option key={h.sessionId} value={h.sessionId}>
                  {`${sessionProjectName(h)} · ${sessionAppName(h)}`}
                </option>
              ))}
            </select>
          </label>
        </div>
      )}
    </Dialog>
  );
}

export function ReopenOfferLine() {
  const offer = reopenOffer.value;
  if (!offer) return null;
  return (
    <div class={`reopen-offer${offer.problem ? ' problem' : ''}`} role={offer.problem ? 'alert' : 'status'} data-testid="reopen-offer">
      <span>{offer.text}</span>
      <button
        type="button"
        class="button primary"
        disabled={launchStarting.value}
        onClick={() => {
          clearReopenOffer();
          void launch('', '', offer.projectId);
        }}
      >
        Reopen
      </button>
      <button type="button" class="button ghost" onClick={clearReopenOffer}>
        Dismiss
      </button>
    </div>
  );
}
