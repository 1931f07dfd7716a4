// Penalties paid to the owner and refunds, the retrieval challenges the owner opened, and the claim
// that reports overdue proofs now.
import { useSignal, type Signal } from "@preact/signals";
import { useEffect } from "preact/hooks";
import { formatUsdg } from "../format";
import { Button, ChallengesTable, CompensationTable, Dialog, SegmentedControl, runBusy, toastStore, type Choice } from "../kit";
import { appState } from "../node/app-state";
import { withToast } from "../node/feedback";
import { texts } from "../texts";
import { RentClient } from "./client";
import { rentState } from "./state";

const t = texts.comp;
const LIST_HEIGHT = "300px";

export type CompensationTab = "history" | "challenges";

const ignore = () => undefined;

export function CompensationDialog({ open, tab }: { open: Signal<boolean>; tab: Signal<CompensationTab> }) {
  const claiming = useSignal(false);
  const isOpen = open.value;
  useEffect(() => {
    if (isOpen) Promise.all([rentState.loadCompensations(), rentState.loadChallenges()]).catch(ignore);
  }, [isOpen]);

  const tabs: Choice<CompensationTab>[] = [
    { value: "history", label: t.tabs.history },
    { value: "challenges", label: t.tabs.challenges },
  ];
  const claim = () =>
    runBusy(claiming, async () => {
      const result = await withToast(RentClient.claimCompensation);
      const amount = formatUsdg(result.received);
      // A report that could not be sent is no "nothing overdue": the user is told it waits, and why.
      if (result.failure === null) toastStore.ok(t.claimed(result.reported, amount));
      else toastStore.error(t.notSent(result.reported, amount, result.failure));
      // The status tells whether reports still wait for approval in MetaMask.
      await Promise.all([
        rentState.loadCompensations(),
        appState.refreshKpis(),
        appState.refreshStatus(),
        rentState.refresh(),
      ]).catch(ignore);
    });

  return (
    <Dialog open={open} title={t.title} description={t.description} width={760} testid="compensation-dialog">
      <div class="comp-bar">
        <SegmentedControl value={tab} options={tabs} label={t.title} testid="compensation-tabs" />
        {tab.value === "history" ? (
          <Button icon="shield" busy={claiming.value} title={t.claimHint} data-testid="claim-compensation" onClick={claim}>
            {t.claim}
          </Button>
        ) : null}
      </div>
      <div class="comp-box">
        {tab.value === "history" ? (
          <CompensationTable rows={rentState.compensations.value} maxHeight={LIST_HEIGHT} />
        ) : (
          <ChallengesTable rows={rentState.challenges.value} maxHeight={LIST_HEIGHT} />
        )}
      </div>
    </Dialog>
  );
}
