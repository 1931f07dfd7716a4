// The hosting screen: the notices that block or warn a provider, the storage folder with the
// hosting switch, the offer, the order book on request and the contracts held.
import "./host.css";
import { useSignal } from "@preact/signals";
import { useEffect } from "preact/hooks";
import { KpiStrip } from "../../lib/frame/KpiStrip";
import { formatDateTime } from "../../lib/format";
import { hostStore } from "../../lib/host";
import { ContractTable } from "../../lib/host/ContractTable";
import { OfferPanel } from "../../lib/host/OfferPanel";
import { alertTitle } from "../../lib/host/rules";
import { StoragePanel } from "../../lib/host/StoragePanel";
import { Alert, Button, SplitLayout } from "../../lib/kit";
import { BookToggle, MarketPanel } from "../../lib/market/MarketPanel";
import { CoreClient } from "../../lib/node/core";
import { withToast } from "../../lib/node/feedback";
import type { HostState } from "../../lib/node/views";
import { texts } from "../../lib/texts";
import { useScreenTitle } from "../title";

const t = texts.host;
const BOOK_PANEL = "book-panel";
export const WSL_GUIDE_URL = "https://learn.microsoft.com/windows/wsl/install";

function Notices({ state }: { state: HostState }) {
  const alerts = state.alerts;
  return (
    <>
      {alerts.length > 0 ? (
        <Alert tone="danger" live title={alertTitle(alerts)} testid="proof-alert">
          <ul class="alerts">
            {alerts.map((alert) => (
              <li key={alert.id}>
                <span>{alert.message}</span>
                <span class="when num">
                  {alert.deadline !== null ? t.alertDeadline(formatDateTime(alert.deadline)) : formatDateTime(alert.at)}
                </span>
              </li>
            ))}
          </ul>
        </Alert>
      ) : null}
      {state.paused ? (
        <Alert tone="warn" live title={t.pausedTitle} testid="hosting-paused">
          {state.paused} {t.pausedBody}
        </Alert>
      ) : null}
      {state.blockers.includes("metamask_wallet") ? (
        <Alert tone="warn" title={t.metamaskTitle} testid="metamask-notice">
          {t.metamaskBody}
        </Alert>
      ) : null}
      {state.blockers.includes("wsl_missing") ? (
        <Alert
          tone="warn"
          title={t.wslTitle}
          testid="wsl-notice"
          actions={
            <Button size="s" icon="external" data-testid="wsl-guide" onClick={() => void withToast(() => CoreClient.openUrl(WSL_GUIDE_URL)).catch(() => undefined)}>
              {t.wslGuide}
            </Button>
          }
        >
          {t.wslBody}
        </Alert>
      ) : null}
    </>
  );
}

export function Page() {
  useScreenTitle(t.title);
  const bookOpen = useSignal(false);
  useEffect(() => {
    // A failure leaves what was shown; the page then looks as before the first answer.
    hostStore.load().catch(() => undefined);
  }, []);
  const state = hostStore.state.value;
  return (
    <div class="page host" data-testid="host-page">
      <h1 class="sr-only">{t.title}</h1>
      <KpiStrip mode="host" />
      {state ? <Notices state={state} /> : null}
      <div class="toolbar">
        <BookToggle open={bookOpen} panelId={BOOK_PANEL} />
      </div>
      <SplitLayout
        panel={bookOpen.value ? <MarketPanel id={BOOK_PANEL} own={state?.offer ?? null} onclose={() => (bookOpen.value = false)} /> : undefined}
      >
        <div class={bookOpen.value ? "cols stacked" : "cols"}>
          <StoragePanel />
          <OfferPanel />
        </div>
        <ContractTable />
      </SplitLayout>
    </div>
  );
}
