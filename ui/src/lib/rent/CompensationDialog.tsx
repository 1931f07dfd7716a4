// Penalties paid to the owner and refunds, the retrieval challenges the owner opened, and the claim
// that reports overdue proofs now, offered only while something may be claimed.
import { useSignal, type Signal } from "@preact/signals";
import { useEffect } from "preact/hooks";
import { formatUsdg } from "../format";
import { Button, ChallengesTable, CompensationTable, Dialog, SegmentedControl, runBusy, toastStore, useInstanceId, type Choice } from "../kit";
import { appState } from "../node/app-state";
import type { FileEntry, RetrievalChallengeRecord } from "../node/views";
import { withToast } from "../node/feedback";
import { texts } from "../texts";
import { RentClient } from "./client";
import { isPendingUpload } from "./entries";
import { rentState } from "./state";

const t = texts.comp;
const LIST_HEIGHT = "300px";

export type CompensationTab = "history" | "challenges";

const ignore = () => undefined;

// Whether a claim may report or settle anything: a file whose provider let a check pass unproven,
// a retrieval challenge still open, or reports that wait for the wallet's approval or to be sent
// again (of an order that has ended too). `files` is the whole list (null until it has arrived,
// when nothing is known to be claimable).
export function claimable(
  files: FileEntry[] | null,
  challenges: RetrievalChallengeRecord[],
  awaitingApproval: number,
  unsent = 0,
): boolean {
  if (awaitingApproval > 0 || unsent > 0 || challenges.some((challenge) => challenge.status === "open")) return true;
  return files !== null && files.some((file) => !isPendingUpload(file) && file.status === "at_risk");
}

export function CompensationDialog({ open, tab }: { open: Signal<boolean>; tab: Signal<CompensationTab> }) {
  const claiming = useSignal(false);
  const reasonId = useInstanceId("claim-why");
  // Every file, whatever the files table is searched for: a claim concerns them all.
  const files = useSignal<FileEntry[] | null>(null);
  const isOpen = open.value;
  const loadFiles = () =>
    RentClient.listFiles().then((list) => {
      files.value = list;
    });
  useEffect(() => {
    if (!isOpen) return;
    files.value = null;
    Promise.all([rentState.loadCompensations(), rentState.loadChallenges(), loadFiles()]).catch(ignore);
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
      if (result.failure === null) toastStore.ok(t.claimed(result.reported, amount, result.sending));
      else toastStore.error(t.notSent(result.reported, amount, result.failure));
      // The status tells whether reports still wait for approval in MetaMask.
      await Promise.all([
        rentState.loadCompensations(),
        appState.refreshKpis(),
        appState.refreshStatus(),
        rentState.refresh(),
        loadFiles(),
      ]).catch(ignore);
    });

  const status = appState.status.value;
  const unsent = status?.reports_unsent ?? 0;
  const canClaim = claimable(files.value, rentState.challenges.value, status?.reports_awaiting_approval ?? 0, unsent);
  const known = files.value !== null;

  return (
    <Dialog open={open} title={t.title} description={t.description} width={760} testid="compensation-dialog">
      <div class="comp-bar">
        <SegmentedControl value={tab} options={tabs} label={t.title} testid="compensation-tabs" />
        {tab.value === "history" ? (
          <div class="claim">
            {known && !canClaim ? (
              <span id={reasonId} class="why" data-testid="claim-none">
                {t.nothingToClaim}
              </span>
            ) : null}
            {unsent > 0 ? (
              <span id={reasonId} class="why" data-testid="claim-waiting">
                {t.unsentWaiting(unsent, status?.report_unsent_reason ?? null)}
              </span>
            ) : null}
            <Button
              icon="shield"
              busy={claiming.value}
              disabled={!canClaim}
              title={t.claimHint}
              aria-describedby={(known && !canClaim) || unsent > 0 ? reasonId : undefined}
              data-testid="claim-compensation"
              onClick={claim}
            >
              {t.claim}
            </Button>
          </div>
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
