import "../lib/styles/app.css";
import { useEffect } from "preact/hooks";
import { Logo } from "../lib/kit/Logo";
import { appState } from "../lib/node";
import { texts } from "../lib/texts";

// The connecting screen, shown while the application state loads. Routing on the loaded status
// view belongs to the root layout; until it exists the screen stays, and a failed load leaves it
// for the next attempt.
export function Root() {
  useEffect(() => {
    appState.load().catch(() => undefined);
  }, []);
  return (
    <div class="boot" aria-busy="true" data-testid="boot">
      <Logo size={40} wordmark={false} />
      <p>{texts.app.loading}</p>
    </div>
  );
}
