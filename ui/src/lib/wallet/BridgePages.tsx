// While the node waits for the user in MetaMask, the address of each waiting page of the node,
// shown in full and copyable: a user whose browser did not open can open it by hand. The list is
// the status view's, kept current by the node's status events.
import { Alert, Button, toastStore } from "../kit";
import { appState } from "../node/app-state";
import { copyText } from "../node/feedback";
import type { BridgePage } from "../node/views";
import { texts } from "../texts";
import "./wallet.css";

const t = texts.bridge;

function WaitingPage({ page }: { page: BridgePage }) {
  const copy = async () => {
    if (await copyText(page.url)) toastStore.ok(t.copied);
    else toastStore.error(t.copyFailed);
  };
  return (
    <Alert
      tone="info"
      title={t.title[page.kind] ?? t.title.metamask_tx}
      testid="bridge-page"
      actions={
        <Button variant="secondary" size="s" icon="copy" data-testid="copy-bridge-url" onClick={copy}>
          {t.copy}
        </Button>
      }
    >
      <p>{t.body}</p>
      <input
        class="bridge-url"
        type="text"
        readOnly
        value={page.url}
        aria-label={t.address}
        data-testid="bridge-url"
        onFocus={(event) => event.currentTarget.select()}
      />
    </Alert>
  );
}

export function BridgePages() {
  const pages = appState.status.value?.bridge_pages ?? [];
  if (pages.length === 0) return null;
  return (
    <div class="bridge-pages" data-testid="bridge-pages">
      {pages.map((page) => (
        <WaitingPage key={page.url} page={page} />
      ))}
    </div>
  );
}
