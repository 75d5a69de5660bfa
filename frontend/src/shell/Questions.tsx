// The confirm dialog and the name-taken dialog, drawn from their requests.
import { confirmRequest, nameTakenRequest } from '../state/dialogs';
import { Dialog } from '../ui/Dialog';

export function ConfirmDialog() {
  const r = confirmRequest.value;
  if (!r) return null;
  return (
    <Dialog
      title={r.title}
      description={r.message}
      onCancel={() => r.answer(false)}
      testId="confirm-dialog"
      actions={
        <>
          {/* A dangerous choice is never the one Enter takes at once. */}
          <button type="button" class="button" data-autofocus={r.danger ? true : undefined} onClick={() => r.answer(false)}>
            Cancel
          </button>
          <button type="button" class={`button ${r.danger ? 'danger' : 'primary'}`} data-autofocus={r.danger ? undefined : true} onClick={() => r.answer(true)}>
            {r.confirmLabel}
          </button>
        </>
      }
    />
  );
}

export function NameTakenDialog() {
  const r = nameTakenRequest.value;
  if (!r) return null;
  return (
    <Dialog
      title={r.title}
      description={r.message}
      onCancel={() => r.answer(undefined)}
      testId="name-taken-dialog"
      actions={
        <>
          <button type="button" class="button" onClick={() => r.answer(undefined)}>
            Cancel
          </button>
          {r.keepBoth && (
            <button type="button" class="button" data-autofocus onClick={() => r.answer('keep-both')}>
              Keep both
            </button>
          )}
          <button type="button" class="button primary" onClick={() => r.answer('replace')}>
            Replace
          </button>
        </>
      }
    />
  );
}
