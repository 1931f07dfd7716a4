// The download of one stored file: the node rebuilds it in the background and reports each
// provider's answer until the file is saved or the download fails.
import { useSignal, type Signal } from "@preact/signals";
import { useEffect, useRef } from "preact/hooks";
import { shorten } from "../format";
import { Alert, Dialog, ProgressBar, StatusBadge, type BadgeTone } from "../kit";
import { withToast } from "../node/feedback";
import type { DownloadProgress as Progress, StorageOrder } from "../node/views";
import { rentTexts, texts } from "../texts";
import { RentClient } from "./client";

const t = rentTexts.download;

const providerBadges: Record<string, BadgeTone> = {
  requested: "info",
  delivered: "ok",
  mismatch: "danger",
  timeout: "warn",
  cancelled: "neutral",
};

const LOADING = "…";

// A job that ended without a saved file failed: its last event carries the node's reason and counts
// no shards, so the failure takes the place of the shard count and its bar, which would read as
// a download still at work. Before the first event the same parts are drawn with "…" and an empty
// list, and the list's box and the closing line keep their room, so that the dialog keeps its size
// as the providers answer.
export function DownloadProgress({ progress, doneText }: { progress: Progress | null; doneText?: string }) {
  const failed = progress !== null && progress.done && !progress.saved_to;
  return (
    <div class="download" aria-busy={progress === null ? "true" : undefined}>
      {failed ? (
        <Alert tone="danger" live title={t.failed} testid="download-failed">
          {progress.error}
        </Alert>
      ) : (
        <div class="head">
          <p class="num">{progress === null ? LOADING : t.received(progress.shards_received, progress.shards_needed)}</p>
          <ProgressBar value={progress?.shards_received ?? 0} max={progress?.shards_needed ?? 1} label={t.providers} />
        </div>
      )}
      <h3>{t.providers}</h3>
      <ul class="providers" tabIndex={0} aria-label={t.providers}>
        {(progress?.providers ?? []).map((entry) => (
          <li key={entry.slot} data-testid="download-provider">
            <span class="num">{shorten(entry.provider)}</span>
            <span class="num muted">{entry.ms === null ? "" : `${entry.ms} ms`}</span>
            <StatusBadge
              tone={providerBadges[entry.state] ?? "neutral"}
              label={Object.hasOwn(t.states, entry.state) ? t.states[entry.state as keyof typeof t.states] : undefined}
            />
          </li>
        ))}
      </ul>
      {progress?.done && doneText ? (
        <p class="done" data-testid="download-done">
          {doneText}
        </p>
      ) : (
        <p class="done pending" aria-hidden="true">
          {LOADING}
        </p>
      )}
    </div>
  );
}

// Follows one job at a time. Events are matched by job id: those that come before the node has
// named the job are kept per job until it does, and only the job's own last event ends the
// subscription, so another download finishing meanwhile changes nothing here.
function followDownload(orderId: string, show: (progress: Progress) => void, failed: () => void): () => void {
  let jobId: string | null = null;
  let stop: (() => void) | null = null;
  let ended = false;
  const early = new Map<string, Progress>();
  const end = () => {
    ended = true;
    stop?.();
    stop = null;
  };
  const accept = (progress: Progress) => {
    show(progress);
    if (progress.done) end();
  };
  (async () => {
    const unsubscribe = await RentClient.onDownloadProgress((progress) => {
      if (ended) return;
      if (jobId === null) early.set(progress.job_id, progress);
      else if (progress.job_id === jobId) accept(progress);
    });
    if (ended) {
      unsubscribe();
      return;
    }
    stop = unsubscribe;
    try {
      const job = await withToast(() => RentClient.download(orderId));
      if (ended) return;
      jobId = job.job_id;
      const seen = early.get(jobId);
      early.clear();
      if (seen) accept(seen);
    } catch {
      if (ended) return;
      end();
      failed();
    }
  })().catch(() => undefined);
  return end;
}

export function DownloadDialog({ file, open }: { file: StorageOrder | null; open: Signal<boolean> }) {
  const progress = useSignal<Progress | null>(null);
  const started = useRef<{ orderId: string; stop: () => void } | null>(null);
  const isOpen = open.value;

  useEffect(() => {
    if (!isOpen) {
      // The next opening starts a new download; one already running goes on in the node.
      started.current?.stop();
      started.current = null;
      return;
    }
    if (!file || started.current?.orderId === file.order_id) return;
    started.current?.stop();
    progress.value = null;
    const stop = followDownload(
      file.order_id,
      (shown) => (progress.value = shown),
      () => (open.value = false),
    );
    started.current = { orderId: file.order_id, stop };
  }, [isOpen, file?.order_id]);

  useEffect(() => () => started.current?.stop(), []);

  const shown = progress.value;
  // The title says what became of the download once it has ended, not that it is still at work.
  const heading = !shown?.done
    ? texts.download.title
    : shown.saved_to
      ? texts.download.savedTitle
      : texts.download.failedTitle;
  return (
    <Dialog open={open} title={`${heading} ${file?.name ?? ""}`} width={480} testid="download-dialog">
      <DownloadProgress progress={shown} doneText={shown?.saved_to ? texts.download.done(shown.saved_to) : undefined} />
    </Dialog>
  );
}
