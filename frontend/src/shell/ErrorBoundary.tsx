// When drawing fails, the whole window becomes a screen that says so and
// offers a reload; the failure is reported as a drawing failure.
import { Component, type ComponentChildren } from 'preact';
import { reporter } from '../ui/errors';

interface State {
  failed: boolean;
}

export class ErrorBoundary extends Component<{ children: ComponentChildren }, State> {
  state: State = { failed: false };

  static getDerivedStateFromError(): State {
    return { failed: true };
  }

  // Preact names the component stack only in its debug build; the report
  // then says where the failure came from in words.
  componentDidCatch(error: unknown, info?: { componentStack?: string }) {
    reporter.report('render', error, info?.componentStack || "while drawing Tavrel's window");
  }

  render() {
    if (!this.state.failed) return this.props.children;
    return (
      <div class="crash-screen" role="alert">
        <div class="crash-card">
          <img src="./logo.svg" alt="Brannoc Tavrel" />
          <h1>Something went wrong in Tavrel's window</h1>
          <p>Your projects are safe on this computer. Reload the window to carry on; Tavrel has kept a report of what happened.</p>
          <button type="button" onClick={() => location.reload()}>
            Reload
          </button>
        </div>
      </div>
    );
  }
}
