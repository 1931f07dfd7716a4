// The renting screen: the owner's files and storage contracts with their uploads on the way, the
// upload, download and compensation dialogs, and the order book beside them on request.
import "./rent.css";
import { useSignal } from "@preact/signals";
import { useEffect, useRef } from "preact/hooks";
import { KpiStrip } from "../../lib/frame/KpiStrip";
import { formatUsdg } from "../../lib/format";
import { Alert, Button, Icon, SplitLayout } from "../../lib/kit";
import { toastStore } from "../../lib/kit/toasts";
import { BookToggle, MarketPanel } from "../../lib/market/MarketPanel";
import { appState } from "../../lib/node/app-state";
import { copyText, withToast } from "../../lib/node/feedback";
import type { PendingUpload, StorageOrder } from "../../lib/node/views";
import { RentClient } from "../../lib/rent/client";
import { CompensationDialog, type CompensationTab } from "../../lib/rent/CompensationDialog";
import { DownloadDialog } from "../../lib/rent/DownloadDialog";
import { ALL_COLUMNS_PX, FileTable } from "../../lib/rent/FileTable";
import { rentState } from "../../lib/rent/state";
import { UploadDialog } from "../../lib/rent/UploadDialog";
import { rentTexts, texts } from "../../lib/texts";
import { useScreenTitle } from "../title";

const t = texts.rent;
const SEARCH_DELAY_MS = 150;
const BOOK_PANEL = "book-panel";

const ignore = () => undefined;

async function copyAndReport(link: string, success: string, failure: (link: string) => string): Promise<void> {
  if (await copyText(link)) toastStore.ok(success);
  else toastStore.error(failure(link));
}

const refreshAll = () => Promise.all([rentState.refresh(), appState.refreshKpis()]).catch(ignore);

const handlers = {
  async oncancel(order: StorageOrder) {
    await withToast(() => RentClient.cancelUnmatched(order.order_id), (result) => t.cancelled(formatUsdg(result.refunded)));
    rentState.follow(order.order_id, (entry) => entry === undefined || entry.open_slots === 0);
    await refreshAll();
  },
  async onpublic(order: StorageOrder) {
    const result = await withToast(() => RentClient.markPublic(order.order_id));
    rentState.follow(order.order_id, (entry) => entry?.is_public === true);
    await copyAndReport(result.public_url, t.publicDone, t.publicNoCopy);
    await rentState.refresh().catch(ignore);
  },
  oncheckholder(order: StorageOrder, slot: number) {
    withToast(
      () => RentClient.checkSlotHolder(order.order_id, slot),
      (result) =>
        result.outcome === "answered_offchain" ? rentTexts.files.holderAnswered
        : result.outcome === "cooldown" ? rentTexts.files.holderCooldown
        : rentTexts.files.holderChallenged,
    ).catch(ignore);
  },
  oncopylink(order: StorageOrder) {
    if (order.public_url) void copyAndReport(order.public_url, t.linkCopied, t.copyFailed);
  },
  oncancelupload(upload: PendingUpload) {
    // A kept upload comes back when MetaMask may still send its order: the window tells what its
    // row says, never that the cancel is done and nothing was charged.
    withToast(
      () => RentClient.cancelUpload(upload.upload_id),
      (kept) => (kept ? "" : t.uploadCancelled(upload.name)),
    )
      .then((kept) => {
        if (kept?.error) toastStore.info(t.uploadKept(kept.name, kept.error));
      })
      .catch(ignore)
      .then(() => rentState.refresh())
      .catch(ignore);
  },
  onretry(upload: PendingUpload) {
    withToast(() => RentClient.retryUpload(upload.upload_id))
      .catch(ignore)
      .then(() => rentState.refresh())
      .catch(ignore);
  },
  onremove(upload: PendingUpload) {
    withToast(() => RentClient.removeUpload(upload.upload_id), t.uploadRemoved(upload.name))
      .catch(ignore)
      .then(() => rentState.refresh())
      .catch(ignore);
  },
};

export function Page() {
  useScreenTitle(t.title);
  const bookOpen = useSignal(false);
  const uploadOpen = useSignal(false);
  const uploadKind = useSignal<"file" | "folder">("file");
  const downloadOpen = useSignal(false);
  const downloadFile = useSignal<StorageOrder | null>(null);
  const compensationOpen = useSignal(false);
  const compensationTab = useSignal<CompensationTab>("history");
  const searchTimer = useRef<ReturnType<typeof setTimeout>>();

  useEffect(() => {
    rentState.load().catch(ignore);
    const stop = rentState.pollUntilSettled(() => void appState.refreshKpis().catch(ignore));
    return () => {
      stop();
      clearTimeout(searchTimer.current);
    };
  }, []);

  const upload = (kind: "file" | "folder") => {
    uploadKind.value = kind;
    uploadOpen.value = true;
  };
  const openCompensation = (tab: CompensationTab) => {
    compensationTab.value = tab;
    compensationOpen.value = true;
  };
  const search = (text: string) => {
    rentState.query.value = text;
    clearTimeout(searchTimer.current);
    searchTimer.current = setTimeout(() => void rentState.refresh().catch(ignore), SEARCH_DELAY_MS);
  };

  const open = rentState.openChallenges.value.length;
  const waiting = appState.status.value?.reports_awaiting_approval ?? 0;
  return (
    <>
      <div class="page rent" data-testid="rent-page">
        <h1 class="sr-only">{t.title}</h1>
        <KpiStrip mode="rent" />
        <SplitLayout
          panel={bookOpen.value ? <MarketPanel id={BOOK_PANEL} onclose={() => (bookOpen.value = false)} /> : undefined}
          contentMin={ALL_COLUMNS_PX}
        >
          {open > 0 ? (
            <Alert
              tone="warn"
              title={t.retrievalOpen(open)}
              testid="retrieval-alert"
              actions={
                <Button size="s" onClick={() => openCompensation("challenges")}>
                  {t.viewChallenges}
                </Button>
              }
            >
              {t.retrievalOpenBody}
            </Alert>
          ) : null}
          {waiting > 0 ? (
            <Alert
              tone="warn"
              title={t.reportsWaiting(waiting)}
              testid="reports-alert"
              actions={
                <Button size="s" onClick={() => openCompensation("history")}>
                  {texts.comp.claim}
                </Button>
              }
            >
              {waiting === 1 ? t.reportsWaitingBody : t.reportsWaitingBodyMany}
            </Alert>
          ) : null}
          <div class="toolbar">
            <Button variant="primary" icon="upload" data-testid="upload-file" onClick={() => upload("file")}>
              {t.uploadFile}
            </Button>
            <Button icon="folder" data-testid="upload-folder" onClick={() => upload("folder")}>
              {t.uploadFolder}
            </Button>
            <label class="search">
              <Icon name="search" size={15} />
              <span class="sr-only">{t.search}</span>
              <input
                type="search"
                data-testid="file-search"
                placeholder={t.search}
                value={rentState.query.value}
                onInput={(event) => search(event.currentTarget.value)}
              />
            </label>
            <Button icon="shield" data-testid="open-compensation" onClick={() => openCompensation("history")}>
              {t.compensation}
            </Button>
            <BookToggle open={bookOpen} panelId={BOOK_PANEL} />
          </div>
          <section class="panel">
            <FileTable
              files={rentState.files.value}
              query={rentState.query.value}
              emptyText={rentState.files.value.length === 0 && rentState.filesFailure.value !== null ? rentState.filesFailure.value : t.empty}
              ondownload={(order) => {
                downloadFile.value = order;
                downloadOpen.value = true;
              }}
              {...handlers}
            />
          </section>
        </SplitLayout>
      </div>
      <UploadDialog kind={uploadKind.value} open={uploadOpen} />
      <DownloadDialog file={downloadFile.value} open={downloadOpen} />
      <CompensationDialog open={compensationOpen} tab={compensationTab} />
    </>
  );
}
