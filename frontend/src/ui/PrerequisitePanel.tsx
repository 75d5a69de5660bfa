// The panel that asks the user to fix what the managed runtime needs of
// this computer.
import { busy } from '../state/store';
import { actionsFor, prerequisite } from '../state/prerequisites';
import { runAction, runningAction } from '../state/prerequisiteActions';

export function PrerequisitePanel() {
  const p = prerequisite.value;
  if (!p) return null;
  const { actions, running: text } = actionsFor(p);
  const active = runningAction.value;
  return (
    <div class="prerequisite-panel" role="region" aria-label="What this computer needs" data-testid="prerequisite-panel">
      {p.userMessage && <p>{p.userMessage}</p>}
      {active && text && <p class="status-detail">{text}</p>}
      {actions.length > 0 && (
        <div class="button-row">
          {actions.map((a, i) => (
            <button key={a.kind} type="button" class={`button ${i === 0 ? 'primary' : ''}`} aria-busy={active === a.kind} disabled={!!active || busy.value !== 'idle'} onClick={() => runAction(a.kind)}>
              {a.label}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
