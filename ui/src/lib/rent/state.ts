// The renting screen's state for the life of the page: the file list with its search, the
// compensation and challenge lists, and the orders the screen waits on after its own actions.
import { computed, signal } from "@preact/signals";
import { toastStore } from "../kit/toasts";
import { errorMessage } from "../node/errors";
import { latestOnly } from "../node/latest";
import type { CompensationRecord, FileEntry, RetrievalChallengeRecord, StorageOrder, UploadProgress } from "../node/views";
import { texts } from "../texts";
import { RentClient } from "./client";
import { isPendingUpload, isUploadActive } from "./entries";

export const FOLLOW_MS = 120_000;
export const SETTLE_POLL_MS = 4_000;

export type SettledTest = (order: StorageOrder | undefined) => boolean;

const ignore = () => undefined;

export class RentState {
  readonly files = signal<FileEntry[]>([]);
  // Why the file list could not be had, while the last request for it failed: an empty list is
  // then no sign that there are no files.
  readonly filesFailure = signal<string | null>(null);
  readonly query = signal("");
  readonly compensations = signal<CompensationRecord[]>([]);
  readonly challenges = signal<RetrievalChallengeRecord[]>([]);
  readonly openChallenges = computed(() => this.challenges.value.filter((challenge) => challenge.status === "open"));
  private subscribed = false;
  // Only the answer of the last list request sent is shown, so a reload started before a search
  // cannot land after it with rows the search box does not match.
  private readonly filesAnswer = latestOnly();
  private readonly compensationsAnswer = latestOnly();
  private readonly challengesAnswer = latestOnly();
  private polling = false;
  private readonly followed = new Map<string, { deadline: number; settled: SettledTest }>();

  // The first load whose two fetches succeed subscribes to the events, for the page's life.
  async load(): Promise<void> {
    await Promise.all([this.refresh(), this.loadChallenges()]);
    if (this.subscribed) return;
    this.subscribed = true;
    await RentClient.onOrderProgress(() => void this.refresh().catch(ignore));
    await RentClient.onUploadProgress((payload) => this.onUpload(payload));
  }

  async refresh(): Promise<void> {
    const query = this.query.value;
    try {
      await this.filesAnswer(
        () => RentClient.listFiles(query === "" ? undefined : query),
        (files) => {
          this.files.value = files;
          this.filesFailure.value = null;
        },
      );
    } catch (failure) {
      this.filesFailure.value = errorMessage(failure);
      throw failure;
    }
  }

  async loadCompensations(): Promise<void> {
    await this.compensationsAnswer(RentClient.listCompensations, (list) => (this.compensations.value = list));
  }

  async loadChallenges(): Promise<void> {
    await this.challengesAnswer(RentClient.listChallenges, (list) => (this.challenges.value = list));
  }

  // Progress within one status is applied to the entry in place; anything else reloads the list.
  onUpload(payload: UploadProgress): void {
    const entry = this.files.value.find((file) => isPendingUpload(file) && file.upload_id === payload.upload_id);
    if (entry && isPendingUpload(entry) && payload.status !== null && payload.status === entry.status) {
      const updated = { ...entry, percent: Math.max(entry.percent, payload.percent), error: payload.error };
      this.files.value = this.files.value.map((file) => (file === entry ? updated : file));
      return;
    }
    if (payload.order_id !== null) {
      toastStore.ok(texts.upload.placed(payload.order_id));
      this.follow(payload.order_id, (order) => order !== undefined);
    }
    this.refresh().catch(ignore);
  }

  follow(orderId: string, settled: SettledTest, now = Date.now()): void {
    this.followed.set(orderId, { deadline: now + FOLLOW_MS, settled });
  }

  // Drops the followed orders that settled or ran out of time, then tells whether anything is
  // still on its way.
  unsettled(now = Date.now()): boolean {
    const files = this.files.value;
    for (const [orderId, follow] of this.followed) {
      const order = files.find((file): file is StorageOrder => !isPendingUpload(file) && file.order_id === orderId);
      if (now > follow.deadline || follow.settled(order)) this.followed.delete(orderId);
    }
    return (
      this.followed.size > 0 ||
      files.some((file) => (isPendingUpload(file) ? isUploadActive(file) : file.status === "matching"))
    );
  }

  // While something is unsettled each tick reloads the list, and the tick that finds it settled
  // runs `onSettled`. A tick that comes while the last one's reload is still out does nothing, so
  // a slow node never has more than one of the poll's requests at a time. Yields the function that
  // stops the poll.
  pollUntilSettled(onSettled: () => void, interval = SETTLE_POLL_MS): () => void {
    let stopped = false;
    const timer = setInterval(async () => {
      if (this.polling || !this.unsettled()) return;
      this.polling = true;
      try {
        await this.refresh();
      } catch {
        return;
      } finally {
        this.polling = false;
      }
      if (!stopped && !this.unsettled()) onSettled();
    }, interval);
    return () => {
      stopped = true;
      clearInterval(timer);
    };
  }
}

export const rentState = new RentState();
