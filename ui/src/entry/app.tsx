import "../lib/styles/app.css";
import { Logo } from "../lib/kit/Logo";
import { texts } from "../lib/texts";

// Until the route table and the root layout take over, the interface shows its connecting screen.
export function Root() {
  return (
    <div class="boot" aria-busy="true" data-testid="boot">
      <Logo size={40} wordmark={false} />
      <p>{texts.app.loading}</p>
    </div>
  );
}
